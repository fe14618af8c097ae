// A workbook: sheets of sparse cells, each a constant or a formula, with
// stable non-zero sheet ids. The first sheet added is the active sheet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xllhost/engine/value.h"

namespace xllhost {

constexpr int32_t kMaxRows = 1048576;
constexpr int32_t kMaxColumns = 16384;

// Where a cell is: its sheet and 0-based row and column.
struct CellAddress {
  uint32_t sheetId = 0;
  int32_t row = 0, column = 0;
  friend bool operator==(const CellAddress &, const CellAddress &) = default;
};

// How a formula was stored in its file, beyond its text: kept so that the
// engine can evaluate it as Excel did and a writer can store it back.
struct FormulaForm {
  std::u16string written;      // the text as the file had it (with _xlfn. and other
                               // prefixes); empty when it is the evaluated text
  bool isArray = false;        // an array formula over `arrayRange` (anchored at its top left)
  bool isDynamic = false;      // saved with the dynamic-array flag: it spills
  Area arrayRange;             // meaningful when isArray
  bool sizedByResult = false;  // the range is as large as the result (CSV's {=...})
  int32_t sharedGroup = -1;    // the shared-formula group in its sheet, or -1
};

// A defined name: workbook-scoped when scopeSheet is 0.
struct DefinedName {
  std::u16string name;
  uint32_t scopeSheet = 0;
  std::u16string formula;  // without "=", prefixes removed for evaluation
  std::u16string written;  // as the file had it; empty when the same as formula
  bool hidden = false;
};

// A table (ListObject) of a sheet, kept for structured references.
struct TablePart {
  uint32_t sheetId = 0;
  std::u16string name, displayName;
  Area range;  // header row included when headerRows is 1
  int32_t headerRows = 1, totalsRows = 0;
  std::vector<std::u16string> columns;
  bool filtered = false;  // its filter has criteria: its hidden rows are filtered out
};

class Workbook {
 public:
  Workbook();
  ~Workbook();
  Workbook(const Workbook &) = delete;
  Workbook &operator=(const Workbook &) = delete;

  // Adds an empty sheet; returns its id. Names are compared case-insensitively.
  uint32_t addSheet(std::u16string name);
  std::optional<uint32_t> findSheet(std::u16string_view name) const;
  const std::u16string &sheetName(uint32_t sheetId) const;
  const std::vector<uint32_t> &sheets() const;  // in the order added
  uint32_t activeSheet() const;                 // 0 when there is none

  // Stores a constant, or a formula given by its text without the "=".
  // Empty, Missing, arrays and references clear the cell; infinities and NaN
  // are stored as #NUM!. Unknown sheets and addresses off the sheet are
  // ignored. Every change makes formula results stale (generation()).
  void setValue(const CellAddress &at, Value v);
  void setFormula(const CellAddress &at, std::u16string formulaText);
  // The same with how the file stored it. An array formula's other cells
  // must be left empty: the engine fills them from the anchor's result.
  void setFormula(const CellAddress &at, std::u16string formulaText, FormulaForm form);
  // The form of the formula in a cell; null for plain formulas and other cells.
  const FormulaForm *formulaForm(const CellAddress &at) const;

  // The value that the application which saved the file had computed for a
  // cell (a formula cell, or a cell of an array formula's range); null when
  // none was saved. The value pointed at stays valid until the next call of
  // savedValue or the next change of the book.
  void setSavedValue(const CellAddress &at, Value v);
  const Value *savedValue(const CellAddress &at) const;

  // The 1904 date system (serial 0 is 1 January 1904); off by default.
  void setDate1904(bool on);
  bool date1904() const;

  // The book's name as [Book]Sheet references show it: "Book1" for CSV
  // sheets, the file name for a workbook file.
  void setName(std::u16string name);
  const std::u16string &name() const;
  // "[Book]Sheet": how Excel names a sheet of an open book (CELL's
  // "filename" without a folder, xlSheetNm).
  std::u16string qualifiedSheetName(uint32_t sheetId) const;

  // Defined names in file order; a later name with the same name and scope
  // replaces the earlier one.
  void addDefinedName(DefinedName n);
  const std::vector<DefinedName> &definedNames() const;
  // The name visible from `sheetId`: sheet scope first, then workbook scope.
  const DefinedName *findDefinedName(std::u16string_view name, uint32_t sheetId) const;

  // Hidden rows (SUBTOTAL and AGGREGATE skip them).
  void setRowHidden(uint32_t sheetId, int32_t row, bool hidden);
  bool rowHidden(uint32_t sheetId, int32_t row) const;

  void addTable(TablePart t);
  const std::vector<TablePart> &tables() const;

  // Counts changes of cells; a formula result is current only for the
  // generation it was calculated in.
  uint64_t generation() const;

  // The storage, for the engine's own files.
  struct Impl;
  Impl &impl() { return *impl_; }
  const Impl &impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A cell address in A1 form, without a sheet ("B3").
std::string CellName(int32_t row, int32_t column);
// The same appended to `out`, with no string of its own.
void AppendCellName(int32_t row, int32_t column, std::string &out);
// The same written to `out` (kCellNameSize bytes, no terminating zero);
// returns its length. Safe in a signal handler: it only computes.
constexpr size_t kCellNameSize = 24;
size_t FormatCellName(int32_t row, int32_t column, char *out);

}  // namespace xllhost
