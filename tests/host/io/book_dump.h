// A workbook as text, everything a reader puts into it: sheets, each cell
// with its kind and exact value or formula with its form and saved value,
// names, hidden rows and tables. Two reads of one file must give one text.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/host/engine/engine_test_support.h"
#include "xllhost/engine/workbook_impl.h"

namespace iotest {

using namespace xllhost;

// `v` exactly: numbers to the last bit, other values as Show gives them.
inline std::string Exact(const Value &v) {
  if (v.kind() != Value::Kind::Number) return enginetest::Show(v);
  char text[32];
  std::snprintf(text, sizeof text, "%a", v.asNumber());
  return text;
}

inline std::string ShowArea(const Area &a) {
  return CellName(a.firstRow, a.firstColumn) + ":" + CellName(a.lastRow, a.lastColumn);
}

// The text of `book`; its cells in sheet, column and row order.
inline std::string DumpBook(const Workbook &book) {
  const Workbook::Impl &impl = book.impl();
  std::string out = "book " + ToUtf8(book.name()) + (book.date1904() ? " 1904\n" : "\n");
  for (uint32_t id : book.sheets()) {
    out += "sheet " + ToUtf8(book.sheetName(id)) + "\n";
    const Sheet &sheet = *impl.sheet(id);
    for (size_t c = 0; c < sheet.columns.size(); ++c) {
      const Column &column = sheet.columns[c];
      for (size_t i = 0; i < column.rows.size(); ++i) {
        CellAddress at{id, column.rows[i], int32_t(c)};
        const Cell &cell = column.cells[i];
        out += CellName(at.row, at.column) + " ";
        if (cell.kind == CellKind::Formula) {
          std::u16string made;
          out += "=" + ToUtf8(impl.formulaText(cell.index, made));
          if (const FormulaForm *f = book.formulaForm(at))
            out += " written[" + ToUtf8(f->written) + "] array " + std::to_string(f->isArray) +
                   " " + ShowArea(f->arrayRange) + " dynamic " + std::to_string(f->isDynamic) +
                   " group " + std::to_string(f->sharedGroup);
        } else {
          out += Exact(impl.constant(cell));
        }
        if (const Value *saved = book.savedValue(at)) out += " saved " + Exact(*saved);
        out += "\n";
      }
    }
  }
  std::vector<uint64_t> hidden(impl.hiddenRows.begin(), impl.hiddenRows.end());
  std::sort(hidden.begin(), hidden.end());
  for (uint64_t h : hidden) out += "hidden " + std::to_string(h) + "\n";
  for (const DefinedName &n : book.definedNames())
    out += "name " + ToUtf8(n.name) + " " + std::to_string(n.scopeSheet) + " " + ToUtf8(n.formula) +
           " [" + ToUtf8(n.written) + "] " + std::to_string(n.hidden) + "\n";
  for (const TablePart &t : book.tables()) {
    out += "table " + ToUtf8(t.name) + " " + ShowArea(t.range) + " " +
           std::to_string(t.headerRows) + " " + std::to_string(t.totalsRows) + " " +
           std::to_string(t.filtered);
    for (const std::u16string &c : t.columns) out += " " + ToUtf8(c);
    out += "\n";
  }
  return out;
}

}  // namespace iotest
