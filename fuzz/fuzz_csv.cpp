/*
** Fuzz target: xllhost's CSV reader on any bytes, then a recalculation of
** the sheet it made (its cells may be formulas) and the writing of the sheet
** back as CSV. The input goes through a file, as the reader takes a path.
*/
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/workbook.h"
#include "xllhost/engine/workbook_reader.h"

namespace {

/* Files of this process: the sheet read (its name comes from the file name)
** and the sheet written. */
std::string FilePath(const char *name) {
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/quiblon-fuzz-" + std::to_string(getpid()) + "-" + name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string input = FilePath("Sheet1.csv");
  static const std::string output = FilePath("out.csv");
  FILE *f = fopen(input.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot write the input file");
  FUZZ_CHECK(fwrite(data, 1, size, f) == size && fclose(f) == 0, "cannot write the input file");

  xllhost::Workbook book;
  std::vector<std::string> problems;
  xllhost::CsvReader reader;
  bool ok = reader.read(input, book, problems);
  FUZZ_CHECK(ok || !problems.empty(), "an unusable file is reported");
  if (ok) {
    FUZZ_CHECK(book.sheets().size() == 1, "one sheet per file");
    xllhost::Evaluator ev(book);
    xllhost::DefineBuiltins(ev);
    ev.recalculate();
    std::string error;
    FUZZ_CHECK(xllhost::WriteSheetCsv(ev, book.sheets()[0], output, error), "the sheet is written");
  }
  unlink(input.c_str());
  unlink(output.c_str());
  return 0;
}
