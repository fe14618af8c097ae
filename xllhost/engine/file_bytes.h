// A file's bytes for reading front to back: mapped where the system maps
// files (no copy, no fresh memory), read whole elsewhere; and what happens
// when another program shortens a mapped file while it is read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace xllhost {

class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes &) = delete;
  FileBytes &operator=(const FileBytes &) = delete;
  ~FileBytes();

  // Opens `path`: a non-empty regular file is mapped, anything else (or a
  // file that cannot be mapped) read whole. False, with `error` saying why,
  // when it cannot be read; then the view is empty.
  bool open(const std::string &path, std::string &error);
  // The bytes; valid as long as the object.
  std::string_view view() const {
    return std::string_view(mapped_ != nullptr ? mapped_ : buffer_.get(), length_);
  }
  // Whether the bytes are the file's own pages rather than a copy.
  bool mapped() const { return mapped_ != nullptr; }
  // Gives back the mapped pages that hold bytes of [from, upTo) and none
  // past it, which the reader is done with, so that the process holds no
  // more of a large file than the parts being read. The view stays valid:
  // a byte given back reads as before, from the file, at the cost of a page
  // fault (so a page shared with a range still being read may go too).
  // Threads may give back ranges at the same time. Nothing for a copy.
  void release(size_t from, size_t upTo);
  // Whether the mapped file was shortened after it was opened. Reading the
  // view never crashes: what the file no longer holds reads as zero bytes.
  // Always false for a copy, which stays as it was read.
  bool shortened() const;

 private:
  bool map(const std::string &path);
  void unmap();

  char *mapped_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  size_t length_ = 0;
  int fd_ = -1;     // the mapped file, for its size now
  int guard_ = -1;  // its slot among the mappings the bus-error handler knows
};

}  // namespace xllhost
