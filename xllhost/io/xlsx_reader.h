// The reader of SpreadsheetML workbooks (.xlsx, .xlsm): sheets, cells with
// their saved values, shared/array/dynamic formulas, defined names, hidden
// rows, tables and the date system, streamed part by part from the ZIP.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "xllhost/engine/workbook_reader.h"
#include "xllhost/io/xml_parallel.h"
#include "xllhost/io/zip_reader.h"

namespace xllhost {

struct ReadOptions {
  ZipLimits zip;  // how far a part may inflate (tests lower these)
  // Threads that parse a long sheet part: 0 for the machine's cores, 1 for
  // one stream on the calling thread. The book and the problems are the
  // same for every count.
  unsigned threads = 0;
  // A sheet part longer than this is cut into pieces of about this size.
  size_t pieceBytes = kDefaultPieceBytes;
};

class XlsxReader : public WorkbookReader {
 public:
  explicit XlsxReader(ReadOptions options = {});
  // The threads of ReadOptions::threads.
  void setThreads(unsigned n) { options_.threads = n; }

  // Adds the workbook's sheets to `book` and names the book after the file
  // ("Book.xlsx"). Problems (an input the calculation cannot use as it is:
  // a damaged part, a cell that cannot be placed, a formula that cannot be
  // evaluated) are appended with the file, the part and, in XML, line and
  // column. Returns false when no sheet could be read at all.
  bool read(const std::string &path, Workbook &book, std::vector<std::string> &problems) override;
  // The same for a package held in memory; `name` stands for the file.
  bool readMemory(const void *data, size_t size, const std::string &name, Workbook &book,
                  std::vector<std::string> &problems);

  // Of the last read: what was left out without changing any value the
  // book calculates (chart, dialog and macro sheets skipped). Notes are
  // not problems: they do not make the input unusable.
  const std::vector<std::string> &notes() const { return notes_; }
  // Of the last read: docProps/core.xml's dcterms:modified as written
  // ("2026-07-30T14:38:00Z"), empty when the package has none.
  const std::string &savedAt() const { return savedAt_; }

 private:
  ReadOptions options_;
  std::vector<std::string> notes_;
  std::string savedAt_;
};

}  // namespace xllhost
