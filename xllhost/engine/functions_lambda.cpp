// The functions that call LAMBDAs over arrays: MAP, REDUCE, SCAN, BYROW,
// BYCOL, MAKEARRAY, and ISOMITTED for a LAMBDA's optional parameters. The
// arrays are Excel "array" parameters: evaluated as in an array formula.
#include <algorithm>

#include "xllhost/engine/functions.h"

namespace xllhost {

namespace {

using Args = std::span<const Value>;

// One value of a LAMBDA's result for a cell of the array a function
// builds: a reference's value, #CALC! for an array of more than one value.
Value CellOf(Call &call, const Value &r) {
  Value v = call.values(r);
  if (v.kind() != Value::Kind::Array) return v.isEmpty() ? Value::number(0) : v;
  const Array &a = v.asArray();
  if (a.rows == 1 && a.columns == 1) return a.cells[0].isEmpty() ? Value::number(0) : a.cells[0];
  return Value::error(ErrorCode::Calc);
}

// The LAMBDA argument, forced; its error, or #VALUE! when it is none.
std::optional<Value> LambdaArgument(Call &call, const Value &arg, Value &out) {
  out = call.force(arg);
  if (out.kind() == Value::Kind::Error) return out;
  if (out.kind() != Value::Kind::Lambda) return Value::error(ErrorCode::Value);
  return std::nullopt;
}

// The grid of an array argument, evaluated as an array; its error otherwise.
std::optional<Value> GridArgument(Call &call, const Value &arg, std::optional<Grid> &out) {
  ErrorCode error = ErrorCode::Value;
  out = Grid::of(call, call.forceArray(arg), error);
  if (!out) return Value::error(error);
  return std::nullopt;
}

Value Finish(Array a) {
  if (a.rows == 1 && a.columns == 1) return a.cells[0];
  return Value::array(std::move(a));
}

// MAP(array1, [array2, ...], lambda): the LAMBDA of the arrays' elements at
// each position; the arrays must have one size.
Value Map(Call &call, Args a) {
  Value fn;
  if (std::optional<Value> e = LambdaArgument(call, a.back(), fn)) return *e;
  std::vector<Grid> grids;
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    std::optional<Grid> g;
    if (std::optional<Value> e = GridArgument(call, a[i], g)) return *e;
    if (!grids.empty() && (g->rows() != grids[0].rows() || g->columns() != grids[0].columns()))
      return Value::error(ErrorCode::Value);
    grids.push_back(*g);
  }
  Array out;
  out.rows = grids[0].rows();
  out.columns = grids[0].columns();
  std::vector<Value> args(grids.size());
  for (int32_t r = 0; r < out.rows; ++r)
    for (int32_t c = 0; c < out.columns; ++c) {
      for (size_t k = 0; k < grids.size(); ++k) args[k] = grids[k].at(r, c);
      out.cells.push_back(CellOf(call, call.invoke(fn, args)));
    }
  return Finish(std::move(out));
}

// REDUCE(initial, array, lambda(accumulator, value)) and SCAN, which keeps
// every step: the elements taken row by row.
Value Accumulate(Call &call, Args a, bool keepSteps) {
  Value fn;
  if (std::optional<Value> e = LambdaArgument(call, a[2], fn)) return *e;
  std::optional<Grid> g;
  if (std::optional<Value> e = GridArgument(call, a[1], g)) return *e;
  Value acc = a[0].kind() == Value::Kind::Missing ? Value::number(0) : call.values(a[0]);
  Array steps;
  steps.rows = g->rows();
  steps.columns = g->columns();
  for (int32_t r = 0; r < g->rows(); ++r)
    for (int32_t c = 0; c < g->columns(); ++c) {
      Value args[2] = {acc, g->at(r, c)};
      acc = CellOf(call, call.invoke(fn, args));
      if (keepSteps) steps.cells.push_back(acc);
    }
  return keepSteps ? Finish(std::move(steps)) : acc;
}
Value Reduce(Call &call, Args a) { return Accumulate(call, a, false); }
Value Scan(Call &call, Args a) { return Accumulate(call, a, true); }

// BYROW and BYCOL: the LAMBDA of each row (column) as an array, in a column
// (row) of results.
Value ByLine(Call &call, Args a, bool rows) {
  Value fn;
  if (std::optional<Value> e = LambdaArgument(call, a[1], fn)) return *e;
  std::optional<Grid> g;
  if (std::optional<Value> e = GridArgument(call, a[0], g)) return *e;
  int32_t lines = rows ? g->rows() : g->columns(), length = rows ? g->columns() : g->rows();
  Array out;
  out.rows = rows ? lines : 1;
  out.columns = rows ? 1 : lines;
  for (int32_t i = 0; i < lines; ++i) {
    Array line;
    line.rows = rows ? 1 : length;
    line.columns = rows ? length : 1;
    for (int32_t k = 0; k < length; ++k) line.cells.push_back(rows ? g->at(i, k) : g->at(k, i));
    Value arg = Value::array(std::move(line));
    out.cells.push_back(CellOf(call, call.invoke(fn, std::span<const Value>(&arg, 1))));
  }
  return Finish(std::move(out));
}
Value ByRow(Call &call, Args a) { return ByLine(call, a, true); }
Value ByCol(Call &call, Args a) { return ByLine(call, a, false); }

// MAKEARRAY(rows, columns, lambda(row, column)).
Value MakeArray(Call &call, Args a) {
  Value fn;
  if (std::optional<Value> e = LambdaArgument(call, a[2], fn)) return *e;
  double rows = a[0].asNumber(), columns = a[1].asNumber();
  if (rows < 1 || columns < 1) return Value::error(ErrorCode::Value);
  if (rows * columns > double(kMaxArrayCells)) return Value::error(ErrorCode::Num);
  Array out;
  out.rows = int32_t(rows);
  out.columns = int32_t(columns);
  for (int32_t r = 1; r <= out.rows; ++r)
    for (int32_t c = 1; c <= out.columns; ++c) {
      Value args[2] = {Value::number(r), Value::number(c)};
      out.cells.push_back(CellOf(call, call.invoke(fn, args)));
    }
  return Finish(std::move(out));
}

Value IsOmitted(Call &, Args a) { return Value::boolean(a[0].kind() == Value::Kind::Missing); }

constexpr uint16_t kArrayResult = kReturnsArray | kPrefixed;
constexpr FunctionSpec kLambdaRows[] = {
    {u"BYCOL", 2, 2, "ZZ", kArrayResult, -1, ByCol},
    {u"BYROW", 2, 2, "ZZ", kArrayResult, -1, ByRow},
    {u"ISOMITTED", 1, 1, "S", kPrefixed, -1, IsOmitted},
    {u"MAKEARRAY", 3, 3, "IIZ", kArrayResult, -1, MakeArray},
    {u"MAP", 2, kVariadic, "Z", kArrayResult, -1, Map},
    {u"REDUCE", 3, 3, "VZZ", kPrefixed, -1, Reduce},
    {u"SCAN", 3, 3, "VZZ", kArrayResult, -1, Scan},
};

}  // namespace

std::span<const FunctionSpec> LambdaFunctions() { return kLambdaRows; }

}  // namespace xllhost
