// Builds a test workbook file for the end-to-end runs: the parts of a
// package folder plus one sheet part, zipped with xllhost's own ZIP writer.
//   e2e_zip_book OUT.xlsx PACKAGE_DIR SHEET.xml
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "xllhost/io/zip_writer.h"

namespace {

// The whole file at `path` in `out`; false when it cannot be read.
bool ReadFile(const std::filesystem::path &path, std::string &out) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return bool(in);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: e2e_zip_book OUT.xlsx PACKAGE_DIR SHEET.xml\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path package = argv[2];
  xllhost::ZipWriter zip;
  std::string bytes, error;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(package)) {
    if (!e.is_regular_file()) continue;
    if (!ReadFile(e.path(), bytes)) {
      std::fprintf(stderr, "cannot read %s\n", e.path().string().c_str());
      return 1;
    }
    zip.add(fs::relative(e.path(), package).generic_string(), bytes);
  }
  if (!ReadFile(argv[3], bytes)) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  zip.add("xl/worksheets/sheet1.xml", bytes);
  if (!zip.finish(bytes, error) || !xllhost::WriteFileBytes(argv[1], bytes, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
