// The ZIP writer: members are deflated by zlib (PartDeflater) and handed to
// an in-memory libzip archive as deflated data, which libzip stores as it
// is; a fixed DOS timestamp and fixed file attributes make the bytes depend
// on the members alone.
#include "xllhost/io/zip_writer.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>

namespace xllhost {

namespace {

// 1980-01-01 00:00:00, the first moment a DOS timestamp can hold.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // years since 1980, month, day
// A plain file readable by all (-rw-r--r--), as the Unix attributes say it.
constexpr zip_uint32_t kFileAttributes = 0100644u << 16;

// The message of a libzip error, with what was being done.
std::string ZipMessage(const char *doing, zip_error_t *e) {
  return std::string(doing) + ": " + zip_error_strerror(e);
}

// Reads a member's deflated pieces for libzip, which takes them as they
// are: its stat states the deflate method, the sizes and the CRC.
struct DeflatedSource {
  const DeflatedData *data;
  size_t piece = 0, offset = 0;  // where the next read starts
  zip_error_t error;
};

// The libzip source callback over a DeflatedSource it owns (freed on
// ZIP_SOURCE_FREE).
zip_int64_t ReadDeflated(void *state, void *out, zip_uint64_t length, zip_source_cmd_t cmd) {
  auto *s = static_cast<DeflatedSource *>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->piece = s->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      zip_uint64_t given = 0;
      auto *to = static_cast<char *>(out);
      while (given < length && s->piece < s->data->pieces.size()) {
        const std::string &p = s->data->pieces[s->piece];
        size_t n = size_t(std::min<zip_uint64_t>(length - given, p.size() - s->offset));
        std::memcpy(to + given, p.data() + s->offset, n);
        given += n;
        s->offset += n;
        if (s->offset == p.size()) s->piece++, s->offset = 0;
      }
      return zip_int64_t(given);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto *st = static_cast<zip_stat_t *>(out);
      zip_stat_init(st);
      st->size = s->data->size;
      st->comp_size = s->data->compressedSize;
      st->crc = s->data->crc;
      st->comp_method = ZIP_CM_DEFLATE;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, out, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Adds one deflated member to `za`; false with `error` set on failure. The
// data stays the caller's and must live until the archive is closed.
bool AddMember(zip_t *za, const std::string &name, const DeflatedData &data, std::string &error) {
  auto *state = new (std::nothrow) DeflatedSource{&data, 0, 0, {}};
  if (!state) {
    error = "not enough memory to add " + name;
    return false;
  }
  zip_error_init(&state->error);
  zip_source_t *source = zip_source_function(za, ReadDeflated, state);
  if (!source) {
    zip_error_fini(&state->error);
    delete state;
    error = ZipMessage(("cannot add " + name).c_str(), zip_get_error(za));
    return false;
  }
  zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    error = ZipMessage(("cannot add " + name).c_str(), zip_get_error(za));
    return false;
  }
  zip_uint64_t i = zip_uint64_t(index);
  if (zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) < 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kFileAttributes) < 0) {
    error = ZipMessage(("cannot set up " + name).c_str(), zip_get_error(za));
    return false;
  }
  return true;
}

// Copies the whole content of `source` into `out`; false with `error` set.
bool ReadSource(zip_source_t *source, std::string &out, std::string &error) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(source, &st) < 0 || !(st.valid & ZIP_STAT_SIZE) ||
      zip_source_open(source) < 0) {
    error = ZipMessage("cannot read the archive back", zip_source_error(source));
    return false;
  }
  out.resize(size_t(st.size));
  zip_int64_t got = zip_source_read(source, out.data(), st.size);
  zip_source_close(source);
  if (got < 0 || zip_uint64_t(got) != st.size) {
    error = ZipMessage("cannot read the archive back", zip_source_error(source));
    return false;
  }
  return true;
}

}  // namespace

void ZipWriter::add(std::string name, std::string bytes) {
  members_.push_back(Member{std::move(name), std::move(bytes), DeflatedData(), false});
}

void ZipWriter::addDeflated(std::string name, DeflatedData data) {
  members_.push_back(Member{std::move(name), std::string(), std::move(data), true});
}

// Deflates the members given whole, cut in PartDeflater blocks; false with
// `error` naming the member on failure.
bool ZipWriter::deflateMembers(std::string &error) {
  for (Member &m : members_) {
    if (m.deflated) continue;
    PartDeflater deflater(threads_, allocator_);
    for (size_t at = 0; at < m.bytes.size(); at += PartDeflater::kBlockSize)
      deflater.add(m.bytes.substr(at, PartDeflater::kBlockSize));
    if (!deflater.finish(m.data, error)) {
      error += " " + m.name;
      return false;
    }
    std::string().swap(m.bytes);
    m.deflated = true;
  }
  return true;
}

bool ZipWriter::finish(std::string &archive, std::string &error) {
  try {
    if (!deflateMembers(error)) return false;
  } catch (const std::bad_alloc &) {
    error = "not enough memory to compress the archive";
    return false;
  }
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t *source = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!source) {
    error = ZipMessage("cannot start an archive", &ze);
    zip_error_fini(&ze);
    return false;
  }
  zip_t *za = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &ze);
  if (!za) {
    error = ZipMessage("cannot start an archive", &ze);
    zip_error_fini(&ze);
    zip_source_free(source);
    return false;
  }
  zip_error_fini(&ze);
  zip_source_keep(source);  // the archive's bytes are read from it after zip_close
  bool ok = true;
  for (const Member &m : members_)
    if (!(ok = AddMember(za, m.name, m.data, error))) break;
  if (ok && zip_close(za) < 0) {
    error = ZipMessage("cannot write the archive", zip_get_error(za));
    ok = false;
  }
  if (!ok) zip_discard(za);
  try {
    if (ok) ok = ReadSource(source, archive, error);
  } catch (const std::bad_alloc &) {
    error = "not enough memory for the archive";
    ok = false;
  }
  zip_source_free(source);
  return ok;
}

bool WriteFileBytes(const std::string &path, const std::string &bytes, std::string &error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), std::streamsize(bytes.size()));
  if (out) out.close();
  if (!out) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace xllhost
