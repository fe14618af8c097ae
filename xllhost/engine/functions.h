// The built-in worksheet functions as one table: a row per function (name,
// argument counts, the kind of each argument, flags, Excel's function number)
// and a small procedure in the file of its category. One dispatcher does for
// every row what all functions need: counts, coercion, error propagation and
// element-wise application over arrays.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xllhost/engine/value.h"
#include "xllhost/engine/workbook.h"
#include "xllhost/engine/workbook_impl.h"

namespace xllhost {

class Evaluator;

// The kind of an argument, one letter per argument in FunctionSpec::kinds;
// the last letter stands for every later argument.
//   N  a number: ToNumber of a scalar (an error is the call's result)
//   I  an integer: a number truncated toward zero
//   T  a text: ToText of a scalar
//   L  a logical: ToLogical of a scalar
//   S  one value of any type, errors and empty cells included
//   V  the value as given: references stay references, arrays stay arrays,
//      errors are passed in; read through Grid and the walks below
//   R  a reference (anything else: the call gives #VALUE!)
//   Z  not evaluated before the call: Call::force evaluates it when needed
// For N, I, T, L and S the dispatcher first reduces a reference to one value
// (the cell itself, or the implicit intersection with the calling cell in a
// plain formula); an array there, or a multi-cell range in an array formula,
// makes the call element-wise: the procedure runs once per element and the
// results form an array.
// An omitted argument (absent, or empty between commas) arrives as
// Value::missing() whatever its kind, except that an empty required argument
// (index below minArgs) of kind N, I, T or L arrives as 0, "" or FALSE.
namespace arg {
constexpr char kNumber = 'N', kInteger = 'I', kText = 'T', kLogical = 'L', kScalar = 'S',
               kValues = 'V', kReference = 'R', kLazy = 'Z';
}

enum FunctionFlag : uint16_t {
  kVolatile = 1 << 0,          // recalculated on every recalculation
  kNotThreadSafe = 1 << 1,     // Excel runs it on the main thread only
  kReturnsArray = 1 << 2,      // may return an array (spills from a dynamic formula)
  kReturnsReference = 1 << 3,  // may return a reference (usable as a range end)
  kUnsupported = 1 << 4,       // known to Excel, not computed here: #NAME? with a diagnostic
  kPrefixed = 1 << 5,          // newer than Excel 2007: files write it as _xlfn.NAME
  kAddressOnly = 1 << 6,       // reads only where its R and V arguments are, not their
                               // values: they do not make their cells prerequisites
};

class Call;
// A procedure: `args` are the call's arguments prepared by their kinds. The
// result is a value (an error value for failures); non-finite numbers are
// turned into #NUM! by the dispatcher.
using Procedure = Value (*)(Call &call, std::span<const Value> args);

struct FunctionSpec {
  std::u16string_view name;  // as Excel shows it: "CEILING.MATH"
  uint8_t minArgs;
  uint8_t maxArgs;         // kVariadic for up to 255
  std::string_view kinds;  // one letter per argument, see above; never empty
  uint16_t flags;
  int16_t number;  // Excel's function number (excel-function-numbers.tsv), -1 for none
  Procedure procedure;
};
constexpr uint8_t kVariadic = 255;

// What a procedure may ask of the engine during its call.
class Call {
 public:
  Call(Evaluator &ev, const CellAddress &at, bool arrayFormula);

  Evaluator &evaluator() const { return ev_; }
  // The cell whose formula is calculating (or where eval evaluates).
  const CellAddress &cell() const { return at_; }
  // True in an array formula or a dynamic-array formula: ranges in scalar
  // places are applied element-wise instead of intersected.
  bool arrayFormula() const { return array_; }
  bool date1904() const;

  // Evaluates a Z argument; references stay references.
  Value force(const Value &lazy);
  // Evaluates a Z argument as an array formula would, whatever the formula:
  // for the parameters Excel documents as arrays (SUMPRODUCT's, MMULT's...),
  // where =SUMPRODUCT((A1:A9>5)*B1:B9) works without being an array formula.
  Value forceArray(const Value &lazy);
  // Calls a LAMBDA value with `args`; #VALUE! when `lambda` is none (an
  // error value is returned as it is).
  Value invoke(const Value &lambda, std::span<const Value> args);
  // A reference reduced to its values: one cell's value, an area's Array;
  // several areas give #VALUE!. Other values are returned as they are.
  Value values(const Value &v);
  // A reference's one value for a scalar place: the cell itself, or the
  // implicit intersection with the calling cell (#VALUE! where there is none).
  Value single(const Value &v);

  // The clock: the serial date-time NOW shows (pinned by --now, or the system's).
  double now();
  // A uniform number in [0, 1), the `k`-th drawn by this call: repeatable for
  // (seed, sheet, cell, recalculation) when seeded.
  double random(uint32_t k = 0);
  // Adds a diagnostic for the calling cell.
  void note(std::string message);

  // Whether the cell holds a formula: its own, or as a cell of an array
  // formula's range.
  bool hasFormula(const CellAddress &at) const;
  // Whether the cell's formula calls `function` (a name without _xlfn.,
  // compared case-insensitively) anywhere in it.
  bool formulaCalls(const CellAddress &at, std::u16string_view function) const;

 private:
  Evaluator &ev_;
  CellAddress at_;
  bool array_;
};

// A rectangle of values to read by position: one area of a sheet, an array,
// or a single value as 1 x 1. Cells are read on demand (formula cells are
// calculated when read).
class Grid {
 public:
  // The grid of `v` (a reference of one area, an array or a scalar);
  // nullopt with `error` set for several areas (#VALUE!), an unknown sheet
  // (#REF!) or an error value (that error).
  static std::optional<Grid> of(Call &call, const Value &v, ErrorCode &error);

  int32_t rows() const { return rows_; }
  int32_t columns() const { return columns_; }
  // The value at (row, column), 0-based; Empty for an empty cell.
  Value at(int32_t row, int32_t column) const;
  bool isReference() const { return sheetId_ != 0; }
  uint32_t sheetId() const { return sheetId_; }
  const Area &area() const { return area_; }  // for references
  // The call whose formula reads the grid (the engine behind it).
  Call &call() const { return *call_; }
  // Calls f(row, column, value) for every non-empty cell in row-major order
  // (stored cells only: a whole column costs what it holds); stops when f
  // returns false. `value` is valid during the call only (texts are handed
  // by reference, not copied).
  template <class F>
  void forEachValue(F &&f) const;

 private:
  // A stored cell of a reference grid at its sheet position.
  struct StoredCell {
    int32_t row, column;
    Cell cell;
  };
  // The stored cells of a reference grid in row-major order: for one column
  // without array formulas, a view of the column's storage (entries [first,
  // last) of `column`); otherwise gathered and ordered in `gathered`.
  struct StoredCells {
    const Column *column = nullptr;
    size_t first = 0, last = 0;
    std::vector<StoredCell> gathered;
  };
  void storedCells(StoredCells &out) const;
  // The value of a stored cell, calculated if it is a formula's; see
  // Evaluator::Impl::storedValue for how long the reference holds.
  const Value &storedValue(const Cell &c, Value &scratch) const;

  Call *call_ = nullptr;
  uint32_t sheetId_ = 0;
  Area area_;
  Value array_;  // Kind::Array, or a scalar for a 1 x 1 grid of a value
  int32_t rows_ = 1, columns_ = 1;
};

template <class F>
void Grid::forEachValue(F &&f) const {
  if (sheetId_ == 0) {
    if (array_.kind() != Value::Kind::Array) {
      if (!array_.isEmpty()) f(0, 0, array_);
      return;
    }
    const Array &a = array_.asArray();
    for (int32_t r = 0; r < a.rows; ++r)
      for (int32_t c = 0; c < a.columns; ++c)
        if (!a.at(r, c).isEmpty() && !f(r, c, a.at(r, c))) return;
    return;
  }
  StoredCells stored;
  storedCells(stored);
  Value scratch;
  auto hand = [&](int32_t row, int32_t column, const Cell &cell) {
    const Value &v = storedValue(cell, scratch);
    return v.isEmpty() || f(row - area_.firstRow, column - area_.firstColumn, v);
  };
  if (stored.column) {
    for (size_t i = stored.first; i < stored.last; ++i)
      if (!hand(stored.column->rows[i], area_.firstColumn, stored.column->cells[i])) return;
    return;
  }
  for (const StoredCell &s : stored.gathered)
    if (!hand(s.row, s.column, s.cell)) return;
}

// How the values of an argument count in an aggregate (SUM, AVERAGE, MAX,
// ... and their A forms). Direct scalar arguments are always coerced
// (a text that is not a number: #VALUE!); the rule says what counts inside
// references and arrays.
enum class Aggregate : uint8_t {
  Numbers,  // numbers only; logicals, texts and empty cells skipped
  AllA,     // the A forms: TRUE 1, FALSE 0, texts 0; empty cells skipped
};
// Appends to `out` the numbers that `args` contribute, in argument order and
// row-major order within each. Returns the first error met (in that order),
// after which `out` is incomplete; nullopt when there was none.
std::optional<ErrorCode> CollectNumbers(Call &call, std::span<const Value> args, Aggregate rule,
                                        std::vector<double> &out);

// A number argument of the former Analysis ToolPak functions (GCD, MROUND,
// ISEVEN, QUOTIENT, ...), read as S: numbers and texts as ToNumber reads
// them, empty 0; a logical value is #VALUE!, an omitted argument #N/A, an
// error value itself (nullopt with `error` set). Defined in functions_math.cpp.
std::optional<double> ToolPakNumber(const Value &v, ErrorCode &error, bool date1904);

// The table: every built-in function, by name (case-insensitive, without
// the _xlfn. prefix) or by Excel's function number; null when unknown.
const FunctionSpec *FindFunction(std::u16string_view name);
const FunctionSpec *FindFunctionNumber(int number);
std::span<const FunctionSpec *const> AllFunctions();

// The function that files write for the spill operator: A1# is saved as
// ANCHORARRAY(A1) (with the _xlfn. prefix).
inline constexpr std::u16string_view kSpillFunction = u"ANCHORARRAY";

// The rows of each category, defined in the category's file.
std::span<const FunctionSpec> MathFunctions();
std::span<const FunctionSpec> StatisticalFunctions();
std::span<const FunctionSpec> TextFunctions();
std::span<const FunctionSpec> DateTimeFunctions();
std::span<const FunctionSpec> LogicalFunctions();
std::span<const FunctionSpec> InformationFunctions();
std::span<const FunctionSpec> LookupFunctions();
std::span<const FunctionSpec> FinancialFunctions();
std::span<const FunctionSpec> EngineeringFunctions();
std::span<const FunctionSpec> DistributionFunctions();
std::span<const FunctionSpec> DatabaseFunctions();
std::span<const FunctionSpec> ArrayFunctions();
std::span<const FunctionSpec> LambdaFunctions();
std::span<const FunctionSpec> UnsupportedFunctions();

// Most cells of an array that a formula may build on the way to its result
// (element-wise calls, operators over ranges in array formulas, a range's
// values taken at once); past it the formula gives #NUM! and says so.
constexpr int64_t kMaxArrayCells = int64_t(1) << 20;  // a whole column
// Most cells of all the arrays one formula builds together: bounds the work
// of a formula that takes whole columns again and again.
constexpr int64_t kMaxFormulaArrayCells = int64_t(1) << 22;

// Calls a row with arguments as a formula passes them (references kept,
// Z arguments as thunks); does the counts, kinds and array application.
// A wrong count gives #VALUE!; a kUnsupported row gives #NAME? and a note.
Value Dispatch(const FunctionSpec &spec, Call &call, std::span<const Value> args);

}  // namespace xllhost
