// The function table and its dispatcher: the rows of every category joined
// into one table looked up by name or number, the preparation of arguments
// by their kinds (counts, implicit intersection, coercion, first error,
// element-wise application over arrays), and what a procedure may ask of
// the engine (Call, Grid, CollectNumbers).
#include "xllhost/engine/functions.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <ctime>
#include <random>
#include <unordered_map>
#include <utility>

#include "xllhost/engine/evaluator_impl.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

// ---- the table -------------------------------------------------------------

namespace {

// ANCHORARRAY(A1), how files save the spill operator A1#: the range that
// the array formula anchored at the cell fills now; #REF! for other cells
// and for a spill its cells block.
Value AnchorArray(Call &call, std::span<const Value> args) {
  const Reference &r = args[0].asReference();
  if (r.areas.size() != 1) return Value::error(ErrorCode::Ref);
  CellAddress anchor{r.sheetId, r.areas[0].firstRow, r.areas[0].firstColumn};
  const Evaluator::Impl::ArrayBlock *b = call.evaluator().impl().anchoredBlock(anchor);
  if (!b || b->blocked) return Value::error(ErrorCode::Ref);
  return Value::reference(Reference{r.sheetId, {b->range}});
}

// The operators that files save as functions and that the parser leaves
// to the table (SINGLE, '@', it reads itself).
constexpr FunctionSpec kOperatorRows[] = {
    {kSpillFunction, 1, 1, "R", kReturnsReference | kPrefixed, -1, AnchorArray},
};

std::span<const FunctionSpec> OperatorFunctions() { return kOperatorRows; }

struct Table {
  std::vector<const FunctionSpec *> all;
  std::unordered_map<std::u16string, const FunctionSpec *> byName;  // folded names
  std::unordered_map<int, const FunctionSpec *> byNumber;

  Table() {
    using Rows = std::span<const FunctionSpec> (*)();
    // A name in two categories is a mistake; the first row keeps it.
    for (Rows rows : {MathFunctions, StatisticalFunctions, TextFunctions, DateTimeFunctions,
                      LogicalFunctions, InformationFunctions, LookupFunctions, FinancialFunctions,
                      EngineeringFunctions, DistributionFunctions, DatabaseFunctions,
                      LambdaFunctions, ArrayFunctions, UnsupportedFunctions, OperatorFunctions})
      for (const FunctionSpec &spec : rows()) add(spec);
  }
  void add(const FunctionSpec &spec) {
    assert(!spec.kinds.empty() && spec.procedure && spec.minArgs <= spec.maxArgs);
    if (!byName.emplace(FoldText(spec.name), &spec).second) return;
    all.push_back(&spec);
    if (spec.number >= 0) byNumber.emplace(spec.number, &spec);
  }
};

const Table &TheTable() {
  static const Table table;
  return table;
}

}  // namespace

const FunctionSpec *FindFunction(std::u16string_view name) {
  const Table &t = TheTable();
  auto it = t.byName.find(FoldText(name));
  return it == t.byName.end() ? nullptr : it->second;
}

const FunctionSpec *FindFunctionNumber(int number) {
  const Table &t = TheTable();
  auto it = t.byNumber.find(number);
  return it == t.byNumber.end() ? nullptr : it->second;
}

std::span<const FunctionSpec *const> AllFunctions() { return TheTable().all; }

// ---- Call --------------------------------------------------------------------

Call::Call(Evaluator &ev, const CellAddress &at, bool arrayFormula)
    : ev_(ev), at_(at), array_(arrayFormula) {}

bool Call::date1904() const { return ev_.workbook().date1904(); }

Value Call::force(const Value &v) {
  if (v.kind() != Value::Kind::Lazy) return v;
  const LazyCode &code = v.asLazy();
  return ev_.impl().runCode(*code.program, code.begin, code.end, at_, code.locals);
}

Value Call::invoke(const Value &lambda, std::span<const Value> args) {
  return ev_.impl().invoke(lambda, args, at_);
}

Value Call::forceArray(const Value &v) {
  if (v.kind() != Value::Kind::Lazy) return v;
  bool &arrayContext = ev_.impl().runState().arrayContext;
  bool outer = std::exchange(arrayContext, true);
  Value r = force(v);
  arrayContext = outer;
  return r;
}

Value Call::values(const Value &v) {
  if (v.kind() == Value::Kind::Lazy) return values(force(v));
  return ev_.dereference(v);
}

Value Call::single(const Value &v) {
  if (v.kind() == Value::Kind::Lazy) return single(force(v));
  return ev_.impl().single(v, at_);
}

namespace {

constexpr double kSecondsPerDay = 86400;
// Serial numbers of 1 January 1970 in the 1900 and 1904 date systems.
constexpr double kUnixEpoch1900 = 25569, kUnixEpoch1904 = 24107;

// Days from 1 January 1970 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// The local wall-clock time now, as seconds since 1970-01-01 00:00 local.
double LocalSecondsNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // NOW and TODAY are volatile: they run on the recalculating thread only, never on
  // the pool, so localtime's shared result is safe.
  std::tm local = *std::localtime(&t);
  double fraction =
      std::chrono::duration<double>(now - std::chrono::system_clock::from_time_t(t)).count();
  int64_t days =
      DaysFromCivil(local.tm_year + 1900, unsigned(local.tm_mon + 1), unsigned(local.tm_mday));
  return double(days) * kSecondsPerDay + local.tm_hour * 3600.0 + local.tm_min * 60.0 +
         local.tm_sec + fraction;
}

uint64_t SplitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

double Call::now() {
  Evaluator::Impl &im = ev_.impl();
  if (im.pinnedClock) return *im.pinnedClock;
  double epoch = date1904() ? kUnixEpoch1904 : kUnixEpoch1900;
  return epoch + LocalSecondsNow() / kSecondsPerDay;
}

// Each number is a hash of where and when it is drawn, so that the order in
// which cells calculate changes nothing.
double Call::random(uint32_t k) {
  Evaluator::Impl &im = ev_.impl();
  if (!im.seeded)
    im.self.seedRandom(std::random_device{}() | uint64_t(std::random_device{}()) << 32);
  uint64_t h = SplitMix64(im.randomSeed);
  for (uint64_t part :
       {uint64_t(at_.sheetId), uint64_t(uint32_t(at_.row)), uint64_t(uint32_t(at_.column)),
        im.recalculations, uint64_t(im.runState().draws++), uint64_t(k)})
    h = SplitMix64(h ^ part);
  return double(h >> 11) * 0x1.0p-53;
}

void Call::note(std::string message) { ev_.impl().note(at_, std::move(message)); }

bool Call::hasFormula(const CellAddress &at) const { return ev_.impl().hasFormula(at); }

bool Call::formulaCalls(const CellAddress &at, std::u16string_view function) const {
  return ev_.impl().formulaCalls(at, function);
}

// ---- Grid --------------------------------------------------------------------

std::optional<Grid> Grid::of(Call &call, const Value &v0, ErrorCode &error) {
  Value v = call.force(v0);
  Grid g;
  g.call_ = &call;
  switch (v.kind()) {
    case Value::Kind::Reference: {
      const Reference &r = v.asReference();
      if (!call.evaluator().impl().w.sheet(r.sheetId) || r.areas.empty()) {
        error = ErrorCode::Ref;
        return std::nullopt;
      }
      if (r.areas.size() != 1) {
        error = ErrorCode::Value;
        return std::nullopt;
      }
      g.sheetId_ = r.sheetId;
      g.area_ = r.areas[0];
      g.rows_ = int32_t(g.area_.rows());
      g.columns_ = int32_t(g.area_.columns());
      return g;
    }
    case Value::Kind::Array:
      g.array_ = v;
      g.rows_ = v.asArray().rows;
      g.columns_ = v.asArray().columns;
      return g;
    case Value::Kind::Error:
      error = v.asError();
      return std::nullopt;
    default:
      g.array_ = v;
      return g;
  }
}

Value Grid::at(int32_t row, int32_t column) const {
  assert(row >= 0 && row < rows_ && column >= 0 && column < columns_);
  if (sheetId_ != 0)
    return call_->evaluator().cellValue(
        CellAddress{sheetId_, area_.firstRow + row, area_.firstColumn + column});
  if (array_.kind() == Value::Kind::Array) return array_.asArray().at(row, column);
  return array_;
}

void Grid::storedCells(StoredCells &out) const {
  assert(sheetId_ != 0);
  Evaluator::Impl &im = call_->evaluator().impl();
  const Area &a = area_;
  if (a.columns() == 1 && !im.blocksMeet(sheetId_, a)) {
    const Column *col = im.w.column(sheetId_, a.firstColumn);
    if (!col) return;
    out.column = col;
    out.first = col->lowerBound(a.firstRow);
    out.last = col->lowerBound(a.lastRow + 1);
    return;
  }
  // Stored cells come column by column: ordered row by row first.
  im.forEachStored(sheetId_, a, [&](int32_t row, int32_t column, const Cell &cell) {
    out.gathered.push_back(StoredCell{row, column, cell});
    return true;
  });
  if (a.columns() == 1) return;
  std::sort(out.gathered.begin(), out.gathered.end(), [](const StoredCell &x, const StoredCell &y) {
    return x.row != y.row ? x.row < y.row : x.column < y.column;
  });
}

const Value &Grid::storedValue(const Cell &c, Value &scratch) const {
  return call_->evaluator().impl().storedValue(c, scratch);
}

// ---- CollectNumbers ------------------------------------------------------------

namespace {

// What one value inside a reference or an array adds under `rule`.
std::optional<ErrorCode> AddInner(const Value &v, Aggregate rule, std::vector<double> &out) {
  switch (v.kind()) {
    case Value::Kind::Number:
      out.push_back(v.asNumber());
      return std::nullopt;
    case Value::Kind::Error:
      return v.asError();
    case Value::Kind::Bool:
      if (rule == Aggregate::AllA) out.push_back(v.asBool() ? 1 : 0);
      return std::nullopt;
    case Value::Kind::Text:
      if (rule == Aggregate::AllA) out.push_back(0);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<ErrorCode> CollectNumbers(Call &call, std::span<const Value> args, Aggregate rule,
                                        std::vector<double> &out) {
  for (const Value &arg0 : args) {
    Value arg = call.force(arg0);
    if (arg.kind() == Value::Kind::Reference && arg.asReference().areas.size() > 1) {
      const Reference &r = arg.asReference();
      for (const Area &a : r.areas) {
        Value one = Value::reference(Reference{r.sheetId, {a}});
        if (std::optional<ErrorCode> e = CollectNumbers(call, {&one, 1}, rule, out)) return e;
      }
      continue;
    }
    if (arg.kind() == Value::Kind::Reference || arg.kind() == Value::Kind::Array) {
      ErrorCode error = ErrorCode::Value;
      std::optional<Grid> grid = Grid::of(call, arg, error);
      if (!grid) return error;
      std::optional<ErrorCode> found;
      grid->forEachValue([&](int32_t, int32_t, const Value &v) {
        found = AddInner(v, rule, out);
        return !found;
      });
      if (found) return found;
      continue;
    }
    ErrorCode error = ErrorCode::Value;
    std::optional<double> d = ToNumber(arg, error, call.date1904());
    if (!d) return error;
    out.push_back(*d);
  }
  return std::nullopt;
}

// ---- Dispatch ------------------------------------------------------------------

namespace {

char KindOf(const FunctionSpec &spec, size_t i) {
  return spec.kinds[std::min(i, spec.kinds.size() - 1)];
}

bool IsScalarKind(char k) {
  return k == arg::kNumber || k == arg::kInteger || k == arg::kText || k == arg::kLogical ||
         k == arg::kScalar;
}

// One value coerced to its kind; an error value when it cannot be (S keeps
// errors as values: they are the procedure's to read).
Value Coerce(char kind, const Value &v, bool date1904) {
  ErrorCode error = ErrorCode::Value;
  switch (kind) {
    case arg::kNumber:
    case arg::kInteger: {
      std::optional<double> d = ToNumber(v, error, date1904);
      if (!d) return Value::error(error);
      return Value::number(kind == arg::kInteger ? ToInteger(*d, IntegerRule::Truncate) : *d);
    }
    case arg::kText: {
      std::optional<std::u16string> t = ToText(v, error);
      return t ? Value::text(std::move(*t)) : Value::error(error);
    }
    case arg::kLogical: {
      std::optional<bool> b = ToLogical(v, error);
      return b ? Value::boolean(*b) : Value::error(error);
    }
    default:
      return v;
  }
}

// The value an empty required argument stands for.
Value EmptyArgument(char kind) {
  switch (kind) {
    case arg::kNumber:
    case arg::kInteger:
      return Value::number(0);
    case arg::kText:
      return Value::text(u"");
    case arg::kLogical:
      return Value::boolean(false);
    default:
      return Value::missing();
  }
}

// Errors in N, I, T, L and R places are the call's result; S, V and Z
// hand them to the procedure.
bool StopsCall(char kind, const Value &v) {
  return kind != arg::kScalar && kind != arg::kValues && kind != arg::kLazy &&
         v.kind() == Value::Kind::Error;
}

// A result as a cell may hold it: non-finite numbers are #NUM!.
Value Finished(Value r) {
  if (r.kind() == Value::Kind::Number) return NumberResult(r.asNumber());
  return r;
}

// The element (r, c) of an argument spread over an element-wise call: a
// one-row or one-column array repeats, positions past its size are #N/A.
const Value &ElementOf(const Value &v, int32_t r, int32_t c) {
  static const Value na = Value::error(ErrorCode::NA);
  const Array &a = v.asArray();
  int32_t rr = a.rows == 1 ? 0 : r, cc = a.columns == 1 ? 0 : c;
  if (rr >= a.rows || cc >= a.columns) return na;
  return a.at(rr, cc);
}

// Whether two positions of a spread call have equal elements (null for the
// arguments that are not spread).
bool SameElements(const std::vector<const Value *> &a, const std::vector<const Value *> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && (!a[i] || !b[i] || !(*a[i] == *b[i]))) return false;
  return true;
}

// Arguments most calls have at most: Prepared holds that many without an allocation.
constexpr size_t kInlineArguments = 4;

struct Prepared {
  Prepared() = default;
  Prepared(const Prepared &) = delete;  // `args` may point into `few`
  Prepared &operator=(const Prepared &) = delete;
  std::array<Value, kInlineArguments> few;
  std::vector<Value> many;     // for calls with more arguments
  std::span<Value> args;       // in `few` or `many`
  std::vector<bool> spread;    // an array argument in a scalar place; empty when there is none
  std::optional<Value> error;  // the first error that is the call's result
};

// A scalar argument as given: one value of a reference (the values of a
// larger one in an array formula), anything else copied.
Value ScalarArgument(Call &call, const Value &given) {
  if (given.kind() != Value::Kind::Reference) return given;
  const Reference &r = given.asReference();
  bool oneCell = r.areas.size() == 1 && r.areas[0].rows() == 1 && r.areas[0].columns() == 1;
  return call.arrayFormula() && !oneCell ? call.values(given) : call.single(given);
}

// Reduces argument i for its kind: one value of a reference, an array left
// to spread, a coerced scalar.
void Prepare(const FunctionSpec &spec, Call &call, std::span<const Value> in, Prepared &out) {
  if (in.size() <= out.few.size()) {
    out.args = std::span<Value>(out.few.data(), in.size());
  } else {
    out.many.resize(in.size());
    out.args = std::span<Value>(out.many);
  }
  for (size_t i = 0; i < in.size(); ++i) {
    char kind = KindOf(spec, i);
    bool scalar = IsScalarKind(kind);
    Value v = scalar ? ScalarArgument(call, in[i]) : in[i];
    if (scalar) {
      if (v.kind() == Value::Kind::Missing) {
        if (i < spec.minArgs) v = EmptyArgument(kind);
      } else if (v.kind() == Value::Kind::Array) {
        if (out.spread.empty()) out.spread.assign(in.size(), false);
        out.spread[i] = true;
      } else {
        v = Coerce(kind, v, call.date1904());
      }
      if (!out.error && StopsCall(kind, v)) out.error = v;
    } else if (kind == arg::kReference && v.kind() != Value::Kind::Reference &&
               (v.kind() != Value::Kind::Missing || i < spec.minArgs)) {
      if (v.kind() != Value::Kind::Error) v = Value::error(ErrorCode::Value);
      if (!out.error) out.error = v;
    }
    out.args[i] = std::move(v);
  }
}

// Runs the procedure once per element of the spread arguments; the results
// form an array as large as the largest of them.
Value Spread(const FunctionSpec &spec, Call &call, Prepared &p) {
  int32_t rows = 1, columns = 1;
  for (size_t i = 0; i < p.args.size(); ++i) {
    if (!p.spread[i]) continue;
    rows = std::max(rows, p.args[i].asArray().rows);
    columns = std::max(columns, p.args[i].asArray().columns);
  }
  if (!call.evaluator().impl().spend(int64_t(rows) * columns)) return Value::error(ErrorCode::Num);
  Array out;
  out.rows = rows;
  out.columns = columns;
  out.cells.reserve(size_t(rows) * size_t(columns));
  std::vector<Value> args(p.args.size());
  // Ranges taken whole are mostly empty cells, and past a side's size every
  // element is #N/A: where the elements are those of the previous position,
  // a function that drew no random number gives the same value again.
  std::vector<const Value *> inputs(p.args.size(), nullptr), previous;
  std::optional<Value> last;
  bool repeatable = false;
  uint32_t &draws = call.evaluator().impl().runState().draws;
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < columns; ++c) {
      for (size_t i = 0; i < p.args.size(); ++i)
        if (p.spread[i]) inputs[i] = &ElementOf(p.args[i], r, c);
      if (repeatable && SameElements(inputs, previous)) {
        out.cells.push_back(*last);
        continue;
      }
      std::optional<Value> error;
      for (size_t i = 0; i < p.args.size(); ++i) {
        char kind = KindOf(spec, i);
        args[i] = p.spread[i] ? Coerce(kind, *inputs[i], call.date1904()) : p.args[i];
        if (!error && StopsCall(kind, args[i])) error = args[i];
      }
      uint32_t drawn = draws;
      Value v = error ? *error : Finished(spec.procedure(call, args));
      if (v.kind() == Value::Kind::Array)
        v = v.asArray().cells.empty() ? Value::error(ErrorCode::Value) : v.asArray().cells[0];
      repeatable = draws == drawn;
      last = v;
      previous = inputs;
      out.cells.push_back(std::move(v));
    }
  return Value::array(std::move(out));
}

}  // namespace

Value Dispatch(const FunctionSpec &spec, Call &call, std::span<const Value> args) {
  if (spec.flags & kUnsupported) {
    call.note("xllhost does not support " + ToUtf8(spec.name) + " (#NAME?)");
    return Value::error(ErrorCode::Name);
  }
  if (args.size() < spec.minArgs || args.size() > spec.maxArgs)
    return Value::error(ErrorCode::Value);
  Prepared p;
  Prepare(spec, call, args, p);
  // With arrays to spread, each element finds its own first error.
  if (!p.spread.empty()) return Spread(spec, call, p);
  if (p.error) return *p.error;
  return Finished(spec.procedure(call, p.args));
}

// ---- binding the table to an evaluator -------------------------------------

void DefineBuiltins(Evaluator &ev) {
  for (const FunctionSpec *spec : AllFunctions()) ev.impl().bind(*spec);
}

}  // namespace xllhost
