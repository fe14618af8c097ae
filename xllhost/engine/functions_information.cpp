// Information functions: the rows of the function table and their
// procedures. Most take one value of any type (kind S: errors come in as
// values) and tell what it is.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

using Args = std::span<const Value>;
using Kind = Value::Kind;

constexpr uint16_t kNone = 0;

Value Error(ErrorCode e) { return Value::error(e); }

bool IsError(const Value &v) { return v.kind() == Kind::Error; }

// The IS functions that test one value's type.
template <bool (*Test)(const Value &)>
Value Is(Call &, Args a) {
  return Value::boolean(Test(a[0]));
}

bool Blank(const Value &v) { return v.isEmpty(); }
bool ErrorButNA(const Value &v) { return IsError(v) && v.asError() != ErrorCode::NA; }
bool NotAvailable(const Value &v) { return IsError(v) && v.asError() == ErrorCode::NA; }
bool Logical(const Value &v) { return v.kind() == Kind::Bool; }
bool Number(const Value &v) { return v.kind() == Kind::Number; }
bool Text(const Value &v) { return v.kind() == Kind::Text; }
bool NonText(const Value &v) { return v.kind() != Kind::Text; }

// ISEVEN and ISODD: of a ToolPak number truncated.
template <bool Even>
Value Parity(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<double> n = ToolPakNumber(a[0], error, call.date1904());
  if (!n) return Error(error);
  bool even = std::fmod(std::fabs(std::trunc(*n)), 2) == 0;
  return Value::boolean(even == Even);
}

// ISREF: whether the argument is a reference (of any number of areas).
Value IsRef(Call &, Args a) { return Value::boolean(a[0].kind() == Kind::Reference); }

// ISFORMULA: whether the reference's first cell holds a formula.
Value IsFormula(Call &call, Args a) {
  const Reference &r = a[0].asReference();
  if (r.areas.empty()) return Error(ErrorCode::Ref);
  const Area &first = r.areas[0];
  return Value::boolean(call.hasFormula(CellAddress{r.sheetId, first.firstRow, first.firstColumn}));
}

// N: a number as it is, TRUE 1, FALSE, texts and empty cells 0; errors stay.
Value N(Call &, Args a) {
  const Value &v = a[0];
  switch (v.kind()) {
    case Kind::Number:
    case Kind::Error:
      return v;
    case Kind::Bool:
      return Value::number(v.asBool() ? 1 : 0);
    default:
      return Value::number(0);
  }
}

// TYPE's codes.
constexpr double kTypeNumber = 1, kTypeText = 2, kTypeLogical = 4, kTypeError = 16, kTypeArray = 64;

// TYPE: 1 number (and empty), 2 text, 4 logical, 16 error, 64 array. A range
// is intersected with the calling cell, except in an array formula, where a
// range of several cells is an array.
Value Type(Call &call, Args a) {
  Value v = a[0];
  if (v.kind() == Kind::Reference) v = call.arrayFormula() ? call.values(v) : call.single(v);
  switch (v.kind()) {
    case Kind::Text:
      return Value::number(kTypeText);
    case Kind::Bool:
      return Value::number(kTypeLogical);
    case Kind::Error:
      return Value::number(kTypeError);
    case Kind::Array:
      return Value::number(kTypeArray);
    default:
      return Value::number(kTypeNumber);
  }
}

// ERROR.TYPE: the number of an error value (#NULL! 1 ... #CALC! 14); #N/A
// for anything else.
Value ErrorType(Call &, Args a) {
  if (!IsError(a[0])) return Error(ErrorCode::NA);
  return Value::number(ErrorTypeNumber(a[0].asError()));
}

Value NA(Call &, Args) { return Error(ErrorCode::NA); }

// The 1-based position of a sheet in the book's order.
Value SheetNumber(const Workbook &book, uint32_t sheetId) {
  const std::vector<uint32_t> &order = book.sheets();
  auto it = std::find(order.begin(), order.end(), sheetId);
  if (it == order.end()) return Error(ErrorCode::Ref);
  return Value::number(double(it - order.begin() + 1));
}

// SHEET([value]): the number of the calling sheet, of a reference's sheet,
// or of the sheet a text names; #N/A for any other value.
Value Sheet(Call &call, Args a) {
  const Workbook &book = call.evaluator().workbook();
  if (a.empty() || a[0].kind() == Kind::Missing) return SheetNumber(book, call.cell().sheetId);
  const Value &v = a[0];
  if (v.kind() == Kind::Reference) return SheetNumber(book, v.asReference().sheetId);
  if (IsError(v)) return v;
  if (v.kind() == Kind::Text)
    if (std::optional<uint32_t> id = book.findSheet(v.asText())) return SheetNumber(book, *id);
  return Error(ErrorCode::NA);
}

// SHEETS([reference]): the sheets in the book, or in the reference (one:
// a reference here spans a single sheet).
Value Sheets(Call &call, Args a) {
  if (a.empty() || a[0].kind() == Kind::Missing)
    return Value::number(double(call.evaluator().workbook().sheets().size()));
  if (IsError(a[0])) return a[0];
  if (a[0].kind() != Kind::Reference) return Error(ErrorCode::NA);
  return Value::number(1);
}

// CELL(info_type, [reference]): what Excel tells of a reference's first
// cell (the calling cell without one) that needs no screen: its address,
// column, row, contents, type ("b" blank, "l" text, "v" anything else) and
// filename ("[Book]Sheet"; the folder is not known). Other types #VALUE!.
Value CellInfo(Call &call, Args a) {
  const Workbook &book = call.evaluator().workbook();
  CellAddress at = call.cell();
  if (a.size() > 1 && a[1].kind() == Kind::Reference) {
    const Reference &r = a[1].asReference();
    if (r.areas.empty()) return Error(ErrorCode::Ref);
    at = CellAddress{r.sheetId, r.areas[0].firstRow, r.areas[0].firstColumn};
  } else if (a.size() > 1 && a[1].kind() != Kind::Missing) {
    return Error(IsError(a[1]) ? a[1].asError() : ErrorCode::Value);
  }
  const std::u16string &type = a[0].asText();
  std::u16string sheetPart = book.qualifiedSheetName(at.sheetId);
  if (EqualsIgnoreCase(type, u"address")) {
    std::string name = CellName(at.row, at.column);
    size_t digits = name.find_first_of("0123456789");
    std::string absolute = "$";
    absolute.append(name, 0, digits).append("$").append(name, digits);
    std::u16string cell = FromUtf8(absolute);
    return Value::text(at.sheetId == call.cell().sheetId ? cell : sheetPart + u"!" + cell);
  }
  if (EqualsIgnoreCase(type, u"col")) return Value::number(at.column + 1);
  if (EqualsIgnoreCase(type, u"row")) return Value::number(at.row + 1);
  if (EqualsIgnoreCase(type, u"filename")) return Value::text(sheetPart);
  Value v = call.evaluator().cellValue(at);
  if (EqualsIgnoreCase(type, u"contents")) return v.isEmpty() ? Value::number(0) : v;
  if (EqualsIgnoreCase(type, u"type"))
    return Value::text(v.isEmpty() ? u"b" : v.kind() == Kind::Text ? u"l" : u"v");
  return Error(ErrorCode::Value);
}

// INFO(type_text): the environment as a Windows Excel reports it, for the
// types that make sense without a screen. Other types #VALUE!.
Value Info(Call &call, Args a) {
  const std::u16string &type = a[0].asText();
  if (EqualsIgnoreCase(type, u"numfile"))
    return Value::number(double(call.evaluator().workbook().sheets().size()));
  if (EqualsIgnoreCase(type, u"recalc")) return Value::text(u"Automatic");
  if (EqualsIgnoreCase(type, u"release")) return Value::text(u"16.0");
  if (EqualsIgnoreCase(type, u"system")) return Value::text(u"pcdos");
  if (EqualsIgnoreCase(type, u"osversion")) return Value::text(u"Windows (64-bit) NT 10.00");
  if (EqualsIgnoreCase(type, u"origin")) return Value::text(u"$A:$A$1");
  if (EqualsIgnoreCase(type, u"directory")) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::current_path(ec);
    if (ec) return Error(ErrorCode::NA);
    std::u16string out = dir.u16string();
    if (out.empty() || (out.back() != u'/' && out.back() != u'\\'))
      out += char16_t(std::filesystem::path::preferred_separator);
    return Value::text(out);
  }
  return Error(ErrorCode::Value);
}

constexpr FunctionSpec kInformationRows[] = {
    {u"CELL", 1, 2, "TV", kVolatile | kNotThreadSafe | kAddressOnly, 125, CellInfo},
    {u"ERROR.TYPE", 1, 1, "S", kNotThreadSafe, 261, ErrorType},
    {u"ISBLANK", 1, 1, "S", kNone, 129, Is<Blank>},
    {u"ISERR", 1, 1, "S", kNone, 126, Is<ErrorButNA>},
    {u"ISERROR", 1, 1, "S", kNone, 3, Is<IsError>},
    {u"ISEVEN", 1, 1, "S", kNone, 420, Parity<true>},
    {u"ISFORMULA", 1, 1, "R", kPrefixed, -1, IsFormula},
    {u"ISLOGICAL", 1, 1, "S", kNone, 198, Is<Logical>},
    {u"ISNA", 1, 1, "S", kNone, 2, Is<NotAvailable>},
    {u"ISNONTEXT", 1, 1, "S", kNone, 190, Is<NonText>},
    {u"ISNUMBER", 1, 1, "S", kNone, 128, Is<Number>},
    {u"ISODD", 1, 1, "S", kNone, 421, Parity<false>},
    {u"ISREF", 1, 1, "V", kNone, 105, IsRef},
    {u"INFO", 1, 1, "T", kVolatile | kNotThreadSafe, 244, Info},
    {u"ISTEXT", 1, 1, "S", kNone, 127, Is<Text>},
    {u"SHEET", 0, 1, "V", kPrefixed | kAddressOnly, -1, Sheet},
    {u"SHEETS", 0, 1, "V", kPrefixed | kAddressOnly, -1, Sheets},
    {u"N", 1, 1, "S", kNone, 131, N},
    {u"NA", 0, 0, "S", kNone, 10, NA},
    {u"TYPE", 1, 1, "V", kNone, 86, Type},
};

}  // namespace

std::span<const FunctionSpec> InformationFunctions() { return kInformationRows; }

}  // namespace xllhost
