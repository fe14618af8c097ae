// The evaluation requests: Excel's worksheet functions called by their
// numbers through the engine's dispatcher, xlfEvaluate of hidden names,
// workbook names, references and formulas, and xlUDF calls of registered
// functions. Every read of cells follows the uncalculated-cell rule.
#include <vector>

#include "xllhost/bridge/function_numbers.h"
#include "xllhost/bridge/registry.h"
#include "xllhost/bridge/type_text.h"
#include "xllhost/bridge/uncalced.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"

namespace xllhost {

namespace {

constexpr int kUdfNumber = 255;       // xlUDF
constexpr int kEvaluateNumber = 257;  // xlfEvaluate
// xlUDF carries the function, then up to 254 arguments of it.
constexpr int kMaxUdfRequestArguments = 255;

// The cell a call by number or an evaluated formula runs as if in: the
// calling cell, else the active sheet's first cell.
CellAddress WhereCalled(const RequestContext &ctx) {
  // The active sheet is asked only when there is no calling cell: most
  // requests come from one.
  std::optional<CellAddress> cell = CallingCellOf(ctx.frame, ctx.ev);
  return cell ? *cell : CellAddress{ctx.book.activeSheet(), 0, 0};
}

// Makes `v` a result as a request hands it back: a reference reduced to
// its values (one cell's value, one area's array, several areas #VALUE!),
// an omitted value empty, what no record holds (a LAMBDA) #VALUE!. In
// place: most results (numbers) stay as they are, without a move.
void ReduceResult(Evaluator &ev, Value &v) {
  if (v.kind() == Value::Kind::Reference) v = ev.dereference(v);
  switch (v.kind()) {
    case Value::Kind::Missing:
      v = Value();
      break;
    case Value::Kind::Lazy:
    case Value::Kind::Lambda:
    case Value::Kind::Reference:
      v = Value::error(ErrorCode::Value);
      break;
    default:
      break;
  }
}

// ReduceResult of `v`, returned.
Value ResultValue(Evaluator &ev, Value v) {
  ReduceResult(ev, v);
  return v;
}

// ---- functions by number ----

// Runs a row of the engine's table as a formula in the calling cell calls
// it. Omitted arguments after the required ones count as not given (INDEX
// with an omitted column), required ones stay, as empty places between
// commas (ROUND(x,) rounds to 0 digits).
Value CallBuiltin(const RequestContext &ctx, const FunctionSpec &builtin,
                  std::span<const Value> args) {
  size_t given = args.size();
  while (given > builtin.minArgs && args[given - 1].kind() == Value::Kind::Missing) given--;
  Call call(ctx.ev, WhereCalled(ctx), false);
  return Dispatch(builtin, call, args.first(given));
}

// ---- xlfEvaluate ----

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string_view Trimmed(std::u16string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A name alone: what xlfEvaluate looks up in the calling XLL's hidden
// names (TRUE and FALSE are values, B3 and R1C1 references).
bool IsBareName(std::u16string_view s) {
  return IsValidFunctionName(s) && !EqualsIgnoreCase(s, u"TRUE") && !EqualsIgnoreCase(s, u"FALSE");
}

// A character of a sheet name written without quotes.
bool IsSheetNameChar(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
         c == u'_' || c == u'.' || c > 0x7F;
}

// The position just past the quoted part that opens at `open` (a text in
// double quotes or a sheet name in single quotes, the quote doubled
// inside); the text's end when it is not closed.
size_t PastQuoted(std::u16string_view s, size_t open) {
  char16_t quote = s[open];
  for (size_t k = open + 1; k < s.size(); k++) {
    if (s[k] != quote) continue;
    if (k + 1 < s.size() && s[k + 1] == quote) {
      k++;
      continue;
    }
    return k + 1;
  }
  return s.size();
}

// The name without its extension ("Book1.xlsx" -> "Book1").
std::u16string_view Stem(std::u16string_view name) {
  size_t dot = name.rfind(u'.');
  return dot == name.npos ? name : name.substr(0, dot);
}

// Whether `[name]` names the open book, with or without its extension.
bool IsOpenBook(const Workbook &book, std::u16string_view name) {
  return EqualsIgnoreCase(name, book.name()) || EqualsIgnoreCase(Stem(name), Stem(book.name()));
}

// The length of a "[Book]" prefix of a sheet name at `at` ("[Book1]Sheet1!"),
// 0 when there is none.
size_t BookPrefix(std::u16string_view s, size_t at) {
  if (at >= s.size() || s[at] != u'[') return 0;
  size_t close = s.find(u']', at);
  if (close == s.npos || s.find(u'[', at + 1) < close) return 0;
  size_t end = close + 1;
  while (end < s.size() && IsSheetNameChar(s[end])) end++;
  return end > close + 1 && end < s.size() && s[end] == u'!' ? close + 1 - at : 0;
}

// The sheet name as a formula writes it before '!', always quoted.
std::u16string QuotedSheet(std::u16string_view name) {
  std::u16string out = u"'";
  for (char16_t c : name) {
    if (c == u'\'') out += c;
    out += c;
  }
  return out + u"'";
}

// An xlfEvaluate text as the engine reads formulas: a '!' with no sheet
// before it names the active sheet, and a "[Book]" before a sheet name
// must name the open book, which it is dropped for. nullopt: another book,
// which xllhost never has open.
std::optional<std::u16string> EngineFormula(const RequestContext &ctx, std::u16string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char16_t c = s[i];
    bool afterName = !out.empty() && (IsSheetNameChar(out.back()) || out.back() == u'\'');
    if (c == u'"') {
      size_t end = PastQuoted(s, i);
      out.append(s.substr(i, end - i));
      i = end;
    } else if (c == u'\'') {
      size_t end = PastQuoted(s, i);
      std::u16string_view quoted = s.substr(i, end - i);  // 'Sheet 1' or '[Book]Sheet 1'
      size_t close = quoted.size() > 1 && quoted[1] == u'[' ? quoted.find(u']') : quoted.npos;
      if (close != quoted.npos) {
        if (!IsOpenBook(ctx.book, quoted.substr(2, close - 2))) return std::nullopt;
        out += u'\'';
        quoted.remove_prefix(close + 1);
      }
      out.append(quoted);
      i = end;
    } else if (size_t book = afterName ? 0 : BookPrefix(s, i); book > 0) {
      if (!IsOpenBook(ctx.book, s.substr(i + 1, book - 2))) return std::nullopt;
      i += book;
    } else if (c == u'!' && !afterName) {
      out += QuotedSheet(ctx.book.sheetName(ctx.book.activeSheet()));
      out += u'!';
      i++;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

// The value of an xlfEvaluate text (a leading '=' optional): a hidden name
// of the calling XLL alone, a workbook name seen from the active sheet
// ("!Name"), or a formula; #VALUE! when it is none of them.
Value EvaluateText(const RequestContext &ctx, std::u16string_view text) {
  std::u16string_view s = Trimmed(text);
  if (!s.empty() && s.front() == u'=') s = Trimmed(s.substr(1));
  if (s.empty()) return Value::error(ErrorCode::Value);
  if (IsBareName(s)) {
    std::optional<size_t> addin = ctx.callingAddin();
    std::optional<Value> named = addin ? FindHiddenName(ctx.host, *addin, s) : std::nullopt;
    return named ? ResultValue(ctx.ev, std::move(*named)) : Value::error(ErrorCode::Name);
  }
  std::optional<Value> v;
  if (s.front() == u'!' && IsBareName(s.substr(1))) {
    v = ctx.ev.evaluateText(s.substr(1), CellAddress{ctx.book.activeSheet(), 0, 0});
  } else if (std::optional<std::u16string> formula = EngineFormula(ctx, s)) {
    v = ctx.ev.evaluateText(*formula, WhereCalled(ctx));
  }
  return v ? ResultValue(ctx.ev, std::move(*v)) : Value::error(ErrorCode::Value);
}

Answer Evaluate(RequestContext &ctx, std::span<const Value> args) {
  PendingReads reads(ctx);
  std::optional<std::u16string> text = TextOf(ScalarOf(ctx.ev, args[0]));
  if (!text) return reads.answer(Answer::of(Value::error(ErrorCode::Value)));
  return reads.answer(Answer::of(EvaluateText(ctx, *text)));
}

// ---- xlUDF ----

// The registration that xlUDF's first argument names: a register id, or a
// function text; a reference names the function its cell holds (xllhost
// has no macro sheets whose cells define functions). An unknown id gives
// #VALUE! (as CALL of it), an unknown name #NAME? (as a formula), in
// `unknown`.
std::optional<size_t> Callee(RequestContext &ctx, const Value &which, ErrorCode &unknown) {
  Value v = which.kind() == Value::Kind::Reference ? ScalarOf(ctx.ev, which) : which;
  unknown = ErrorCode::Value;
  if (v.kind() == Value::Kind::Number) return FindRegistrationById(ctx, v.asNumber());
  if (v.kind() != Value::Kind::Text) return std::nullopt;
  unknown = ErrorCode::Name;
  return FindFunctionByName(ctx.host, v.asText());
}

Answer CallUdf(RequestContext &ctx, std::span<const Value> args) {
  PendingReads reads(ctx);
  ErrorCode unknown = ErrorCode::Value;
  std::optional<size_t> callee = Callee(ctx, args[0], unknown);
  if (!callee) return reads.answer(Answer::of(Value::error(unknown)));
  const Registration &r = RegistrationAt(ctx.host, *callee);
  // A command runs only as a command, never as a function's value.
  if (r.isCommand()) return reads.answer(Answer::fail(xlretInvXlfn));
  if (ctx.callerIsThreadSafe() && !r.type.threadSafe)
    return reads.answer(Answer::fail(xlretNotThreadSafe));
  Value v = ctx.callRegistration(*callee, args.subspan(1));
  return reads.answer(Answer::of(std::move(v)));
}

constexpr RequestSpec kRows[] = {
    {kUdfNumber, "xlUDF", 1, kMaxUdfRequestArguments, kAnyCaller, true, false, CallUdf},
    {kEvaluateNumber, "xlfEvaluate", 1, 1, kAnyCaller, true, false, Evaluate},
};

}  // namespace

std::span<const RequestSpec> EvaluationRequests() { return kRows; }

namespace {

// Excel's row and the engine's row of one function number (null where
// either has none).
struct NumberedFunction {
  const ExcelFunctionNumber *excel = nullptr;
  const FunctionSpec *builtin = nullptr;
};

// The rows of `number`, from a table indexed by number that is built on
// the first call: a recalculation calls the same few numbers millions of
// times, and both lookups are searches. A number outside 0..0x0FFF has none.
const NumberedFunction &FunctionOfNumber(int number) {
  static const std::vector<NumberedFunction> table = [] {
    std::vector<NumberedFunction> rows(kFunctionNumberLimit);
    for (int n = 0; n < kFunctionNumberLimit; n++)
      rows[size_t(n)] = {FindExcelFunctionNumber(n), FindFunctionNumber(n)};
    return rows;
  }();
  static const NumberedFunction none;
  return number >= 0 && number < kFunctionNumberLimit ? table[size_t(number)] : none;
}

// A call by number that gives return code `code` and no value.
NumberedResult Refused(int code) {
  NumberedResult r;
  r.code = code;
  return r;
}

// Runs `builtin` with `args` under the request's read rule. A reference
// stays one where the function returns references (INDEX, OFFSET, CHOOSE,
// INDIRECT); any other value is reduced, its cells read under the rule.
// xlretUncalced when a read met a cell not calculated yet. One result
// object throughout, so that it is made in the caller's place.
NumberedResult RunNumbered(RequestContext &ctx, const FunctionSpec &builtin,
                           std::span<const Value> args) {
  PendingReads reads(ctx);
  NumberedResult r{xlretSuccess, false, CallBuiltin(ctx, builtin, args)};
  r.reference = r.value.kind() == Value::Kind::Reference && (builtin.flags & kReturnsReference);
  // A number or an error (most results: a position, #N/A) stays as it is.
  Value::Kind kind = r.value.kind();
  if (!r.reference && kind != Value::Kind::Number && kind != Value::Kind::Error)
    ReduceResult(ctx.ev, r.value);
  if (!reads.settle()) r = Refused(xlretUncalced);
  return r;
}

}  // namespace

// Numbers Excel has but xllhost does not compute (macro-sheet functions,
// the few worksheet functions missing from the engine) give xlretInvXlfn,
// as numbers Excel lacks do.
NumberedResult CallNumbered(RequestContext &ctx, int number, std::span<const Value> args) {
  const NumberedFunction &rows = FunctionOfNumber(number);
  const ExcelFunctionNumber *excel = rows.excel;
  const FunctionSpec *builtin = rows.builtin;
  if (excel == nullptr || excel->kind != ExcelFunctionKind::kWorksheet || builtin == nullptr ||
      (builtin->flags & kUnsupported))
    return Refused(xlretInvXlfn);
  if (args.size() < excel->minArgs || args.size() > excel->maxArgs) return Refused(xlretInvCount);
  if (CallerIsThreadSafe(ctx.frame) && (builtin->flags & kNotThreadSafe))
    return Refused(xlretNotThreadSafe);
  return RunNumbered(ctx, *builtin, args);
}

Answer NumberedAnswer(NumberedResult r) {
  if (r.code != xlretSuccess) return Answer::fail(r.code);
  if (r.reference) {
    const Reference &ref = r.value.asReference();
    if (ref.areas.size() == 1) return Answer::ref(ref.sheetId, ref.areas[0]);
  }
  return Answer::of(std::move(r.value));
}

Answer CallFunctionByNumber(RequestContext &ctx, int number, std::span<const Value> args) {
  return NumberedAnswer(CallNumbered(ctx, number, args));
}

}  // namespace xllhost
