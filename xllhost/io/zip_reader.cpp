// ZipArchive over libzip: opening from a file or from memory, finding
// members without regard to case (package part names are case-insensitive),
// and inflating a member in chunks under the size and ratio limits, on the
// caller's thread or on one of its own ahead of the caller.
#include "xllhost/io/zip_reader.h"

#include <zip.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace xllhost {

namespace {

// One read's worth of inflated data, 65536 bytes, and so the largest piece a sink receives;
// sixteen of them queued ahead come to 1 MiB.
constexpr size_t kChunkBytes = size_t(1) << 16;
// Chunks inflated ahead of their reader, at most.
constexpr size_t kChunksAhead = 16;

// The text belongs to the error object, so it is copied out before zip_error_fini() releases it.
std::string ZipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

struct ZipFileCloser {
  void operator()(zip_file_t *f) const { zip_fclose(f); }
};

// Why an inflated member of `total` bytes (from `stored` bytes) is refused,
// or empty when it is within `limits`.
std::string LimitPassed(uint64_t total, uint64_t stored, const ZipLimits &limits) {
  // A member of exactly maxMemberBytes still passes.
  if (total > limits.maxMemberBytes)
    return "inflates past " + std::to_string(limits.maxMemberBytes) + " bytes";
  // Small members may compress at any ratio, since the ratio counts only past ratioCheckBytes. The
  // division rounds down: with a maximum of 100 and 10 stored bytes, 1009 bytes give 100 and pass,
  // 1010 give 101 and are refused. A stored size of 0 counts as 1.
  if (total > limits.ratioCheckBytes && total / (stored ? stored : 1) > limits.maxCompressionRatio)
    return "inflates past " + std::to_string(limits.ratioCheckBytes) +
           " bytes at a compression ratio over " + std::to_string(limits.maxCompressionRatio) +
           ":1";
  return {};
}

}  // namespace

struct ZipArchive::Impl {
  zip_t *zip = nullptr;
  ZipLimits limits;
  ~Impl() {
    if (zip) zip_discard(zip);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::~ZipArchive() = default;

std::unique_ptr<ZipArchive> ZipArchive::Open(const std::string &path, ZipLimits limits,
                                             std::string &error) {
  int code = 0;
  zip_t *z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) {
    error = ZipErrorText(code);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->zip = z;
  impl->limits = limits;
  return std::unique_ptr<ZipArchive>(new ZipArchive(std::move(impl)));
}

std::unique_ptr<ZipArchive> ZipArchive::OpenMemory(const void *data, size_t size, ZipLimits limits,
                                                   std::string &error) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 leaves ownership of `data` with the caller: libzip reads it in place, so it must stay
  // valid as long as the archive.
  zip_source_t *src = zip_source_buffer_create(data, size, 0, &ze);
  zip_t *z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze) : nullptr;
  if (!z) {
    error = zip_error_strerror(&ze);
    // Opening takes over the source only when it succeeds; after a failure it is still ours to
    // free.
    if (src) zip_source_free(src);
    zip_error_fini(&ze);
    return nullptr;
  }
  zip_error_fini(&ze);
  auto impl = std::make_unique<Impl>();
  impl->zip = z;
  impl->limits = limits;
  return std::unique_ptr<ZipArchive>(new ZipArchive(std::move(impl)));
}

bool ZipArchive::has(std::string_view name) const {
  return zip_name_locate(impl_->zip, std::string(name).c_str(), ZIP_FL_NOCASE) >= 0;
}

std::vector<std::string> ZipArchive::names() const {
  std::vector<std::string> out;
  zip_int64_t n = zip_get_num_entries(impl_->zip, 0);
  for (zip_int64_t i = 0; i < n; ++i)
    if (const char *name = zip_get_name(impl_->zip, zip_uint64_t(i), 0)) out.emplace_back(name);
  return out;
}

// Returns true at the member's end and also when `sink` returns false to stop early. A failure can
// come after chunks were already delivered, so the data is complete only once the result is known.
bool ZipArchive::stream(std::string_view name, const std::function<bool(std::string_view)> &sink,
                        std::string &error) const {
  std::string member(name);
  zip_int64_t index = zip_name_locate(impl_->zip, member.c_str(), ZIP_FL_NOCASE);
  if (index < 0) {
    error = "the part " + member + " is missing";
    return false;
  }
  zip_stat_t st;
  zip_stat_init(&st);
  // Stays 0 when the archive gives no compressed size, which makes the ratio check its strictest.
  uint64_t stored = 0;
  if (zip_stat_index(impl_->zip, zip_uint64_t(index), 0, &st) == 0 &&
      (st.valid & ZIP_STAT_COMP_SIZE))
    stored = st.comp_size;
  std::unique_ptr<zip_file_t, ZipFileCloser> file(
      zip_fopen_index(impl_->zip, zip_uint64_t(index), 0));
  if (!file) {
    error = "cannot open the part " + member + ": " + zip_strerror(impl_->zip);
    return false;
  }
  std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
  uint64_t total = 0;
  for (;;) {
    zip_int64_t got = zip_fread(file.get(), chunk.get(), kChunkBytes);
    if (got < 0) {
      error = "the part " + member + " is damaged: " + zip_file_strerror(file.get());
      return false;
    }
    if (got == 0) return true;
    uint64_t allowed = got;
    std::string passed = LimitPassed(total + uint64_t(got), stored, impl_->limits);
    if (!passed.empty()) {
      // Deliver up to the limit that was passed, then stop.
      uint64_t cap = total + uint64_t(got) > impl_->limits.maxMemberBytes
                         ? impl_->limits.maxMemberBytes
                         : impl_->limits.ratioCheckBytes;
      // With maxMemberBytes at 100000 and full reads, the second chunk would reach 131072, so only
      // 34464 of its bytes go out. When the ratio is passed later than ratioCheckBytes, `total` is
      // already beyond the cap and nothing more goes out.
      allowed = cap > total ? cap - total : 0;
    }
    if (allowed > 0 && !sink(std::string_view(chunk.get(), size_t(allowed)))) return true;
    total += allowed;
    if (!passed.empty()) {
      error = "the part " + member + " " + passed + "; read stopped there";
      return false;
    }
  }
}

// The inflating thread runs stream() and queues its chunks, while `sink` runs only on the caller's
// thread. The sink must not use this archive, because libzip does not allow one zip_t on two
// threads at once.
bool ZipArchive::streamAhead(std::string_view name,
                             const std::function<bool(std::string_view)> &sink,
                             std::string &error) const {
  // Guards the queue and the three flags. `fault` and `inflateError` are written without it and
  // read only after the join.
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> chunks;  // inflated, not yet read
  bool ended = false, stopped = false, ok = false;
  std::exception_ptr fault;  // what the inflating thread threw
  std::string inflateError;
  std::thread inflater([&] {
    bool streamed = false;
    try {
      streamed = stream(
          name,
          [&](std::string_view chunk) {
            // The view points into stream()'s buffer, which the next read overwrites. Copying
            // before locking keeps the reader from waiting on it.
            std::string copy(chunk);
            std::unique_lock<std::mutex> hold(lock);
            // Testing `stopped` here lets a full queue be abandoned; otherwise the join in
            // finish() would never return.
            changed.wait(hold, [&] { return stopped || chunks.size() < kChunksAhead; });
            if (stopped) return false;
            chunks.push_back(std::move(copy));
            changed.notify_all();
            return true;
          },
          inflateError);
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is carried to
      // the caller's thread.
      fault = std::current_exception();
    }
    std::lock_guard<std::mutex> hold(lock);
    ok = streamed;
    ended = true;
    changed.notify_all();
  });
  // Stops the inflater and waits for it, also when `sink` throws.
  auto finish = [&] {
    {
      // Set under the lock so that the inflater cannot miss the wake-up between testing its
      // condition and going to sleep.
      std::lock_guard<std::mutex> hold(lock);
      stopped = true;
    }
    changed.notify_all();
    inflater.join();
  };
  try {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return ended || !chunks.empty(); });
        // Tests the queue rather than `ended`, so chunks inflated before a failure still reach the
        // sink.
        if (chunks.empty()) break;
        chunk = std::move(chunks.front());
        chunks.pop_front();
        changed.notify_all();
      }
      // Called without the lock, so inflating goes on while the sink works.
      if (!sink(chunk)) {
        finish();
        return true;
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (fault) std::rethrow_exception(fault);
  if (!ok) error = inflateError;
  return ok;
}

// After a failure `out` keeps whatever was delivered before it.
bool ZipArchive::read(std::string_view name, std::string &out, std::string &error) const {
  out.clear();
  return stream(
      name,
      [&out](std::string_view chunk) {
        out.append(chunk);
        return true;
      },
      error);
}

}  // namespace xllhost
