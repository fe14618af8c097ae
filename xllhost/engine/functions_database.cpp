// Database functions: DSUM, DAVERAGE, DCOUNT, DGET, DVAR... aggregate one field of the records
// of a range (its first row the field labels) that meet a criteria range: labels in its first
// row, and below them rows of conditions, all of a row to hold, any row to match.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xllhost/engine/criteria.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

using Args = std::span<const Value>;
using Kind = Value::Kind;
using Numbers = std::vector<double>;

Value Error(ErrorCode e) { return Value::error(e); }

// One condition of a criteria row: the database column it tests, or none when its label
// names no field (then it matches no record).
struct Condition {
  std::optional<int32_t> column;
  Criterion criterion;
};
using ConditionRow = std::vector<Condition>;

// The first database column whose label reads as `label` does: their texts compared without
// regard to case, so the label "true" names a column headed by TRUE
// (DVAR_DVARP_DSTDEV_DSTDEVP.xlsx!B57). nullopt when none does or the label is empty.
std::optional<int32_t> ColumnOfLabel(const Grid &database, const Value &label) {
  ErrorCode error{};
  std::optional<std::u16string> wanted = ToText(label, error);
  if (label.isEmpty() || !wanted) return std::nullopt;
  for (int32_t c = 0; c < database.columns(); ++c) {
    std::optional<std::u16string> header = ToText(database.at(0, c), error);
    if (header && EqualsIgnoreCase(*header, *wanted)) return c;
  }
  return std::nullopt;
}

// The rows of conditions below the criteria's labels. An empty cell sets no condition, so a
// row of empty cells matches every record: then that one row stands for all of them. Only
// stored cells are visited: whole columns as criteria cost what they hold.
std::vector<ConditionRow> ConditionsOf(const Grid &database, const Grid &criteria, bool date1904) {
  std::vector<std::optional<int32_t>> columns;
  for (int32_t c = 0; c < criteria.columns(); ++c)
    columns.push_back(ColumnOfLabel(database, criteria.at(0, c)));
  std::map<int32_t, ConditionRow> rows;
  criteria.forEachValue([&](int32_t r, int32_t c, const Value &v) {
    if (r > 0 && !(v.kind() == Kind::Text && v.asText().empty()))
      rows[r].push_back({columns[size_t(c)], Criterion(v, date1904, Criterion::TextMatch::Prefix)});
    return true;
  });
  if (int64_t(rows.size()) < int64_t(criteria.rows()) - 1) return {ConditionRow{}};
  std::vector<ConditionRow> out;
  for (auto &[r, row] : rows) out.push_back(std::move(row));
  return out;
}

// Whether every condition of `row` holds for the database's row `record`.
bool RowHolds(const Grid &database, int32_t record, const ConditionRow &row) {
  for (const Condition &condition : row) {
    if (!condition.column || !condition.criterion.matches(database.at(record, *condition.column)))
      return false;
  }
  return true;
}

// The field argument: a label (text, compared as labels are), or a 1-based column number
// (truncated); omitted -> nullopt with no error (DCOUNT and DCOUNTA count records then).
// #VALUE! for a field the database lacks or for a range of several cells.
std::optional<int32_t> FieldColumn(Call &call, const Grid &database, const Value &field,
                                   ErrorCode &error) {
  error = ErrorCode::Value;
  if (field.kind() == Kind::Missing) return std::nullopt;
  Value v = call.values(field);
  if (v.kind() == Kind::Array) return std::nullopt;
  if (v.kind() == Kind::Error) {
    error = v.asError();
    return std::nullopt;
  }
  if (v.kind() == Kind::Number) {
    double column = std::trunc(v.asNumber());
    if (column < 1 || column > database.columns()) return std::nullopt;
    return int32_t(column) - 1;
  }
  if (v.kind() == Kind::Text) return ColumnOfLabel(database, v);
  return std::nullopt;
}

// The values of the field in the records that meet the criteria, in record order; a record
// is a row of the database below its labels that holds a value (stored cells only).
struct Selection {
  std::vector<Value> values;  // the field's cells; Empty where the field's cell is empty
  std::optional<int32_t> field;
};

// Reads database, field and criteria and selects. nullopt with `error` set: #VALUE! for a
// database without records, a missing field, or criteria without a row of conditions; an
// error value passed as an argument is that error.
std::optional<Selection> Select(Call &call, Args a, bool fieldOptional, ErrorCode &error) {
  std::optional<Grid> database = Grid::of(call, a[0], error);
  if (!database) return std::nullopt;
  std::optional<Grid> criteria = Grid::of(call, a[2], error);
  if (!criteria) return std::nullopt;
  error = ErrorCode::Value;
  if (database->rows() < 2 || criteria->rows() < 2) return std::nullopt;
  Selection s;
  s.field = FieldColumn(call, *database, a[1], error);
  if (!s.field && !(fieldOptional && a[1].kind() == Kind::Missing)) return std::nullopt;
  std::vector<ConditionRow> conditions = ConditionsOf(*database, *criteria, call.date1904());
  int32_t last = -1;
  database->forEachValue([&](int32_t r, int32_t, const Value &) {
    if (r == 0 || r == last) return true;
    last = r;
    for (const ConditionRow &row : conditions) {
      if (RowHolds(*database, r, row)) {
        s.values.push_back(s.field ? database->at(r, *s.field) : Value::boolean(true));
        break;
      }
    }
    return true;
  });
  return s;
}

// The numbers among the selected values; an error among them is the result's error.
std::optional<ErrorCode> NumbersOf(const Selection &s, Numbers &out) {
  for (const Value &v : s.values) {
    if (v.kind() == Kind::Error) return v.asError();
    if (v.kind() == Kind::Number) out.push_back(v.asNumber());
  }
  return std::nullopt;
}

double Sum(const Numbers &xs) {
  double s = 0;
  for (double x : xs) s += x;
  return s;
}

// The reducers of the numeric D-functions: the selected numbers to the result.
Value Total(const Numbers &xs) { return Value::number(Sum(xs)); }

Value Average(const Numbers &xs) {
  if (xs.empty()) return Error(ErrorCode::Div0);
  return Value::number(Sum(xs) / double(xs.size()));
}

Value Largest(const Numbers &xs) {
  if (xs.empty()) return Value::number(0);
  double m = xs[0];
  for (double x : xs) m = std::max(m, x);
  return Value::number(m);
}

Value Smallest(const Numbers &xs) {
  if (xs.empty()) return Value::number(0);
  double m = xs[0];
  for (double x : xs) m = std::min(m, x);
  return Value::number(m);
}

// DPRODUCT: 0 without numbers, as PRODUCT of nothing.
Value Product(const Numbers &xs) {
  if (xs.empty()) return Value::number(0);
  double p = 1;
  for (double x : xs) p *= x;
  return Value::number(p);
}

// The variance over n - `lost` degrees of freedom; #DIV/0! when none is left.
std::optional<double> Variance(const Numbers &xs, size_t lost) {
  if (xs.size() <= lost) return std::nullopt;
  double mean = Sum(xs) / double(xs.size()), s = 0;
  for (double x : xs) s += (x - mean) * (x - mean);
  return s / double(xs.size() - lost);
}

template <size_t kLost, bool kRoot>
Value Spread(const Numbers &xs) {
  std::optional<double> v = Variance(xs, kLost);
  if (!v) return Error(ErrorCode::Div0);
  return Value::number(kRoot ? std::sqrt(*v) : *v);
}

// DSUM, DAVERAGE, DMAX, DMIN, DPRODUCT, DSTDEV(P), DVAR(P): (database, field, criteria).
template <Value (*kReduce)(const Numbers &)>
Value Reduce(Call &call, Args a) {
  ErrorCode error{};
  std::optional<Selection> s = Select(call, a, false, error);
  if (!s) return Error(error);
  Numbers xs;
  if (std::optional<ErrorCode> e = NumbersOf(*s, xs)) return Error(*e);
  return kReduce(xs);
}

// DCOUNT(database, [field], criteria): the numbers of the field in the matching records, or
// the matching records when the field is omitted.
Value CountNumbers(Call &call, Args a) {
  ErrorCode error{};
  std::optional<Selection> s = Select(call, a, true, error);
  if (!s) return Error(error);
  if (!s->field) return Value::number(double(s->values.size()));
  double n = 0;
  for (const Value &v : s->values) n += v.kind() == Kind::Number;
  return Value::number(n);
}

// DCOUNTA(database, [field], criteria): the non-empty cells of the field in the matching
// records, or the matching records when the field is omitted.
Value CountValues(Call &call, Args a) {
  ErrorCode error{};
  std::optional<Selection> s = Select(call, a, true, error);
  if (!s) return Error(error);
  double n = 0;
  for (const Value &v : s->values) n += !v.isEmpty();
  return Value::number(n);
}

// DGET(database, field, criteria): the field of the one matching record; #VALUE! for none,
// #NUM! for several.
Value GetOne(Call &call, Args a) {
  ErrorCode error{};
  std::optional<Selection> s = Select(call, a, false, error);
  if (!s) return Error(error);
  if (s->values.empty()) return Error(ErrorCode::Value);
  if (s->values.size() > 1) return Error(ErrorCode::Num);
  const Value &v = s->values.front();
  return v.isEmpty() ? Value::number(0) : v;
}

constexpr FunctionSpec kRows[] = {
    {u"DAVERAGE", 3, 3, "V", 0, 42, Reduce<Average>},
    {u"DCOUNT", 3, 3, "V", 0, 40, CountNumbers},
    {u"DCOUNTA", 3, 3, "V", 0, 199, CountValues},
    {u"DGET", 3, 3, "V", 0, 235, GetOne},
    {u"DMAX", 3, 3, "V", 0, 44, Reduce<Largest>},
    {u"DMIN", 3, 3, "V", 0, 43, Reduce<Smallest>},
    {u"DPRODUCT", 3, 3, "V", 0, 189, Reduce<Product>},
    {u"DSTDEV", 3, 3, "V", 0, 45, Reduce<Spread<1, true>>},
    {u"DSTDEVP", 3, 3, "V", 0, 195, Reduce<Spread<0, true>>},
    {u"DSUM", 3, 3, "V", 0, 41, Reduce<Total>},
    {u"DVAR", 3, 3, "V", 0, 47, Reduce<Spread<1, false>>},
    {u"DVARP", 3, 3, "V", 0, 196, Reduce<Spread<0, false>>},
};

}  // namespace

std::span<const FunctionSpec> DatabaseFunctions() { return kRows; }

}  // namespace xllhost
