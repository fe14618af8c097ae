// Reading the members of a ZIP archive (libzip) with limits on how far a
// member may inflate, so that a small hostile file cannot fill memory or
// disk: members are read whole or streamed in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xllhost {

// Past this many inflated bytes a member is not read further.
constexpr uint64_t kMaxMemberBytes = uint64_t(2) << 30;  // 2 GiB
// Past this many inflated bytes a member must also keep its compression
// ratio (inflated / stored) at or below kMaxCompressionRatio.
constexpr uint64_t kRatioCheckBytes = uint64_t(256) << 20;  // 256 MiB
constexpr uint64_t kMaxCompressionRatio = 1000;

struct ZipLimits {
  uint64_t maxMemberBytes = kMaxMemberBytes;
  uint64_t ratioCheckBytes = kRatioCheckBytes;
  uint64_t maxCompressionRatio = kMaxCompressionRatio;
};

// An open archive. Not copyable; closes the archive when destroyed.
class ZipArchive {
 public:
  ~ZipArchive();
  ZipArchive(const ZipArchive &) = delete;
  ZipArchive &operator=(const ZipArchive &) = delete;

  // Opens the archive at `path`, or one held in memory (`data` must outlive
  // the archive: it is not copied). Null with `error` set when it is not a
  // ZIP or its central directory is damaged.
  static std::unique_ptr<ZipArchive> Open(const std::string &path, ZipLimits limits,
                                          std::string &error);
  static std::unique_ptr<ZipArchive> OpenMemory(const void *data, size_t size, ZipLimits limits,
                                                std::string &error);

  // Whether a member of that name (exact, as stored) exists.
  bool has(std::string_view name) const;
  // The names of the members, in the archive's order.
  std::vector<std::string> names() const;

  // Calls `sink` with successive chunks of the inflated member until it
  // ends, `sink` returns false (then the result is true), or a fault: a
  // missing member, a damaged or truncated stream, or a limit passed (the
  // chunks up to the limit are delivered). On a fault returns false with
  // `error` set to a sentence naming the member.
  bool stream(std::string_view name, const std::function<bool(std::string_view)> &sink,
              std::string &error) const;
  // As stream(), with the member inflated on a thread of its own a few
  // chunks ahead of `sink`, which runs on the calling thread.
  bool streamAhead(std::string_view name, const std::function<bool(std::string_view)> &sink,
                   std::string &error) const;
  // The whole member in `out`; the same faults as stream().
  bool read(std::string_view name, std::string &out, std::string &error) const;

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace xllhost
