// Writing a ZIP archive (the container of .xlsx files) with libzip: every
// member deflated by zlib in blocks (on several threads when asked), every
// timestamp the same fixed one, so that the same members give the same
// bytes on every run, every platform and every number of threads.
#pragma once

#include <string>
#include <vector>

#include "xllhost/io/part_deflater.h"

namespace xllhost {

class ZipWriter {
 public:
  // The threads (>= 1, 1 by default) that deflate the members given
  // whole, and zlib's allocation functions for them.
  void setDeflation(unsigned threads, ZlibAllocator allocator = {}) {
    threads_ = threads > 0 ? threads : 1;
    allocator_ = allocator;
  }

  // Adds a member `name` (a path inside the archive, "/" separated) holding
  // `bytes`, deflated by finish(); members keep the order they are added
  // in. The writer owns the copy of `bytes` until finish().
  void add(std::string name, std::string bytes);
  // Adds a member whose bytes are deflated already (PartDeflater); the
  // writer owns `data` until finish().
  void addDeflated(std::string name, DeflatedData data);

  // The archive of the members added so far, in `archive` (replaced).
  // Failure (libzip's, zlib's, memory): false and `error` says why.
  bool finish(std::string &archive, std::string &error);

 private:
  struct Member {
    std::string name, bytes;  // bytes: until deflated
    DeflatedData data;
    bool deflated = false;
  };
  bool deflateMembers(std::string &error);
  std::vector<Member> members_;
  unsigned threads_ = 1;
  ZlibAllocator allocator_;
};

// Writes `bytes` to the file `path`, replacing it. Failure: false with the
// reason in `error`.
bool WriteFileBytes(const std::string &path, const std::string &bytes, std::string &error);

}  // namespace xllhost
