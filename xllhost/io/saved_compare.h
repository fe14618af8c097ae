// What each formula fills and how its computed values compare with the
// values saved in the workbook file: the cells of a formula (its own cell,
// or every cell of an array formula's range or of a spill) with their
// computed values, which the .xlsx writer stores and --expect-saved compares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "xllhost/engine/evaluator.h"

namespace xllhost {

// The cells a formula fills, anchored at its own cell, and their values.
struct FormulaResult {
  Area range;                 // the formula's own cell unless it is an array formula
  std::vector<Value> values;  // row by row over `range`; scalars or Empty
};

// The computed result of the formula in `at` (calculated if needed): the
// cells it fills and the value the evaluator gives each. A plain formula
// fills its own cell; an array formula the range it was saved over,
// anchored at its cell; a dynamic-array formula the cells it spills over
// now (its own cell alone when the spill is blocked); an array formula
// sized by its result (a CSV sheet's {=...}) as many cells as its array
// has, cut at the sheet's edge.
FormulaResult ComputedResult(Evaluator &ev, const CellAddress &at);
// The same for a caller that looked up the cell's form already (`form`:
// what Workbook::formulaForm(at) gives).
FormulaResult ComputedResult(Evaluator &ev, const CellAddress &at, const FormulaForm *form);

// How two numbers may differ and still agree.
struct NumberRule {
  // Unset: equal after rounding both to 15 significant digits, or apart by
  // at most one unit in the 15th digit. Set: also agreeing when
  // |a - b| <= relativeTolerance * max(|a|, |b|).
  std::optional<double> relativeTolerance;
};

// Whether a saved and a computed number agree under `rule`.
bool NumbersAgree(double saved, double computed, const NumberRule &rule);
// Whether a saved and a computed value agree: of the same kind, numbers by
// `rule`, texts, booleans and errors identical.
bool ValuesAgree(const Value &saved, const Value &computed, const NumberRule &rule);

struct SavedDifference {
  CellAddress cell;
  CellAddress anchor;  // the cell holding the formula (== cell unless in an array range)
  Value saved, computed;
};

// What became of one cell in a comparison.
enum class Outcome : uint8_t { Agrees, Differs, NoSavedValue, Volatile };
struct CellOutcome {
  CellAddress cell, anchor;
  Outcome outcome;
};

struct SavedComparison {
  size_t compared = 0, agreeing = 0;
  size_t withoutSaved = 0;                   // formula cells with no saved value: not compared
  size_t volatileCells = 0;                  // cells depending on a volatile function: not compared
  std::vector<SavedDifference> differences;  // in formula-cell order
  std::vector<CellOutcome> outcomes;         // every cell, when asked for
};

// Compares every cell that a formula fills (ComputedResult) with the value
// saved for it (Workbook::savedValue), and the saved cells of a spill past
// the cells it fills now with what they show. Cells depending on a volatile function
// are counted apart unless `clockPinned` (then they are compared too).
// With `everyCell`, the outcome of each cell is kept in `outcomes`.
SavedComparison CompareWithSaved(Evaluator &ev, const NumberRule &rule, bool clockPinned,
                                 bool everyCell = false);

// A value as a comparison report shows it: texts in double quotes, numbers
// in their shortest exact form, TRUE/FALSE, error names, "(empty)".
std::string ComparedValueText(const Value &v);

}  // namespace xllhost
