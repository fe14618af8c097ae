// Logical functions: the rows of the function table and their procedures.
// The branches of IF, IFS, SWITCH, IFERROR and IFNA are lazy (kind Z): only
// the branch taken is calculated, and a reference it gives stays a reference.
#include <optional>
#include <vector>

#include "xllhost/engine/functions.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

using Args = std::span<const Value>;
using Kind = Value::Kind;

constexpr uint16_t kNone = 0;

Value Error(ErrorCode e) { return Value::error(e); }

// A branch's result: an omitted branch (IF(A1,,2)) is 0, an empty cell 0.
Value Branch(Call &call, const Value &lazy) {
  Value v = call.force(lazy);
  if (v.kind() == Kind::Missing || v.kind() == Kind::Empty) return Value::number(0);
  return v;
}

// The value of a condition in a scalar place: a reference's one value.
Value ScalarCondition(Call &call, const Value &v) {
  Value c = call.force(v);
  return c.kind() == Kind::Reference ? call.single(c) : c;
}

// IF(condition, [then], [else]) for a scalar condition; an omitted else is FALSE.
Value IfScalar(Call &call, const Value &condition, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<bool> t = ToLogical(condition, error);
  if (!t) return Error(error);
  if (*t) return Branch(call, a[1]);
  return a.size() > 2 ? Branch(call, a[2]) : Value::boolean(false);
}

// One element of IF over an array condition: the element of the branch its
// condition chooses (an empty one 0).
Value PickBranch(Call &, Args a) {
  const Value &v = a[0].asBool() ? a[1] : a[2];
  return v.isEmpty() ? Value::number(0) : v;
}

// The dispatcher spreads this over the condition and the branches, as Excel
// spreads IF's arguments over the largest of them.
constexpr FunctionSpec kIfElement = {u"IF", 3, 3, "LS", kNone, -1, PickBranch};

// A branch's values for spreading: FALSE when the branch is omitted.
Value BranchValues(Call &call, Args a, size_t i) {
  return i < a.size() ? call.values(Branch(call, a[i])) : Value::boolean(false);
}

// IF over an array condition: both branches are calculated, and each element
// of the result takes the element of the branch its condition chooses.
Value IfArray(Call &call, const Value &condition, Args a) {
  Value spread[] = {condition, BranchValues(call, a, 1), BranchValues(call, a, 2)};
  return Dispatch(kIfElement, call, spread);
}

// IF(condition, [then], [else]): a range as condition is intersected with the
// calling cell, or spread element by element in an array formula, as an
// array condition always is.
Value If(Call &call, Args a) {
  Value condition = a[0];
  if (condition.kind() == Kind::Reference)
    condition = call.arrayFormula() ? call.values(condition) : call.single(condition);
  if (condition.kind() == Kind::Array) return IfArray(call, condition, a);
  return IfScalar(call, condition, a);
}

// IFS(condition1, value1, ...): the value of the first true condition; #N/A
// when none is true; an error in a condition before it is the result.
Value Ifs(Call &call, Args a) {
  if (a.size() % 2 != 0) return Error(ErrorCode::NA);
  for (size_t i = 0; i < a.size(); i += 2) {
    ErrorCode error = ErrorCode::Value;
    std::optional<bool> t = ToLogical(ScalarCondition(call, a[i]), error);
    if (!t) return Error(error);
    if (*t) return Branch(call, a[i + 1]);
  }
  return Error(ErrorCode::NA);
}

// SWITCH's match: the same type and equal (texts in any case); an empty
// value matches 0, "" or FALSE as a comparison does.
bool SwitchMatches(const Value &x, const Value &candidate) {
  if (candidate.kind() == Kind::Error) return false;
  bool comparable = x.kind() == candidate.kind() || x.isEmpty() || candidate.isEmpty();
  return comparable && CompareScalars(x, candidate) == 0;
}

// SWITCH(expression, value1, result1, ..., [default]): the result of the
// first value equal to the expression, else the default, else #N/A.
Value Switch(Call &call, Args a) {
  const Value &x = a[0];
  if (x.kind() == Kind::Error) return x;
  size_t pairs = (a.size() - 1) / 2;
  for (size_t k = 0; k < pairs; ++k) {
    Value candidate = ScalarCondition(call, a[1 + 2 * k]);
    if (candidate.kind() == Kind::Error) return candidate;
    if (SwitchMatches(x, candidate)) return Branch(call, a[2 + 2 * k]);
  }
  if (a.size() % 2 == 0) return Branch(call, a.back());
  return Error(ErrorCode::NA);
}

// IFERROR(value, fallback) and IFNA(value, fallback): the fallback when the
// value is an error (IFNA: #N/A only), else the value (an empty cell as 0).
template <bool OnlyNA>
Value IfError(Call &call, Args a) {
  const Value &v = a[0];
  bool caught = v.kind() == Kind::Error && (!OnlyNA || v.asError() == ErrorCode::NA);
  if (caught) return Branch(call, a[1]);
  if (v.isEmpty() || v.kind() == Kind::Missing) return Value::number(0);
  return v;
}

// The logical values inside one area or array: logicals and numbers; texts
// and empty cells are skipped. Returns the first error met.
std::optional<ErrorCode> AddInnerLogicals(Call &call, const Value &part, std::vector<bool> &out) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Grid> g = Grid::of(call, part, error);
  if (!g) return error;
  std::optional<ErrorCode> found;
  g->forEachValue([&](int32_t, int32_t, const Value &v) {
    if (v.kind() == Kind::Error) found = v.asError();
    if (v.kind() == Kind::Bool) out.push_back(v.asBool());
    if (v.kind() == Kind::Number) out.push_back(v.asNumber() != 0);
    return !found;
  });
  return found;
}

// The logical values of AND, OR and XOR: direct arguments as logicals (texts
// other than TRUE/FALSE are #VALUE!, omitted ones FALSE); inside references
// and arrays logicals and numbers count, texts and empty cells are skipped.
// #VALUE! when no value counts at all; the first error met is the result.
std::optional<ErrorCode> CollectLogicals(Call &call, Args a, std::vector<bool> &out) {
  for (const Value &arg : a) {
    if (arg.kind() == Kind::Missing) {
      out.push_back(false);
      continue;
    }
    if (arg.kind() != Kind::Reference && arg.kind() != Kind::Array) {
      ErrorCode error = ErrorCode::Value;
      std::optional<bool> b = ToLogical(arg, error);
      if (!b) return error;
      out.push_back(*b);
      continue;
    }
    if (arg.kind() == Kind::Array) {
      if (std::optional<ErrorCode> e = AddInnerLogicals(call, arg, out)) return e;
      continue;
    }
    const Reference &r = arg.asReference();
    for (const Area &area : r.areas)
      if (std::optional<ErrorCode> e =
              AddInnerLogicals(call, Value::reference(Reference{r.sheetId, {area}}), out))
        return e;
  }
  if (out.empty()) return ErrorCode::Value;
  return std::nullopt;
}

enum class Connective { And, Or, Xor };

// AND, OR and XOR: whether all, any, or an odd number of the logical values
// are TRUE.
template <Connective C>
Value Logical(Call &call, Args a) {
  std::vector<bool> xs;
  if (std::optional<ErrorCode> e = CollectLogicals(call, a, xs)) return Error(*e);
  size_t trues = 0;
  for (bool x : xs) trues += x;
  switch (C) {
    case Connective::And:
      return Value::boolean(trues == xs.size());
    case Connective::Or:
      return Value::boolean(trues > 0);
    default:
      return Value::boolean(trues % 2 == 1);
  }
}

// NOT, TRUE() and FALSE().
Value Not(Call &, Args a) { return Value::boolean(!a[0].asBool()); }
Value True(Call &, Args) { return Value::boolean(true); }
Value False(Call &, Args) { return Value::boolean(false); }

constexpr FunctionSpec kLogicalRows[] = {
    {u"AND", 1, kVariadic, "V", kNone, 36, Logical<Connective::And>},
    {u"FALSE", 0, 0, "S", kNone, 35, False},
    {u"IF", 2, 3, "VZ", kReturnsArray | kReturnsReference, 1, If},
    {u"IFERROR", 2, 2, "SZ", kReturnsReference, 480, IfError<false>},
    {u"IFNA", 2, 2, "SZ", kPrefixed | kReturnsReference, -1, IfError<true>},
    {u"IFS", 2, 254, "LZ", kPrefixed | kReturnsReference, -1, Ifs},
    {u"NOT", 1, 1, "L", kNone, 38, Not},
    {u"OR", 1, kVariadic, "V", kNone, 37, Logical<Connective::Or>},
    {u"SWITCH", 3, 254, "SZ", kPrefixed | kReturnsReference, -1, Switch},
    {u"TRUE", 0, 0, "S", kNone, 34, True},
    {u"XOR", 1, kVariadic, "V", kPrefixed, -1, Logical<Connective::Xor>},
};

}  // namespace

std::span<const FunctionSpec> LogicalFunctions() { return kLogicalRows; }

}  // namespace xllhost
