// Reading a workbook from files. One interface, so that a reader for .xlsx
// files can stand beside the CSV one.
#pragma once

#include <string>
#include <vector>

#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/workbook.h"

namespace xllhost {

class WorkbookReader {
 public:
  virtual ~WorkbookReader() = default;
  // Adds the file's sheets to `book`. Problems are appended to `problems`
  // with their place (file, line, column); returns false when the file is
  // unusable (cannot be opened, or no sheet can be read from it).
  virtual bool read(const std::string &path, Workbook &book,
                    std::vector<std::string> &problems) = 0;
};

// RFC 4180 CSV: one sheet per file, named after the file without ".csv".
class CsvReader : public WorkbookReader {
 public:
  bool read(const std::string &path, Workbook &book, std::vector<std::string> &problems) override;
  // With `on`, the sheets read next hold their formulas as a current Excel
  // does when they are typed in: dynamic-array formulas, which spill (a
  // {=...} stays an array formula sized by its result).
  void setDynamicArrays(bool on) { dynamicArrays_ = on; }
  // How many threads read a large file: n >= 1, 1 for all on the calling
  // thread; 0, the default, for the machine's cores. The sheet and the
  // problems reported are the same for every n.
  void setThreads(unsigned n) { threads_ = n; }

 private:
  bool dynamicArrays_ = false;
  unsigned threads_ = 0;
};

// Writes a sheet's values (formulas as their results) as CSV.
bool WriteSheetCsv(Evaluator &ev, uint32_t sheetId, const std::string &path, std::string &error);

}  // namespace xllhost
