/*
** Fuzz target: xllhost's .xlsx reader on any bytes, read from memory as a
** package named Book.xlsx. Parts may inflate only a little (the limits are
** lowered so that one input stays within the smoke run's time and memory);
** the rest of the reader runs as it does on files.
*/
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "xllhost/engine/workbook.h"
#include "xllhost/engine/workbook_impl.h"
#include "xllhost/io/xlsx_reader.h"

namespace {

constexpr uint64_t kFuzzMemberBytes = uint64_t(16) << 20;
constexpr uint64_t kFuzzRatioCheckBytes = uint64_t(1) << 20;
// The second read: pieces this small put a cut at nearly every row.
constexpr unsigned kPieceThreads = 3;
constexpr size_t kTinyPieceBytes = 64;

// What one read gave: whether it was usable, its problems and its cells.
struct ReadResult {
  bool ok = false;
  std::vector<std::string> problems;
  std::string cells;  // every stored cell: sheet, column, row, kind, value bits, slot
};

// Reads the package in `data` with `threads` and `pieceBytes`.
ReadResult Read(const uint8_t *data, size_t size, unsigned threads, size_t pieceBytes) {
  xllhost::ReadOptions options;
  options.zip.maxMemberBytes = kFuzzMemberBytes;
  options.zip.ratioCheckBytes = kFuzzRatioCheckBytes;
  options.threads = threads;
  options.pieceBytes = pieceBytes;
  xllhost::XlsxReader reader(options);
  xllhost::Workbook book;
  ReadResult r;
  r.ok = reader.readMemory(data, size, "Book.xlsx", book, r.problems);
  FUZZ_CHECK(!r.ok || !book.sheets().empty(), "a package read holds a sheet");
  const xllhost::Workbook::Impl &impl = book.impl();
  for (uint32_t id : book.sheets()) {
    const xllhost::Sheet &sheet = *impl.sheet(id);
    for (size_t c = 0; c < sheet.columns.size(); ++c) {
      const xllhost::Column &column = sheet.columns[c];
      for (size_t i = 0; i < column.rows.size(); ++i) {
        const xllhost::Cell &cell = column.cells[i];
        uint64_t bits;
        memcpy(&bits, &cell.number, sizeof bits);
        r.cells += std::to_string(id) + " " + std::to_string(c) + " " +
                   std::to_string(column.rows[i]) + " " + std::to_string(int(cell.kind)) + " " +
                   std::to_string(bits) + " " + std::to_string(cell.index) + "\n";
      }
    }
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ReadResult one = Read(data, size, 1, xllhost::kDefaultPieceBytes);
  FUZZ_CHECK(one.ok || !one.problems.empty(), "an unusable package is reported");
  for (const std::string &p : one.problems)
    FUZZ_CHECK(p.rfind("Book.xlsx: ", 0) == 0, "every problem names the file");
  ReadResult cut = Read(data, size, kPieceThreads, kTinyPieceBytes);
  FUZZ_CHECK(cut.ok == one.ok && cut.problems == one.problems && cut.cells == one.cells,
             "a part read in pieces on threads gives what one stream gives");
  return 0;
}
