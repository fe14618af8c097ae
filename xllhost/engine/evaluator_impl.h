// The state behind Evaluator: function slots, the calculation of formula
// cells in dependency order on an explicit work stack, and sparse access to
// the cells of a range for the built-in functions. Internal to the engine.
#pragma once

#include <unordered_map>

#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/formula.h"
#include "xllhost/engine/workbook_impl.h"

namespace xllhost {

// The error value of the cells on a circular reference.
constexpr ErrorCode kCycleError = ErrorCode::Value;
// Most cells a reference may expand to when its values are needed at once.
constexpr int64_t kMaxExpandedCells = int64_t(1) << 24;
// Most calculations started from within a calculation (references built at
// run time, outside the formula's own references).
constexpr int kMaxNestedCalculations = 256;
// Most defined names evaluated inside one another (a name defined by itself).
constexpr int kMaxNameDepth = 64;
// Most diagnostics kept between two takeDiagnostics().
constexpr size_t kMaxDiagnostics = 10000;
// Most characters in a text value, as in Excel's cells.
constexpr size_t kMaxTextLength = 32767;

struct Evaluator::Impl {
  Impl(Evaluator &self, Workbook &book);

  Evaluator &self;
  Workbook &book;
  uint64_t serial;  // tells this evaluator's parsed programs from another's
  Workbook::Impl &w;

  struct Slot {
    std::u16string name;
    std::shared_ptr<const WorksheetFunction> fn;  // shared: a call outlives a redefinition
  };
  std::vector<Slot> slots;
  std::unordered_map<std::u16string, int32_t> slotByName;  // folded names
  std::vector<Diagnostic> diagnostics;
  std::vector<CellAddress> calling;  // the cells whose formulas are running

  // Scratch reused by nested runs, one per nesting level.
  struct Frame {
    uint32_t formula;
    size_t depsBegin, depsEnd, next;
  };
  struct Scratch {
    std::vector<Value> stack;
    std::vector<Frame> frames;
    std::vector<uint32_t> deps;
  };
  std::vector<std::unique_ptr<Scratch>> scratch;
  int runDepth = 0;
  int calcDepth = 0;
  std::optional<double> pinnedClock;  // serial date-time NOW reads, when pinned
  uint64_t randomSeed = 0;
  bool seeded = false;

  int32_t resolve(std::u16string_view name);

  // Formula state for the current generation.
  FormulaCell &formula(uint32_t i);
  int64_t &pending(Column &col);
  const Program &program(uint32_t i);

  // Calculates formula cell i and every formula cell it needs first.
  void calculate(uint32_t i);
  // The value of formula i, calculated if needed; a cycle's error while it
  // is still being calculated.
  const Value &formulaValue(uint32_t i);
  Value cellValue(const CellAddress &at);

  Value run(const Program &p, const CellAddress &at);
  // Runs ops [begin, end) of `p` on a stack of their own (a lazy argument's
  // code, or the whole program); returns the value they leave.
  Value runCode(const Program &p, size_t begin, size_t end, const CellAddress &at);
  Value single(const Value &v, const CellAddress &at);
  // `position` is where the name stands in the formula, for the diagnostic.
  Value definedName(const std::u16string &name, size_t position, const CellAddress &at);
  int nameDepth = 0;
  Value finalValue(Value v, const CellAddress &at);
  void collectDependencies(uint32_t i, std::vector<uint32_t> &deps);
  void markCycle(std::vector<Frame> &frames, uint32_t repeated);
  void finish(uint32_t i);
  Value callFunction(int32_t slot, std::span<const Value> args);
  void note(const CellAddress &at, std::string message);

  // Calls f(row, column, cell) for each stored cell of the area, column by
  // column; stops early when f returns false.
  template <class F>
  bool forEachStored(uint32_t sheetId, const Area &a, F &&f) {
    const Sheet *s = w.sheet(sheetId);
    if (!s) return true;
    int32_t lastColumn = std::min<int32_t>(a.lastColumn, int32_t(s->columns.size()) - 1);
    for (int32_t c = a.firstColumn; c <= lastColumn; ++c) {
      const Column &col = s->columns[size_t(c)];
      for (size_t i = col.lowerBound(a.firstRow); i < col.rows.size() && col.rows[i] <= a.lastRow;
           ++i) {
        Cell cell = col.cells[i];
        if (!f(col.rows[i], c, cell)) return false;
      }
    }
    return true;
  }
  // The value of a stored cell (formula cells calculated).
  Value valueOf(const Cell &c) {
    return c.kind == CellKind::Formula ? formulaValue(c.index) : w.constant(c);
  }

  // Exact-match index of a column, or null when it cannot be kept (its
  // formulas are not all calculated yet).
  const LookupIndex *lookupIndex(uint32_t sheetId, int32_t column);
};

// A value read as a number as Excel's arithmetic reads it (TRUE 1, empty 0,
// texts by TextToNumber); nullopt with `error` set when it is not one.
std::optional<double> CoerceToNumber(const Value &v, ErrorCode &error);
// A number as a result: infinities and NaN become #NUM!, -0 becomes 0.
Value NumberResult(double r);

// The lookup key of a value for exact matching: texts folded, -0 as 0;
// empty when the value is not matchable (empty cells, errors).
std::u16string LookupKey(const Value &v);

}  // namespace xllhost
