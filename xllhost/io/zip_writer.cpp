// The ZIP writer: members go into an in-memory libzip archive, deflated,
// with a fixed DOS timestamp and fixed file attributes, so that the bytes
// depend on the members alone.
#include "xllhost/io/zip_writer.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>

namespace xllhost {

namespace {

// 1980-01-01 00:00:00, the first moment a DOS timestamp can hold.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // years since 1980, month, day
constexpr zip_uint32_t kDeflateLevel = 6;                   // zlib's default trade-off
// A plain file readable by all (-rw-r--r--), as the Unix attributes say it.
constexpr zip_uint32_t kFileAttributes = 0100644u << 16;

// The message of a libzip error, with what was being done.
std::string ZipMessage(const char *doing, zip_error_t *e) {
  return std::string(doing) + ": " + zip_error_strerror(e);
}

// Adds one member to `za`; false with `error` set on failure. The buffer
// stays the caller's and must live until the archive is closed.
bool AddMember(zip_t *za, const std::string &name, const std::string &bytes, std::string &error) {
  zip_source_t *source = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
  if (!source) {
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
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, kDeflateLevel) < 0 ||
      zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) < 0 ||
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
  members_.push_back(Member{std::move(name), std::move(bytes)});
}

bool ZipWriter::finish(std::string &archive, std::string &error) const {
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
    if (!(ok = AddMember(za, m.name, m.bytes, error))) break;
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
