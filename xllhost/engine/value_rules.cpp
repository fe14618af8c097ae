// Excel's value rules: coercions between numbers, texts and logicals (texts
// in en-US number, percentage and currency forms), implicit intersection,
// the order of scalars across types, and the names of the error values.
// Every layer that needs one of these rules calls it from here.
#include "xllhost/engine/value_rules.h"

#include <algorithm>
#include <cmath>

#include "xllhost/engine/dates.h"
#include "xllhost/engine/text_form.h"

namespace xllhost {

namespace {

// Each error value's name and its ERROR.TYPE number.
struct ErrorNames {
  ErrorCode code;
  const char *name;
  const char16_t *text;
  int type;
};
constexpr ErrorNames kErrorNames[] = {
    {ErrorCode::Null, "#NULL!", u"#NULL!", 1},
    {ErrorCode::Div0, "#DIV/0!", u"#DIV/0!", 2},
    {ErrorCode::Value, "#VALUE!", u"#VALUE!", 3},
    {ErrorCode::Ref, "#REF!", u"#REF!", 4},
    {ErrorCode::Name, "#NAME?", u"#NAME?", 5},
    {ErrorCode::Num, "#NUM!", u"#NUM!", 6},
    {ErrorCode::NA, "#N/A", u"#N/A", 7},
    {ErrorCode::GettingData, "#GETTING_DATA", u"#GETTING_DATA", 8},
    {ErrorCode::Spill, "#SPILL!", u"#SPILL!", 9},
    {ErrorCode::Connect, "#CONNECT!", u"#CONNECT!", 10},
    {ErrorCode::Blocked, "#BLOCKED!", u"#BLOCKED!", 11},
    {ErrorCode::Unknown, "#UNKNOWN!", u"#UNKNOWN!", 12},
    {ErrorCode::Field, "#FIELD!", u"#FIELD!", 13},
    {ErrorCode::Calc, "#CALC!", u"#CALC!", 14}};
// Every error value's name opens with it: texts without it are no error's name.
constexpr char16_t kErrorMark = u'#';
static_assert([] {
  for (const ErrorNames &n : kErrorNames)
    if (n.text[0] != kErrorMark) return false;
  return true;
}());

const ErrorNames &NamesOf(ErrorCode e) {
  for (const ErrorNames &n : kErrorNames)
    if (n.code == e) return n;
  return kErrorNames[2];  // #VALUE!, for codes no error value has
}

// The currency signs Excel reads around a number: the en-US dollar before
// it, the euro before or after it (books saved where it is the currency,
// "23€", read so by Excel).
constexpr char16_t kDollar = u'$', kEuro = u'\u20AC';

// The forms beyond plain decimals that arithmetic reads from a text: a
// currency sign ("$1,234.50", "-$3", "23€"), thousands separators between
// groups of three digits, and a negative number in parentheses ("(12)").
// Returns the plain text to read, or nullopt.
std::optional<std::u16string> PlainNumberText(std::u16string_view t) {
  size_t b = 0, e = t.size();
  while (b < e && t[b] == u' ') ++b;
  while (e > b && t[e - 1] == u' ') --e;
  t = t.substr(b, e - b);
  bool trailingEuro = !t.empty() && t.back() == kEuro;
  if (trailingEuro) t.remove_suffix(1);
  std::u16string out;
  bool parenthesized = t.size() >= 2 && t.front() == u'(' && t.back() == u')';
  if (parenthesized) {
    t = t.substr(1, t.size() - 2);
    out += u'-';
  }
  size_t i = 0;
  if (!parenthesized && i < t.size() && (t[i] == u'+' || t[i] == u'-')) out += t[i++];
  if (!trailingEuro && i < t.size() && (t[i] == kDollar || t[i] == kEuro)) ++i;
  if (!parenthesized && out.empty() && i < t.size() && (t[i] == u'+' || t[i] == u'-'))
    out += t[i++];
  // Digits before the decimal point, grouped by commas in threes.
  size_t groupDigits = 0;
  bool grouped = false;
  for (; i < t.size() && t[i] != u'.' && t[i] != u'e' && t[i] != u'E' && t[i] != u'%'; ++i) {
    if (t[i] == u',') {
      if (groupDigits == 0 || (grouped && groupDigits != 3)) return std::nullopt;
      grouped = true;
      groupDigits = 0;
      continue;
    }
    if (t[i] < u'0' || t[i] > u'9') return std::nullopt;
    out += t[i];
    if (grouped || groupDigits < 3) ++groupDigits;
  }
  if (grouped && groupDigits != 3) return std::nullopt;
  out.append(t.substr(i));
  return out;
}

}  // namespace

const char *ErrorName(ErrorCode e) { return NamesOf(e).name; }
const char16_t *ErrorText(ErrorCode e) { return NamesOf(e).text; }
int ErrorTypeNumber(ErrorCode e) { return NamesOf(e).type; }

std::optional<ErrorCode> ErrorOfTypeNumber(int type) {
  for (const ErrorNames &n : kErrorNames)
    if (n.type == type) return n.code;
  return std::nullopt;
}

ErrorCode CApiError(ErrorCode e) {
  return int32_t(e) <= int32_t(ErrorCode::GettingData) ? e : ErrorCode::Value;
}

std::optional<ErrorCode> ErrorLiteralAt(std::u16string_view text, size_t &length) {
  std::optional<ErrorCode> found;
  length = 0;
  for (const ErrorNames &n : kErrorNames) {
    std::u16string_view name = n.text;
    if (name.size() > length && text.size() >= name.size() &&
        EqualsIgnoreCase(text.substr(0, name.size()), name)) {
      found = n.code;
      length = name.size();
    }
  }
  return found;
}

std::optional<ErrorCode> ErrorFromText(std::u16string_view name) {
  if (name.empty() || name[0] != kErrorMark) return std::nullopt;
  for (const ErrorNames &n : kErrorNames)
    if (EqualsIgnoreCase(name, n.text)) return n.code;
  return std::nullopt;
}

std::optional<double> ToNumber(const Value &v, ErrorCode &error, bool date1904) {
  switch (v.kind()) {
    case Value::Kind::Number:
      return v.asNumber();
    case Value::Kind::Bool:
      return v.asBool() ? 1.0 : 0.0;
    case Value::Kind::Empty:
    case Value::Kind::Missing:
      return 0.0;
    case Value::Kind::Text: {
      if (std::optional<double> d = TextToNumber(v.asText())) return d;
      if (std::optional<std::u16string> plain = PlainNumberText(v.asText()))
        if (std::optional<double> d = TextToNumber(*plain)) return d;
      if (std::optional<double> d = ParseDateTimeText(v.asText(), date1904)) return d;
      error = ErrorCode::Value;
      return std::nullopt;
    }
    case Value::Kind::Error:
      error = v.asError();
      return std::nullopt;
    default:
      error = ErrorCode::Value;
      return std::nullopt;
  }
}

std::optional<std::u16string> ToText(const Value &v, ErrorCode &error) {
  switch (v.kind()) {
    case Value::Kind::Error:
      error = v.asError();
      return std::nullopt;
    case Value::Kind::Array:
    case Value::Kind::Reference:
    case Value::Kind::Lazy:
      error = ErrorCode::Value;
      return std::nullopt;
    default:
      return ScalarToText(v);
  }
}

std::optional<bool> ToLogical(const Value &v, ErrorCode &error) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return v.asBool();
    case Value::Kind::Number:
      return v.asNumber() != 0;
    case Value::Kind::Empty:
    case Value::Kind::Missing:
      return false;
    case Value::Kind::Text:
      if (EqualsIgnoreCase(v.asText(), u"TRUE")) return true;
      if (EqualsIgnoreCase(v.asText(), u"FALSE")) return false;
      error = ErrorCode::Value;
      return std::nullopt;
    case Value::Kind::Error:
      error = v.asError();
      return std::nullopt;
    default:
      error = ErrorCode::Value;
      return std::nullopt;
  }
}

double ToInteger(double n, IntegerRule rule) {
  return rule == IntegerRule::Truncate ? std::trunc(n) : std::round(n);
}

// Excel intersects by row and column numbers alone: a formula on one sheet
// reading a column of another takes that column's cell in its own row.
std::optional<CellAddress> ImplicitIntersection(uint32_t sheetId, const Area &area,
                                                const CellAddress &at) {
  CellAddress cell{sheetId, area.firstRow, area.firstColumn};
  if (area.rows() == 1 && area.columns() == 1) return cell;
  bool inRows = at.row >= area.firstRow && at.row <= area.lastRow;
  bool inColumns = at.column >= area.firstColumn && at.column <= area.lastColumn;
  if (area.columns() == 1 && inRows) {
    cell.row = at.row;
    return cell;
  }
  if (area.rows() == 1 && inColumns) {
    cell.column = at.column;
    return cell;
  }
  return std::nullopt;
}

bool NumbersEqual(double a, double b) {
  double scale = std::max(std::fabs(a), std::fabs(b));
  return a == b || std::fabs(a - b) <= scale * 1e-15;
}

namespace {

// Excel orders numbers < texts < logical values.
int TypeRank(Value::Kind k) {
  switch (k) {
    case Value::Kind::Text:
      return 1;
    case Value::Kind::Bool:
      return 2;
    default:
      return 0;
  }
}

bool IsBlank(const Value &v) {
  return v.kind() == Value::Kind::Empty || v.kind() == Value::Kind::Missing;
}

// The value an empty side stands for next to `other`: 0, "" or FALSE.
Value BlankLike(const Value &other) {
  switch (other.kind()) {
    case Value::Kind::Text:
      return Value::text(u"");
    case Value::Kind::Bool:
      return Value::boolean(false);
    default:
      return Value::number(0);
  }
}

}  // namespace

int CompareScalars(const Value &a, const Value &b) {
  if (IsBlank(a) && IsBlank(b)) return 0;
  if (IsBlank(a)) return CompareScalars(BlankLike(b), b);
  if (IsBlank(b)) return CompareScalars(a, BlankLike(a));
  int ra = TypeRank(a.kind()), rb = TypeRank(b.kind());
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.kind()) {
    case Value::Kind::Number: {
      double p = a.asNumber(), q = b.asNumber();
      return NumbersEqual(p, q) ? 0 : (p < q ? -1 : 1);
    }
    case Value::Kind::Text:
      return CompareIgnoreCase(a.asText(), b.asText());
    case Value::Kind::Bool:
      return int(a.asBool()) - int(b.asBool());
    default:
      return 0;
  }
}

Value NumberResult(double r) {
  if (!std::isfinite(r)) return Value::error(ErrorCode::Num);
  return Value::number(r == 0 ? 0.0 : r);
}

Value PowerOf(double base, double exponent) {
  if (base == 0 && exponent == 0) return Value::error(ErrorCode::Num);
  if (base == 0 && exponent < 0) return Value::error(ErrorCode::Div0);
  return NumberResult(std::pow(base, exponent));
}

}  // namespace xllhost
