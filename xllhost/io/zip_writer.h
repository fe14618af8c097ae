// Writing a ZIP archive (the container of .xlsx files) with libzip: every
// member deflated, every timestamp the same fixed one, so that the same
// members give the same bytes on every run and every platform.
#pragma once

#include <string>
#include <vector>

namespace xllhost {

class ZipWriter {
 public:
  // Adds a member `name` (a path inside the archive, "/" separated) holding
  // `bytes`; members keep the order they are added in. The writer owns the
  // copy of `bytes` until finish().
  void add(std::string name, std::string bytes);

  // The archive of the members added so far, in `archive` (replaced).
  // Failure (libzip's, memory): false and `error` says why.
  bool finish(std::string &archive, std::string &error) const;

 private:
  struct Member {
    std::string name, bytes;
  };
  std::vector<Member> members_;
};

// Writes `bytes` to the file `path`, replacing it. Failure: false with the
// reason in `error`.
bool WriteFileBytes(const std::string &path, const std::string &bytes, std::string &error);

}  // namespace xllhost
