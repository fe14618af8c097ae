// Small rewrites of a formula's text that need to know strings, names and
// references apart but not the formula's structure: moving relative
// references (a shared formula's text copied to another cell of its group),
// removing the function prefixes files carry (_xlfn. and the like), and
// finding references into other workbooks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xllhost/engine/value.h"

namespace xllhost {

// `formula` (without "=") as written for one cell, moved by `rows` and
// `columns`: relative rows and columns of A1 references change, $-fixed
// parts do not; whole columns (A:C) and whole rows (1:3) move likewise.
// A reference moved off the sheet becomes #REF! as Excel writes it.
// Text in string literals, quoted sheet names, function and defined names,
// and structured references stay as they are.
std::u16string ShiftFormula(std::u16string_view formula, int32_t rows, int32_t columns);

// One side of an A1 reference: a cell (B$3), a whole column (B) or a whole
// row (3), each part optionally fixed by $; row and column 0-based.
struct RefPart {
  bool hasColumn = false, hasRow = false;
  bool columnFixed = false, rowFixed = false;
  int32_t column = 0, row = 0;
};

// A formula read once for moving to many cells (the members of a shared
// formula): movedBy(rows, columns) is ShiftFormula(formula, rows, columns)
// without reading the text again. Keeps its own copy of the text.
class FormulaMover {
 public:
  explicit FormulaMover(std::u16string_view formula);
  std::u16string movedBy(int32_t rows, int32_t columns) const;

  // The text [begin, end) of the formula, or a reference written there.
  struct Piece {
    size_t begin = 0, end = 0;
    bool isReference = false, isRange = false;
    RefPart first, second;
  };

 private:
  std::u16string formula_;
  std::vector<Piece> pieces_;
};

// `formula` without the prefixes _xlfn. _xlws. _xlpm. _xludf. that files
// put before newer functions and LAMBDA parameters (outside string
// literals and quoted names).
std::u16string StripFunctionPrefixes(std::u16string_view formula);

// Whether `formula` refers to another workbook: [1]Sheet1!A1, '[1]My Sheet'!A1
// or [1]!Name (the bracketed index of an external link), outside string
// literals; structured references such as Table1[Column] do not count.
bool RefersToOtherWorkbook(std::u16string_view formula);

// A cell name without $ or sheet ("B3") as 0-based row and column; false
// when it is not one or lies past XFD1048576.
bool ParseCellName(std::string_view text, int32_t &row, int32_t &column);
// A cell name or a range of two ("A1:C3"), corners in any order; the same
// refusals.
bool ParseAreaName(std::string_view text, Area &area);

}  // namespace xllhost
