// The storage behind Workbook: per sheet, per column, cells sorted by row in
// compact 16-byte records; texts and formulas live in tables of the book.
// Internal to the engine.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "xllhost/engine/workbook.h"

namespace xllhost {

struct Program;  // a parsed formula (formula.h)

enum class CellKind : uint8_t { Number, Text, Bool, Error, Formula };

// One stored cell. `index` is the text's slot in Impl::texts for Text, the
// formula's slot in Impl::formulas for Formula, the code for Error.
struct Cell {
  double number = 0;
  uint32_t index = 0;
  CellKind kind = CellKind::Number;
};
static_assert(sizeof(Cell) == 16, "cells stay compact");

// Exact-match lookup index of a column: normalised value -> rows, ascending.
struct LookupIndex {
  std::unordered_map<std::u16string, std::vector<int32_t>> rows;
  uint64_t generation = 0;  // for columns with formulas: the generation it holds
};

struct Column {
  std::vector<int32_t> rows;         // ascending
  std::vector<Cell> cells;           // cells[i] is at rows[i]
  std::vector<int32_t> formulaRows;  // ascending rows of formula cells
  // Formulas of this column not yet calculated in `pendingGeneration`.
  uint64_t pendingGeneration = 0;
  int64_t pending = 0;
  std::unique_ptr<LookupIndex> index;

  // The position of the first stored row >= row.
  size_t lowerBound(int32_t row) const {
    if (!rows.empty() && row > rows.back()) return rows.size();
    return size_t(std::lower_bound(rows.begin(), rows.end(), row) - rows.begin());
  }
  const Cell *find(int32_t row) const {
    size_t i = lowerBound(row);
    return i < rows.size() && rows[i] == row ? &cells[i] : nullptr;
  }
};

struct Sheet {
  uint32_t id = 0;
  std::u16string name;
  std::vector<Column> columns;  // grown to the last used column
};

enum class FormulaState : uint8_t { Stale, InProgress, Done };

struct FormulaCell {
  CellAddress at;
  std::u16string text;
  std::shared_ptr<Program> program;  // parsed on first calculation
  Value value;
  uint64_t generation = 0;  // state and value hold for this generation only
  FormulaState state = FormulaState::Stale;
  bool onCycle = false;
  bool live = true;  // false once the cell was overwritten
};

// A cell address as one key.
constexpr uint64_t PackCell(uint32_t sheetId, int32_t row, int32_t column) {
  return (uint64_t(sheetId) << 35) | (uint64_t(uint32_t(row)) << 14) | uint64_t(uint32_t(column));
}
static_assert(kMaxRows <= (1 << 21) && kMaxColumns == (1 << 14), "PackCell's fields fit");

struct Workbook::Impl {
  std::vector<Sheet> sheets;  // sheet id n is sheets[n - 1]
  std::vector<uint32_t> order;
  std::vector<std::u16string> texts;
  std::vector<uint32_t> freeTexts;  // slots of overwritten texts, for reuse
  std::vector<FormulaCell> formulas;
  uint64_t generation = 1;
  // What files add beside the cells, keyed by PackCell(); few cells have it.
  std::unordered_map<uint64_t, FormulaForm> forms;
  std::unordered_map<uint64_t, Value> saved;
  std::unordered_set<uint64_t> hiddenRows;  // PackCell(sheet, row, 0)
  std::vector<DefinedName> names;
  std::vector<TablePart> tables;
  std::u16string name = u"Book1";
  bool date1904 = false;

  Sheet *sheet(uint32_t id) { return id >= 1 && id <= sheets.size() ? &sheets[id - 1] : nullptr; }
  const Sheet *sheet(uint32_t id) const {
    return id >= 1 && id <= sheets.size() ? &sheets[id - 1] : nullptr;
  }
  const Column *column(uint32_t sheetId, int32_t column) const {
    const Sheet *s = sheet(sheetId);
    if (!s || column < 0 || size_t(column) >= s->columns.size()) return nullptr;
    return &s->columns[size_t(column)];
  }
  Column *column(uint32_t sheetId, int32_t column) {
    return const_cast<Column *>(std::as_const(*this).column(sheetId, column));
  }
  const Cell *find(const CellAddress &at) const {
    const Column *c = column(at.sheetId, at.column);
    return c ? c->find(at.row) : nullptr;
  }

  // Stores `cell` at (row, column) of `sheet`, replacing what was there.
  // Cheapest when rows of a column arrive in ascending order.
  void put(Sheet &sheet, int32_t row, int32_t column, Cell cell);
  void erase(Sheet &sheet, int32_t row, int32_t column);
  void putNumber(Sheet &sheet, int32_t row, int32_t column, double n);
  void putText(Sheet &sheet, int32_t row, int32_t column, std::u16string text);
  void putFormula(Sheet &sheet, int32_t row, int32_t column, std::u16string text);
  void putValue(Sheet &sheet, int32_t row, int32_t column, const Value &v);
  // The constant in a cell as a Value (formula cells: not handled here).
  Value constant(const Cell &c) const;

 private:
  void retire(const Cell &old);
  void touch(Column &col);
};

}  // namespace xllhost
