/*
** Fuzz target: xllhost's .xlsx reader on any bytes, read from memory as a
** package named Book.xlsx. Parts may inflate only a little (the limits are
** lowered so that one input stays within the smoke run's time and memory);
** the rest of the reader runs as it does on files.
*/
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "xllhost/engine/workbook.h"
#include "xllhost/io/xlsx_reader.h"

namespace {

constexpr uint64_t kFuzzMemberBytes = uint64_t(16) << 20;
constexpr uint64_t kFuzzRatioCheckBytes = uint64_t(1) << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xllhost::ReadOptions options;
  options.zip.maxMemberBytes = kFuzzMemberBytes;
  options.zip.ratioCheckBytes = kFuzzRatioCheckBytes;
  xllhost::XlsxReader reader(options);
  xllhost::Workbook book;
  std::vector<std::string> problems;
  bool ok = reader.readMemory(data, size, "Book.xlsx", book, problems);
  FUZZ_CHECK(ok || !problems.empty(), "an unusable package is reported");
  FUZZ_CHECK(!ok || !book.sheets().empty(), "a package read holds a sheet");
  for (const std::string &p : problems)
    FUZZ_CHECK(p.rfind("Book.xlsx: ", 0) == 0, "every problem names the file");
  return 0;
}
