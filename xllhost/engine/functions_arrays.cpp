// The array-shaping functions (FILTER, SORT, SORTBY, UNIQUE, SEQUENCE,
// RANDARRAY, VSTACK, HSTACK, TAKE, DROP, CHOOSECOLS, CHOOSEROWS, EXPAND,
// TOCOL, TOROW, WRAPROWS, WRAPCOLS, TRIMRANGE), TEXTSPLIT, and the REGEX
// functions over regex.h. Array parameters are taken as Z and evaluated as in
// an array formula; an empty result is #CALC!, as Excel gives it.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>

#include "xllhost/engine/evaluator_impl.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/regex.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

// Longest text a cell holds; a longer result is #VALUE!.
constexpr size_t kMaxTextLength = 32767;

// Whether an argument was omitted; whether argument i was given at all.
bool IsMissing(const Value &v) { return v.kind() == Value::Kind::Missing; }
bool Given(std::span<const Value> a, size_t i) { return a.size() > i && !IsMissing(a[i]); }

// The error value of `e`, for the many early returns below.
Value Err(ErrorCode e) { return Value::error(e); }

// A number argument as a whole number, truncated; magnitudes past any size
// or mode these functions take are held at a bound that keeps them past it.
int64_t Whole(double d) {
  constexpr double kBound = double(int64_t(1) << 40);
  return int64_t(std::trunc(std::clamp(d, -kBound, kBound)));
}

// An array of `rows` x `columns` cells, all `fill`; false when the budget of
// the formula's arrays refuses it (#NUM!).
bool NewArray(Call &call, int64_t rows, int64_t columns, const Value &fill, Array &out) {
  assert(rows >= 0 && columns >= 0);
  if (rows > kMaxArrayCells || columns > kMaxArrayCells) return false;
  int64_t cells = rows * columns;  // below 2^40: no overflow
  if (cells > kMaxArrayCells || !call.evaluator().impl().spend(cells)) return false;
  out.rows = int32_t(rows);
  out.columns = int32_t(columns);
  out.cells.assign(size_t(cells), fill);
  return true;
}

// The cell (row, column) of `a` to write; the position must be inside it.
Value &At(Array &a, int32_t row, int32_t column) {
  assert(row >= 0 && row < a.rows && column >= 0 && column < a.columns);
  return a.cells[size_t(row) * a.columns + column];
}

// The values of an array parameter: evaluated as in an array formula, a
// reference's cells, an array, or a scalar (an error value included) as 1 x 1.
// nullopt with `error` set for several areas or an unknown sheet.
std::optional<Array> ArrayOf(Call &call, const Value &z, ErrorCode &error) {
  Value v = call.forceArray(z);
  if (v.kind() == Value::Kind::Reference) {
    v = call.values(v);
    if (v.kind() == Value::Kind::Error) {
      error = v.asError();
      return std::nullopt;
    }
  }
  if (v.kind() == Value::Kind::Array) return v.asArray();
  Array one;
  one.rows = one.columns = 1;
  one.cells.push_back(IsMissing(v) ? Value() : v);
  return one;
}

// The array a function returns: #CALC! for no cells.
Value Result(Array a) {
  if (a.cells.empty()) return Err(ErrorCode::Calc);
  return Value::array(std::move(a));
}

// An optional count argument read as S: nullopt for an omitted or empty one,
// else the number truncated; an error value or a text that is no number
// sets `error`.
bool CountArgument(std::span<const Value> a, size_t i, std::optional<int64_t> &out,
                   ErrorCode &error, bool date1904) {
  out.reset();
  if (!Given(a, i) || a[i].isEmpty()) return true;
  std::optional<double> d = ToNumber(a[i], error, date1904);
  if (!d) return false;
  out = Whole(*d);
  return true;
}

// `a` with rows and columns swapped (a copy).
Array Transposed(const Array &a) {
  Array t;
  t.rows = a.columns;
  t.columns = a.rows;
  t.cells.reserve(a.cells.size());
  for (int32_t c = 0; c < a.columns; ++c)
    for (int32_t r = 0; r < a.rows; ++r) t.cells.push_back(a.at(r, c));
  return t;
}

// The rows `picked` of `a`, in that order.
Array Rows(const Array &a, std::span<const int32_t> picked) {
  Array out;
  out.rows = int32_t(picked.size());
  out.columns = a.columns;
  out.cells.reserve(picked.size() * size_t(a.columns));
  for (int32_t r : picked)
    for (int32_t c = 0; c < a.columns; ++c) out.cells.push_back(a.at(r, c));
  return out;
}

// ---- SEQUENCE and RANDARRAY ------------------------------------------------

// The size of a generated array: an omitted dimension is 1; 0 is #CALC!,
// a negative one #VALUE!.
std::optional<Value> GeneratedSize(std::span<const Value> a, int64_t &rows, int64_t &columns) {
  rows = Given(a, 0) ? Whole(a[0].asNumber()) : 1;
  columns = Given(a, 1) ? Whole(a[1].asNumber()) : 1;
  if (rows < 0 || columns < 0) return Err(ErrorCode::Value);
  if (rows == 0 || columns == 0) return Err(ErrorCode::Calc);
  return std::nullopt;
}

// SEQUENCE(rows, [columns], [start], [step]): numbers row by row.
Value Sequence(Call &call, std::span<const Value> a) {
  int64_t rows, columns;
  if (std::optional<Value> e = GeneratedSize(a, rows, columns)) return *e;
  double start = Given(a, 2) ? a[2].asNumber() : 1, step = Given(a, 3) ? a[3].asNumber() : 1;
  Array out;
  if (!NewArray(call, rows, columns, Value(), out)) return Err(ErrorCode::Num);
  for (size_t i = 0; i < out.cells.size(); ++i)
    out.cells[i] = NumberResult(start + double(i) * step);
  return Result(std::move(out));
}

// RANDARRAY([rows], [columns], [min], [max], [integer]): uniform numbers in
// [min, max), or whole numbers in [min, max] (whole bounds wanted).
Value RandArray(Call &call, std::span<const Value> a) {
  int64_t rows, columns;
  if (std::optional<Value> e = GeneratedSize(a, rows, columns)) return *e;
  double low = Given(a, 2) ? a[2].asNumber() : 0, high = Given(a, 3) ? a[3].asNumber() : 1;
  bool whole = Given(a, 4) && a[4].asBool();
  if (low > high) return Err(ErrorCode::Value);
  if (whole && (low != std::floor(low) || high != std::floor(high))) return Err(ErrorCode::Value);
  Array out;
  if (!NewArray(call, rows, columns, Value(), out)) return Err(ErrorCode::Num);
  for (size_t i = 0; i < out.cells.size(); ++i) {
    double r = call.random(uint32_t(i));
    // min() keeps a product rounded up to the next whole number inside.
    out.cells[i] = Value::number(whole ? std::min(high, std::floor(low + r * (high - low + 1)))
                                       : low + r * (high - low));
  }
  return Result(std::move(out));
}

// ---- VSTACK, HSTACK ----------------------------------------------------------

// The arrays stacked one below the other, narrower ones padded with #N/A.
Value StackVertically(Call &call, std::vector<Array> parts) {
  int64_t rows = 0, columns = 0;
  for (const Array &p : parts) {
    rows += p.rows;
    columns = std::max<int64_t>(columns, p.columns);
  }
  Array out;
  if (!NewArray(call, rows, columns, Err(ErrorCode::NA), out)) return Err(ErrorCode::Num);
  int32_t top = 0;
  for (const Array &p : parts) {
    for (int32_t r = 0; r < p.rows; ++r)
      for (int32_t c = 0; c < p.columns; ++c) At(out, top + r, c) = p.at(r, c);
    top += p.rows;
  }
  return Result(std::move(out));
}

// The arguments' arrays, transposed when `across` (so that HSTACK stacks).
std::optional<Value> StackParts(Call &call, std::span<const Value> a, bool across,
                                std::vector<Array> &parts) {
  for (const Value &z : a) {
    ErrorCode error = ErrorCode::Value;
    std::optional<Array> p = ArrayOf(call, z, error);
    if (!p) return Err(error);
    parts.push_back(across ? Transposed(*p) : std::move(*p));
  }
  return std::nullopt;
}

// VSTACK(array1, ...): the arrays one below the other.
Value VStack(Call &call, std::span<const Value> a) {
  std::vector<Array> parts;
  if (std::optional<Value> e = StackParts(call, a, false, parts)) return *e;
  return StackVertically(call, std::move(parts));
}

// HSTACK(array1, ...): the arrays side by side, shorter ones padded with #N/A.
Value HStack(Call &call, std::span<const Value> a) {
  std::vector<Array> parts;
  if (std::optional<Value> e = StackParts(call, a, true, parts)) return *e;
  Value v = StackVertically(call, std::move(parts));
  return v.kind() == Value::Kind::Array ? Value::array(Transposed(v.asArray())) : v;
}

// ---- TAKE, DROP, EXPAND ------------------------------------------------------

// The first `n` of `size` (the last -n for negative n), as [begin, end);
// an omitted n keeps all.
void TakeRange(std::optional<int64_t> n, int32_t size, int32_t &begin, int32_t &end) {
  begin = 0;
  end = size;
  if (!n) return;
  if (*n >= 0)
    end = int32_t(std::min<int64_t>(*n, size));
  else
    begin = int32_t(std::max<int64_t>(0, size + *n));
}

// All but the first `n` (the last -n for negative n).
void DropRange(std::optional<int64_t> n, int32_t size, int32_t &begin, int32_t &end) {
  begin = 0;
  end = size;
  if (!n) return;
  if (*n >= 0)
    begin = int32_t(std::min<int64_t>(*n, size));
  else
    end = int32_t(std::max<int64_t>(0, size + *n));
}

// Rows [r0, r1) and columns [c0, c1) of `a`; an empty array when either is empty.
Array Block(const Array &a, int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
  Array out;
  out.rows = std::max(0, r1 - r0);
  out.columns = std::max(0, c1 - c0);
  if (out.rows == 0 || out.columns == 0) return Array{};
  out.cells.reserve(size_t(out.rows) * size_t(out.columns));
  for (int32_t r = r0; r < r1; ++r)
    for (int32_t c = c0; c < c1; ++c) out.cells.push_back(a.at(r, c));
  return out;
}

using RangeRule = void (*)(std::optional<int64_t>, int32_t, int32_t &, int32_t &);

// TAKE and DROP: the block the rule keeps of rows and columns.
Value Slice(Call &call, std::span<const Value> a, RangeRule rule, bool zeroIsCalc) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Array> arr = ArrayOf(call, a[0], error);
  std::optional<int64_t> rows, columns;
  if (!arr || !CountArgument(a, 1, rows, error, call.date1904()) ||
      !CountArgument(a, 2, columns, error, call.date1904()))
    return Err(error);
  if (zeroIsCalc && ((rows && *rows == 0) || (columns && *columns == 0)))
    return Err(ErrorCode::Calc);
  int32_t r0, r1, c0, c1;
  rule(rows, arr->rows, r0, r1);
  rule(columns, arr->columns, c0, c1);
  return Result(Block(*arr, r0, r1, c0, c1));
}

// TAKE(array, rows, [columns]) and DROP(array, rows, [columns]); a count
// of 0 takes nothing (#CALC!) and drops nothing.
Value Take(Call &call, std::span<const Value> a) { return Slice(call, a, TakeRange, true); }
Value Drop(Call &call, std::span<const Value> a) { return Slice(call, a, DropRange, false); }

// EXPAND(array, rows, [columns], [pad_with]): grown to the size, padded
// (#N/A by default); a size below the array's is #VALUE!.
Value Expand(Call &call, std::span<const Value> a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Array> arr = ArrayOf(call, a[0], error);
  std::optional<int64_t> rows, columns;
  if (!arr || !CountArgument(a, 1, rows, error, call.date1904()) ||
      !CountArgument(a, 2, columns, error, call.date1904()))
    return Err(error);
  int64_t r = rows.value_or(arr->rows), c = columns.value_or(arr->columns);
  if (r < arr->rows || c < arr->columns) return Err(ErrorCode::Value);
  Value pad = Given(a, 3) ? a[3] : Err(ErrorCode::NA);
  Array out;
  if (!NewArray(call, r, c, pad, out)) return Err(ErrorCode::Num);
  for (int32_t i = 0; i < arr->rows; ++i)
    for (int32_t j = 0; j < arr->columns; ++j) At(out, i, j) = arr->at(i, j);
  return Result(std::move(out));
}

// ---- CHOOSECOLS, CHOOSEROWS ------------------------------------------------

// The positions the index arguments a[1..] name among `size` (1-based, or
// from the end when negative; arrays of indices allowed). 0 or past the size
// is #VALUE!.
std::optional<Value> Picks(Call &call, std::span<const Value> a, int32_t size,
                           std::vector<int32_t> &out) {
  for (size_t i = 1; i < a.size(); ++i) {
    ErrorCode error = ErrorCode::Value;
    std::optional<Array> idx = ArrayOf(call, a[i], error);
    if (!idx) return Err(error);
    for (const Value &v : idx->cells) {
      std::optional<double> d = ToNumber(v, error, call.date1904());
      if (!d) return Err(error);
      double n = std::trunc(*d);
      if (n == 0 || std::fabs(n) > size) return Err(ErrorCode::Value);
      out.push_back(int32_t(n > 0 ? n - 1 : size + n));
    }
  }
  return std::nullopt;
}

// CHOOSEROWS(array, row_num1, ...) and CHOOSECOLS (when `columns`): the
// lines named, in that order, repeats allowed.
Value ChooseLines(Call &call, std::span<const Value> a, bool columns) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Array> arr = ArrayOf(call, a[0], error);
  if (!arr) return Err(error);
  Array lines = columns ? Transposed(*arr) : std::move(*arr);
  std::vector<int32_t> picked;
  if (std::optional<Value> e = Picks(call, a, lines.rows, picked)) return *e;
  Array out = Rows(lines, picked);
  return Result(columns ? Transposed(out) : std::move(out));
}

// The rows of the table call ChooseLines, ToLine and Wrap for each direction.
Value ChooseCols(Call &call, std::span<const Value> a) { return ChooseLines(call, a, true); }
Value ChooseRows(Call &call, std::span<const Value> a) { return ChooseLines(call, a, false); }

// ---- TOCOL, TOROW, WRAPROWS, WRAPCOLS ----------------------------------------

// The values of `a` in one line, read by rows (by columns when
// `byColumn`), leaving out empty cells (ignore 1), errors (2) or both (3).
std::optional<Value> Flatten(const Array &a, int64_t ignore, bool byColumn,
                             std::vector<Value> &out) {
  if (ignore < 0 || ignore > 3) return Err(ErrorCode::Value);
  bool skipEmpty = ignore & 1, skipErrors = ignore & 2;
  auto take = [&](const Value &v) {
    if ((skipEmpty && v.isEmpty()) || (skipErrors && v.kind() == Value::Kind::Error)) return;
    out.push_back(v);
  };
  if (byColumn) {
    for (int32_t c = 0; c < a.columns; ++c)
      for (int32_t r = 0; r < a.rows; ++r) take(a.at(r, c));
  } else {
    for (const Value &v : a.cells) take(v);
  }
  return std::nullopt;
}

// TOCOL(array, [ignore], [scan_by_column]) and TOROW (when not `column`).
Value ToLine(Call &call, std::span<const Value> a, bool column) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Array> arr = ArrayOf(call, a[0], error);
  if (!arr) return Err(error);
  std::vector<Value> line;
  int64_t ignore = Given(a, 1) ? Whole(a[1].asNumber()) : 0;
  if (std::optional<Value> e = Flatten(*arr, ignore, Given(a, 2) && a[2].asBool(), line)) return *e;
  Array out;
  out.rows = column ? int32_t(line.size()) : 1;
  out.columns = column ? 1 : int32_t(line.size());
  out.cells = std::move(line);
  return Result(std::move(out));
}

Value ToCol(Call &call, std::span<const Value> a) { return ToLine(call, a, true); }
Value ToRow(Call &call, std::span<const Value> a) { return ToLine(call, a, false); }

// WRAPROWS and WRAPCOLS: a row or column of values cut into lines of
// `count`, the last padded (#N/A by default). A two-dimensional array is
// #VALUE!, a count below 1 #NUM!.
Value Wrap(Call &call, std::span<const Value> a, bool intoColumns) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Array> arr = ArrayOf(call, a[0], error);
  if (!arr) return Err(error);
  if (arr->rows != 1 && arr->columns != 1) return Err(ErrorCode::Value);
  double count = a[1].asNumber();
  if (count < 1) return Err(ErrorCode::Num);
  int64_t n = int64_t(arr->cells.size()), width = int64_t(std::min<double>(count, double(n)));
  int64_t lines = (n + width - 1) / width;
  Value pad = Given(a, 2) ? a[2] : Err(ErrorCode::NA);
  Array out;
  if (!NewArray(call, lines, width, pad, out)) return Err(ErrorCode::Num);
  for (int64_t i = 0; i < n; ++i) out.cells[size_t(i)] = arr->cells[size_t(i)];
  return Result(intoColumns ? Transposed(out) : std::move(out));
}

Value WrapRows(Call &call, std::span<const Value> a) { return Wrap(call, a, false); }
Value WrapCols(Call &call, std::span<const Value> a) { return Wrap(call, a, true); }

// ---- TRIMRANGE ---------------------------------------------------------------

// TRIMRANGE(range, [trim_rows], [trim_cols]): the reference without its
// empty outer rows and columns (0 none, 1 leading, 2 trailing, 3 both, the
// default). Only stored cells are visited, so a whole column is cheap. A
// range without values leaves no reference: #CALC!.
Value TrimRange(Call &call, std::span<const Value> a) {
  int64_t trimRows = Given(a, 1) ? Whole(a[1].asNumber()) : 3,
          trimColumns = Given(a, 2) ? Whole(a[2].asNumber()) : 3;
  if (trimRows < 0 || trimRows > 3 || trimColumns < 0 || trimColumns > 3)
    return Err(ErrorCode::Value);
  ErrorCode error = ErrorCode::Value;
  std::optional<Grid> g = Grid::of(call, a[0], error);
  if (!g) return Err(error);
  int32_t top = g->rows(), bottom = -1, left = g->columns(), right = -1;
  g->forEachValue([&](int32_t r, int32_t c, const Value &) {
    top = std::min(top, r), bottom = std::max(bottom, r);
    left = std::min(left, c), right = std::max(right, c);
    return true;
  });
  if (bottom < 0) return Err(ErrorCode::Calc);
  Area area = g->area();
  Area out = area;
  if (trimRows & 1) out.firstRow = area.firstRow + top;
  if (trimRows & 2) out.lastRow = area.firstRow + bottom;
  if (trimColumns & 1) out.firstColumn = area.firstColumn + left;
  if (trimColumns & 2) out.lastColumn = area.firstColumn + right;
  return Value::reference(Reference{g->sheetId(), {out}});
}

// ---- SORT, SORTBY --------------------------------------------------------------

// The rank of a value's type in Excel's sort: numbers, texts, logicals,
// errors; empty cells go last in either direction.
int TypeRank(const Value &v) {
  switch (v.kind()) {
    case Value::Kind::Number:
      return 0;
    case Value::Kind::Text:
      return 1;
    case Value::Kind::Bool:
      return 2;
    default:
      return 3;
  }
}

// Sort order of two non-empty values: by type, then within it (texts
// ignoring case, errors by ERROR.TYPE's number).
int SortCompare(const Value &x, const Value &y) {
  int rx = TypeRank(x), ry = TypeRank(y);
  if (rx != ry) return rx < ry ? -1 : 1;
  if (x.kind() == Value::Kind::Error && y.kind() == Value::Kind::Error)
    return ErrorTypeNumber(x.asError()) - ErrorTypeNumber(y.asError());
  if (rx == 3) return 0;
  return CompareScalars(x, y);
}

// One sort key: the values that order the lines, and the direction.
struct SortKey {
  std::vector<Value> values;  // one per line
  bool descending = false;
};

// The lines of the array ordered by the keys, ties keeping their order.
std::vector<int32_t> SortedOrder(int32_t lines, const std::vector<SortKey> &keys) {
  std::vector<int32_t> order(static_cast<size_t>(lines));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int32_t i, int32_t j) {
    for (const SortKey &k : keys) {
      const Value &x = k.values[size_t(i)], &y = k.values[size_t(j)];
      if (x.isEmpty() || y.isEmpty()) {
        if (x.isEmpty() != y.isEmpty()) return y.isEmpty();
        continue;
      }
      int c = SortCompare(x, y);
      if (c != 0) return k.descending ? c > 0 : c < 0;
    }
    return false;
  });
  return order;
}

// A sort order argument: 1 ascending (omitted), -1 descending; else #VALUE!.
bool OrderArgument(const Value &v, bool &descending, bool date1904) {
  descending = false;
  if (IsMissing(v) || v.isEmpty()) return true;
  ErrorCode error = ErrorCode::Value;
  std::optional<double> d = ToNumber(v, error, date1904);
  if (!d || (*d != 1 && *d != -1)) return false;
  descending = *d == -1;
  return true;
}

// The numbers of a Z argument of SORT (indices or orders), one or an array.
std::optional<std::vector<Value>> Items(Call &call, std::span<const Value> a, size_t i) {
  if (!Given(a, i)) return std::vector<Value>{Value::missing()};
  ErrorCode error = ErrorCode::Value;
  std::optional<Array> arr = ArrayOf(call, a[i], error);
  if (!arr) return std::nullopt;
  return std::move(arr->cells);
}

// SORT(array, [sort_index], [sort_order], [by_col]): rows (columns when
// by_col) ordered by the given columns (rows); several indices with their
// orders sort by each in turn.
Value Sort(Call &call, std::span<const Value> a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Array> arr = ArrayOf(call, a[0], error);
  if (!arr) return Err(error);
  bool byColumn = Given(a, 3) && a[3].asBool();
  Array lines = byColumn ? Transposed(*arr) : std::move(*arr);
  std::optional<std::vector<Value>> indices = Items(call, a, 1), orders = Items(call, a, 2);
  if (!indices || !orders) return Err(ErrorCode::Value);
  if (orders->size() != 1 && orders->size() != indices->size()) return Err(ErrorCode::Value);
  std::vector<SortKey> keys;
  for (size_t k = 0; k < indices->size(); ++k) {
    const Value &iv = (*indices)[k];
    double index = 1;
    if (!IsMissing(iv) && !iv.isEmpty()) {
      std::optional<double> d = ToNumber(iv, error, call.date1904());
      if (!d) return Err(error);
      index = std::trunc(*d);
    }
    if (index < 1 || index > lines.columns) return Err(ErrorCode::Value);
    SortKey key;
    if (!OrderArgument((*orders)[orders->size() == 1 ? 0 : k], key.descending, call.date1904()))
      return Err(ErrorCode::Value);
    for (int32_t r = 0; r < lines.rows; ++r) key.values.push_back(lines.at(r, int32_t(index) - 1));
    keys.push_back(std::move(key));
  }
  Array out = Rows(lines, SortedOrder(lines.rows, keys));
  return Result(byColumn ? Transposed(out) : std::move(out));
}

// SORTBY(array, by_array1, [order1], ...): rows ordered by columns of
// values beside them (or columns by rows); every by_array one column as
// tall as the array, or one row as wide; else #VALUE!.
Value SortBy(Call &call, std::span<const Value> a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Array> arr = ArrayOf(call, a[0], error);
  if (!arr) return Err(error);
  std::optional<bool> byColumn;
  std::vector<SortKey> keys;
  for (size_t i = 1; i < a.size(); i += 2) {
    std::optional<Array> by = ArrayOf(call, a[i], error);
    if (!by) return Err(error);
    bool column = by->columns == 1 && by->rows == arr->rows;
    bool row = by->rows == 1 && by->columns == arr->columns;
    if (!column && !row) return Err(ErrorCode::Value);
    bool across = !column;
    if (byColumn && *byColumn != across) return Err(ErrorCode::Value);
    byColumn = across;
    SortKey key;
    key.values = std::move(by->cells);
    Value order = Given(a, i + 1) ? call.single(call.force(a[i + 1])) : Value::missing();
    if (order.kind() == Value::Kind::Error) return order;
    if (!OrderArgument(order, key.descending, call.date1904())) return Err(ErrorCode::Value);
    keys.push_back(std::move(key));
  }
  Array lines = *byColumn ? Transposed(*arr) : std::move(*arr);
  Array out = Rows(lines, SortedOrder(lines.rows, keys));
  return Result(*byColumn ? Transposed(out) : std::move(out));
}

// ---- UNIQUE, FILTER ------------------------------------------------------------

// The order in which UNIQUE groups values: by type (empty cells apart from
// every other value), then within it (texts ignoring case, errors by code).
int UniqueCompare(const Value &x, const Value &y) {
  if (x.kind() != y.kind()) return x.kind() < y.kind() ? -1 : 1;
  if (x.kind() == Value::Kind::Error) return int(x.asError()) - int(y.asError());
  if (x.isEmpty()) return 0;
  return CompareScalars(x, y);
}

// UniqueCompare of lines i and j of `a`, cell by cell.
int LineCompare(const Array &a, int32_t i, int32_t j) {
  for (int32_t c = 0; c < a.columns; ++c)
    if (int d = UniqueCompare(a.at(i, c), a.at(j, c))) return d;
  return 0;
}

// UNIQUE(array, [by_col], [exactly_once]): the distinct rows (columns) in
// their first order, or only those that occur once. Lines are grouped by
// sorting, so a whole column costs n log n.
Value Unique(Call &call, std::span<const Value> a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Array> arr = ArrayOf(call, a[0], error);
  if (!arr) return Err(error);
  bool byColumn = Given(a, 1) && a[1].asBool(), once = Given(a, 2) && a[2].asBool();
  Array lines = byColumn ? Transposed(*arr) : std::move(*arr);
  std::vector<int32_t> order(static_cast<size_t>(lines.rows));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t i, int32_t j) { return LineCompare(lines, i, j) < 0; });
  // Each group of equal lines by its first line (the stable sort puts it
  // first in the group).
  std::vector<int32_t> picked;
  for (size_t g = 0; g < order.size();) {
    size_t end = g + 1;
    while (end < order.size() && LineCompare(lines, order[g], order[end]) == 0) ++end;
    if (!once || end - g == 1) picked.push_back(order[g]);
    g = end;
  }
  std::sort(picked.begin(), picked.end());
  Array out = Rows(lines, picked);
  return Result(byColumn ? Transposed(out) : std::move(out));
}

// FILTER(array, include, [if_empty]): the rows (or columns) whose include
// value is true; include is one column as tall as the array or one row as
// wide. An error in it is the result; no row left gives if_empty, or #CALC!.
Value Filter(Call &call, std::span<const Value> a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Array> arr = ArrayOf(call, a[0], error);
  if (!arr) return Err(error);
  std::optional<Array> include = ArrayOf(call, a[1], error);
  if (!include) return Err(error);
  bool rows = include->columns == 1 && include->rows == arr->rows;
  bool columns = !rows && include->rows == 1 && include->columns == arr->columns;
  if (!rows && !columns) return Err(ErrorCode::Value);
  Array lines = columns ? Transposed(*arr) : std::move(*arr);
  std::vector<int32_t> picked;
  for (int32_t r = 0; r < lines.rows; ++r) {
    const Value &v = include->cells[size_t(r)];
    if (v.kind() == Value::Kind::Error) return v;
    std::optional<bool> keep = ToLogical(v, error);
    if (!keep) return Err(ErrorCode::Value);
    if (*keep) picked.push_back(r);
  }
  if (picked.empty()) return Given(a, 2) ? call.forceArray(a[2]) : Err(ErrorCode::Calc);
  Array out = Rows(lines, picked);
  return Result(columns ? Transposed(out) : std::move(out));
}

// ---- TEXTSPLIT -----------------------------------------------------------------

// The delimiters of a TEXTSPLIT argument (a text or an array of texts);
// false for an empty one, which Excel refuses (#VALUE!), or an error in
// `error`.
bool Delimiters(Call &call, std::span<const Value> a, size_t i, std::vector<std::u16string> &out,
                ErrorCode &error) {
  if (!Given(a, i)) return true;
  std::optional<Array> arr = ArrayOf(call, a[i], error);
  if (!arr) return false;
  for (const Value &v : arr->cells) {
    std::optional<std::u16string> t = ToText(v, error);
    if (!t) return false;
    if (t->empty()) {
      error = ErrorCode::Value;
      return false;
    }
    out.push_back(std::move(*t));
  }
  return true;
}

// The length of the longest delimiter of `list` at `text[at]`; 0 for none.
size_t DelimiterAt(std::u16string_view text, size_t at, const std::vector<std::u16string> &list,
                   bool ignoreCase) {
  size_t best = 0;
  for (const std::u16string &d : list) {
    if (d.size() <= best || d.size() > text.size() - at) continue;
    std::u16string_view here = text.substr(at, d.size());
    if (ignoreCase ? EqualsIgnoreCase(here, d) : here == d) best = d.size();
  }
  return best;
}

// TEXTSPLIT(text, col_delimiter, [row_delimiter], [ignore_empty],
// [match_mode], [pad_with]): the text cut into rows and columns; short rows
// padded (#N/A by default). No delimiter at all is #VALUE!.
Value TextSplit(Call &call, std::span<const Value> a) {
  std::vector<std::u16string> across, down;
  ErrorCode error = ErrorCode::Value;
  if (!Delimiters(call, a, 1, across, error) || !Delimiters(call, a, 2, down, error))
    return Err(error);
  if (across.empty() && down.empty()) return Err(ErrorCode::Value);
  bool ignoreEmpty = Given(a, 3) && a[3].asBool();
  double mode = Given(a, 4) ? a[4].asNumber() : 0;
  if (mode != 0 && mode != 1) return Err(ErrorCode::Value);
  std::u16string_view text = a[0].asText();
  std::vector<std::vector<std::u16string>> rows(1);
  std::u16string cell;
  // Ends the current cell (and row); empty cells and rows are dropped when
  // ignore_empty says so.
  auto endCell = [&](bool endRow) {
    if (!(ignoreEmpty && cell.empty())) rows.back().push_back(std::move(cell));
    cell.clear();
    if (!endRow) return;
    if (ignoreEmpty && rows.back().empty()) return;
    rows.emplace_back();
  };
  for (size_t i = 0; i < text.size();) {
    size_t row = DelimiterAt(text, i, down, mode == 1),
           column = DelimiterAt(text, i, across, mode == 1);
    if (row == 0 && column == 0) {
      cell.push_back(text[i++]);
      continue;
    }
    endCell(row >= column);
    i += std::max(row, column);
  }
  endCell(false);
  if (rows.back().empty() && rows.size() > 1) rows.pop_back();
  size_t width = 0;
  for (const auto &r : rows) width = std::max(width, r.size());
  Value pad = Given(a, 5) ? a[5] : Err(ErrorCode::NA);
  Array out;
  if (!NewArray(call, int64_t(rows.size()), int64_t(width), pad, out)) return Err(ErrorCode::Num);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c)
      At(out, int32_t(r), int32_t(c)) = Value::text(std::move(rows[r][c]));
  return Result(std::move(out));
}

// ---- REGEXTEST, REGEXEXTRACT, REGEXREPLACE -------------------------------------

// The pattern of argument 1 compiled with the case argument `i` (0
// case-sensitive, the default; 1 not); nullopt with `error` set for another
// case value or a pattern that does not compile (#VALUE!).
std::optional<Regex> PatternOf(std::span<const Value> a, size_t i, ErrorCode &error) {
  double sensitivity = Given(a, i) ? a[i].asNumber() : 0;
  error = ErrorCode::Value;
  if (sensitivity != 0 && sensitivity != 1) return std::nullopt;
  return Regex::compile(a[1].asText(), sensitivity == 1);
}

// A search that could not finish: the limits bound it (#VALUE!), or memory
// ran out (#NUM!).
Value Failed(RegexFailure f) {
  return Err(f == RegexFailure::Memory ? ErrorCode::Num : ErrorCode::Value);
}

// The part of `text` a match or group spans; "" for a group that took no part.
Value Piece(std::u16string_view text, const std::optional<RegexSpan> &s) {
  return Value::text(s ? std::u16string(text.substr(s->begin, s->end - s->begin)) : u"");
}

// A row of texts as an array.
Value RowOf(std::vector<Value> cells) {
  Array out;
  out.rows = 1;
  out.columns = int32_t(cells.size());
  out.cells = std::move(cells);
  return Result(std::move(out));
}

// REGEXTEST(text, pattern, [case_sensitivity]).
Value RegexTest(Call &, std::span<const Value> a) {
  ErrorCode error;
  std::optional<Regex> re = PatternOf(a, 2, error);
  if (!re) return Err(error);
  RegexFailure failure;
  std::optional<bool> found = re->test(a[0].asText(), failure);
  return found ? Value::boolean(*found) : Failed(failure);
}

// REGEXEXTRACT(text, pattern, [return_mode], [case_sensitivity]): the first
// match (mode 0), every match as a row (1), or the first match's groups as a
// row (2; a group that took no part is ""). No match: #N/A.
Value RegexExtract(Call &, std::span<const Value> a) {
  double mode = Given(a, 2) ? a[2].asNumber() : 0;
  if (mode != 0 && mode != 1 && mode != 2) return Err(ErrorCode::Value);
  ErrorCode error;
  std::optional<Regex> re = PatternOf(a, 3, error);
  if (!re) return Err(error);
  std::u16string_view text = a[0].asText();
  RegexFailure failure;
  std::optional<std::vector<RegexMatch>> found =
      re->find(text, mode == 1 ? std::numeric_limits<size_t>::max() : 1, failure);
  if (!found) return Failed(failure);
  if (found->empty()) return Err(ErrorCode::NA);
  std::vector<Value> cells;
  if (mode == 0) return Piece(text, found->front().whole);
  if (mode == 1) {
    for (const RegexMatch &m : *found) cells.push_back(Piece(text, m.whole));
  } else {
    for (const std::optional<RegexSpan> &g : found->front().groups) cells.push_back(Piece(text, g));
    if (cells.empty()) return Err(ErrorCode::NA);
  }
  return RowOf(std::move(cells));
}

// REGEXREPLACE(text, pattern, replacement, [occurrence], [case_sensitivity]):
// every match replaced (occurrence 0), or the n-th (from the end when
// negative); $1 and ${name} in the replacement stand for groups.
Value RegexReplace(Call &, std::span<const Value> a) {
  ErrorCode error;
  std::optional<Regex> re = PatternOf(a, 4, error);
  if (!re) return Err(error);
  int64_t occurrence = Given(a, 3) ? Whole(a[3].asNumber()) : 0;
  RegexFailure failure;
  std::optional<std::u16string> out =
      re->replace(a[0].asText(), a[2].asText(), occurrence, failure);
  if (!out) return Failed(failure);
  if (out->size() > kMaxTextLength) return Err(ErrorCode::Value);
  return Value::text(std::move(*out));
}

constexpr uint16_t kArray = kReturnsArray | kPrefixed;

constexpr FunctionSpec kRows[] = {
    {u"FILTER", 2, 3, "Z", kArray, -1, Filter},
    {u"SORT", 1, 4, "ZZZL", kArray, -1, Sort},
    {u"SORTBY", 2, kVariadic, "Z", kArray, -1, SortBy},
    {u"UNIQUE", 1, 3, "ZLL", kArray, -1, Unique},
    {u"SEQUENCE", 1, 4, "IINN", kArray, -1, Sequence},
    {u"RANDARRAY", 0, 5, "IINNL", kArray | kVolatile, -1, RandArray},
    {u"VSTACK", 1, kVariadic, "Z", kArray, -1, VStack},
    {u"HSTACK", 1, kVariadic, "Z", kArray, -1, HStack},
    {u"TAKE", 2, 3, "ZSS", kArray, -1, Take},
    {u"DROP", 2, 3, "ZSS", kArray, -1, Drop},
    {u"CHOOSECOLS", 2, kVariadic, "Z", kArray, -1, ChooseCols},
    {u"CHOOSEROWS", 2, kVariadic, "Z", kArray, -1, ChooseRows},
    {u"EXPAND", 2, 4, "ZSSS", kArray, -1, Expand},
    {u"TOCOL", 1, 3, "ZIL", kArray, -1, ToCol},
    {u"TOROW", 1, 3, "ZIL", kArray, -1, ToRow},
    {u"WRAPROWS", 2, 3, "ZNS", kArray, -1, WrapRows},
    {u"WRAPCOLS", 2, 3, "ZNS", kArray, -1, WrapCols},
    {u"TRIMRANGE", 1, 3, "RII", kArray | kReturnsReference, -1, TrimRange},
    {u"TEXTSPLIT", 2, 6, "TZZLIS", kArray, -1, TextSplit},
    {u"REGEXTEST", 2, 3, "TTI", kPrefixed, -1, RegexTest},
    {u"REGEXEXTRACT", 2, 4, "TTII", kArray, -1, RegexExtract},
    {u"REGEXREPLACE", 3, 5, "TTTII", kPrefixed, -1, RegexReplace},
};

}  // namespace

std::span<const FunctionSpec> ArrayFunctions() { return kRows; }

}  // namespace xllhost
