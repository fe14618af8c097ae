// Text: the rows of the function table and their procedures. Texts are
// UTF-16 and lengths and positions count UTF-16 units, as Excel's do; a
// result longer than Excel's 32767 units is #VALUE!. TEXT, FIXED and DOLLAR
// show numbers through number_format.h.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "xllhost/engine/functions.h"
#include "xllhost/engine/number_format.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"
#include "xllhost/engine/wildcard.h"

namespace xllhost {

namespace {

using Args = std::span<const Value>;
using Kind = Value::Kind;

constexpr size_t kMaxTextLength = 32767;
constexpr double kMaxFixedDecimals = 127;
constexpr char32_t kLastCodePoint = 0x10FFFF;

Value Error(ErrorCode e) { return Value::error(e); }
bool Given(Args a, size_t i) { return i < a.size() && a[i].kind() != Kind::Missing; }
// An N or I argument's number, or `fallback` when it was omitted.
double NumberOr(Args a, size_t i, double fallback) {
  return Given(a, i) ? a[i].asNumber() : fallback;
}
const std::u16string &TextAt(Args a, size_t i) { return a[i].asText(); }

// A text as a result: #VALUE! past Excel's length limit.
Value TextResult(std::u16string s) {
  if (s.size() > kMaxTextLength) return Error(ErrorCode::Value);
  return Value::text(std::move(s));
}

// Calls f(text) for every value of a range, array or scalar argument in
// row-major order, as its text form; `withEmpty` includes empty cells (as
// ""). f returns false to stop. The first error value met is returned.
template <class F>
std::optional<ErrorCode> ForEachText(Call &call, const Value &arg, bool withEmpty, F &&f) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Grid> grid = Grid::of(call, arg, error);
  if (!grid) return error;
  std::optional<ErrorCode> found;
  auto visit = [&](const Value &v) {
    if (v.kind() == Kind::Error) {
      found = v.asError();
      return false;
    }
    std::optional<std::u16string> t = ScalarToText(v);
    return f(t ? *t : std::u16string());
  };
  if (!withEmpty) {
    grid->forEachValue([&](int32_t, int32_t, const Value &v) { return visit(v); });
    return found;
  }
  for (int32_t r = 0; r < grid->rows(); ++r)
    for (int32_t c = 0; c < grid->columns(); ++c)
      if (!visit(grid->at(r, c))) return found;
  return found;
}

// ---- joining -----------------------------------------------------------------------

// CONCAT(text, ...): every value of every range or array, empty cells adding nothing.
Value Concat(Call &call, Args a) {
  std::u16string out;
  for (const Value &arg : a) {
    std::optional<ErrorCode> e = ForEachText(call, arg, false, [&](const std::u16string &t) {
      out += t;
      return out.size() <= kMaxTextLength;
    });
    if (e) return Error(*e);
    if (out.size() > kMaxTextLength) return Error(ErrorCode::Value);
  }
  return TextResult(std::move(out));
}

// CONCATENATE(text, ...): one value per argument (a range is intersected).
Value Concatenate(Call &, Args a) {
  std::u16string out;
  for (const Value &arg : a) {
    if (arg.kind() == Kind::Text) out += arg.asText();  // an omitted argument adds nothing
    if (out.size() > kMaxTextLength) return Error(ErrorCode::Value);
  }
  return Value::text(std::move(out));
}

// TEXTJOIN(delimiters, ignore_empty, text, ...): the delimiters, a range or
// array of them, are used in turn.
Value TextJoin(Call &call, Args a) {
  std::vector<std::u16string> delimiters;
  std::optional<ErrorCode> e = ForEachText(call, a[0], true, [&](const std::u16string &t) {
    delimiters.push_back(t);
    return delimiters.size() <= kMaxTextLength;
  });
  if (e) return Error(*e);
  if (delimiters.empty()) delimiters.emplace_back();
  bool anyDelimiter = std::any_of(delimiters.begin(), delimiters.end(),
                                  [](const std::u16string &d) { return !d.empty(); });
  // Empty items only add delimiters; with no delimiter they add nothing.
  bool keepEmpty = !a[1].asBool() && anyDelimiter;
  std::u16string out;
  size_t count = 0;
  for (size_t k = 2; k < a.size(); ++k) {
    e = ForEachText(call, a[k], keepEmpty, [&](const std::u16string &t) {
      if (t.empty() && !keepEmpty) return true;
      if (count > 0) out += delimiters[(count - 1) % delimiters.size()];
      out += t;
      ++count;
      return out.size() <= kMaxTextLength;
    });
    if (e) return Error(*e);
    if (out.size() > kMaxTextLength) return Error(ErrorCode::Value);
  }
  return Value::text(std::move(out));
}

// REPT(text, times): #VALUE! for negative times or a result past the limit.
Value Rept(Call &, Args a) {
  const std::u16string &text = TextAt(a, 0);
  double times = a[1].asNumber();
  if (times < 0) return Error(ErrorCode::Value);
  if (text.empty() || times == 0) return Value::text(u"");
  if (times * double(text.size()) > double(kMaxTextLength)) return Error(ErrorCode::Value);
  std::u16string out;
  out.reserve(text.size() * size_t(times));
  for (double k = 0; k < times; ++k) out += text;
  return Value::text(std::move(out));
}

// ---- parts of texts ----------------------------------------------------------------

// LEFT(text, [count=1]), RIGHT(text, [count=1]), MID(text, start, count):
// negative counts and starts below 1 are #VALUE!.
Value Left(Call &, Args a) {
  double n = NumberOr(a, 1, 1);
  if (n < 0) return Error(ErrorCode::Value);
  const std::u16string &t = TextAt(a, 0);
  return Value::text(t.substr(0, size_t(std::min(n, double(t.size())))));
}

Value Right(Call &, Args a) {
  double n = NumberOr(a, 1, 1);
  if (n < 0) return Error(ErrorCode::Value);
  const std::u16string &t = TextAt(a, 0);
  size_t keep = size_t(std::min(n, double(t.size())));
  return Value::text(t.substr(t.size() - keep));
}

Value Mid(Call &, Args a) {
  double start = a[1].asNumber(), n = a[2].asNumber();
  if (start < 1 || n < 0) return Error(ErrorCode::Value);
  const std::u16string &t = TextAt(a, 0);
  if (start > double(t.size())) return Value::text(u"");
  return Value::text(t.substr(size_t(start) - 1, size_t(std::min(n, double(t.size())))));
}

Value Len(Call &, Args a) { return Value::number(double(TextAt(a, 0).size())); }

// The position (0-based) of `find` in `within` from `from` on; npos when
// absent. Case-insensitive matching with wildcards for SEARCH.
size_t SearchPosition(std::u16string_view find, std::u16string_view within, size_t from) {
  if (!HasWildcards(find)) {
    std::u16string f = FoldText(find), w = FoldText(within);
    return w.find(f, from);
  }
  // The pattern followed by a run matches any text that starts with a match
  // (a last lone ~ is a literal ~, kept so by doubling it).
  size_t tildes = 0;
  while (tildes < find.size() && find[find.size() - 1 - tildes] == u'~') ++tildes;
  std::u16string pattern(find);
  if (tildes % 2 == 1) pattern += u'~';
  WildcardPattern prefix(pattern + u"*");
  for (size_t i = from; i <= within.size(); ++i)
    if (prefix.matches(within.substr(i))) return i;
  return std::u16string_view::npos;
}

template <bool search>
Value Find(Call &, Args a) {
  const std::u16string &find = TextAt(a, 0), &within = TextAt(a, 1);
  double start = NumberOr(a, 2, 1);
  if (start < 1 || start > double(within.size()) + 1) return Error(ErrorCode::Value);
  size_t from = size_t(start) - 1;
  size_t at = search ? SearchPosition(find, within, from) : within.find(find, from);
  if (at == std::u16string::npos) return Error(ErrorCode::Value);
  return Value::number(double(at + 1));
}

// SUBSTITUTE(text, old, new, [instance]): every instance, or the given one (from 1).
Value Substitute(Call &, Args a) {
  const std::u16string &text = TextAt(a, 0), &old = TextAt(a, 1), &replacement = TextAt(a, 2);
  double instance = NumberOr(a, 3, 0);
  if (Given(a, 3) && instance < 1) return Error(ErrorCode::Value);
  if (old.empty()) return Value::text(text);
  std::u16string out;
  size_t from = 0, count = 0;
  for (size_t at = text.find(old); at != std::u16string::npos; at = text.find(old, from)) {
    ++count;
    bool replace = !Given(a, 3) || double(count) == instance;
    out.append(text, from, at - from);
    out += replace ? replacement : old;
    from = at + old.size();
    if (Given(a, 3) && replace) break;
  }
  out.append(text, from, std::u16string::npos);
  return TextResult(std::move(out));
}

// REPLACE(text, start, count, new): `count` units from `start` (from 1) replaced.
Value Replace(Call &, Args a) {
  const std::u16string &text = TextAt(a, 0), &replacement = TextAt(a, 3);
  double start = a[1].asNumber(), n = a[2].asNumber();
  if (start < 1 || n < 0) return Error(ErrorCode::Value);
  size_t begin = size_t(std::min(start - 1, double(text.size())));
  size_t count = size_t(std::min(n, double(text.size() - begin)));
  std::u16string out = text.substr(0, begin) + replacement + text.substr(begin + count);
  return TextResult(std::move(out));
}

// TEXTBEFORE and TEXTAFTER: the part of a text before or after the n-th
// delimiter (from the end for negative n).
struct Match {
  size_t begin, end;
};

// The delimiters of the second argument: one text, or every text of a range
// or array. nullopt with `error` set for an error among them.
std::optional<std::vector<std::u16string>> Delimiters(Call &call, const Value &arg,
                                                      ErrorCode &error) {
  std::vector<std::u16string> out;
  std::optional<ErrorCode> e = ForEachText(call, arg, true, [&](const std::u16string &t) {
    out.push_back(t);
    return true;
  });
  if (e) {
    error = *e;
    return std::nullopt;
  }
  return out;
}

// The earliest match of any delimiter starting at or after `from` (forward)
// or ending at or before `to` (backward, the latest start).
std::optional<Match> NextMatch(std::u16string_view text, const std::vector<std::u16string> &delims,
                               size_t from, bool backward) {
  std::optional<Match> best;
  for (const std::u16string &d : delims) {
    if (!backward) {
      size_t at = text.find(d, from);
      if (at == std::u16string_view::npos) continue;
      if (!best || at < best->begin || (at == best->begin && at + d.size() > best->end))
        best = Match{at, at + d.size()};
    } else {
      if (d.size() > from) continue;
      size_t at = text.rfind(d, from - d.size());
      if (at == std::u16string_view::npos) continue;
      if (!best || at > best->begin || (at == best->begin && at + d.size() > best->end))
        best = Match{at, at + d.size()};
    }
  }
  return best;
}

template <bool before>
Value TextAround(Call &call, Args a) {
  const std::u16string &original = TextAt(a, 0);
  double instance = std::floor(NumberOr(a, 2, 1));  // -1.2 is -2: rounded down, not truncated
  double mode = NumberOr(a, 3, 0), matchEnd = NumberOr(a, 4, 0);
  if (instance == 0 || (mode != 0 && mode != 1) || (matchEnd != 0 && matchEnd != 1))
    return Error(ErrorCode::Value);
  ErrorCode error = ErrorCode::Value;
  std::optional<std::vector<std::u16string>> delims = Delimiters(call, a[1], error);
  if (!delims) return Error(error);
  if (delims->empty()) return Error(ErrorCode::Value);
  // A given instance past the last place a delimiter could start is #VALUE!
  // (an omitted one is merely not found).
  size_t shortest = std::min_element(delims->begin(), delims->end(), [](auto &x, auto &y) {
                      return x.size() < y.size();
                    })->size();
  if (Given(a, 2) && std::fabs(instance) > double(original.size()) - double(shortest) + 1)
    return Error(ErrorCode::Value);
  bool ignoreCase = mode == 1;
  std::u16string text = ignoreCase ? FoldText(original) : original;
  if (ignoreCase)
    for (std::u16string &d : *delims) d = FoldText(d);

  bool backward = instance < 0;
  size_t wanted = size_t(std::fabs(instance));
  std::optional<Match> found;
  size_t count = 0, cursor = backward ? text.size() : 0;
  while (count < wanted) {
    std::optional<Match> m = NextMatch(text, *delims, cursor, backward);
    if (!m) break;
    found = m;
    ++count;
    // An empty delimiter matches in place: the next search starts one unit on.
    bool empty = m->begin == m->end;
    if (backward) {
      if (empty && m->begin == 0) break;
      cursor = empty ? m->begin - 1 : m->begin;
    } else {
      if (empty && m->end == text.size()) break;
      cursor = empty ? m->end + 1 : m->end;
    }
  }
  if (count < wanted) {
    // With match_end, the end of the text (its start, backward) is one more delimiter.
    size_t edge = backward ? 0 : text.size();
    bool edgeCounts = matchEnd == 1 && count + 1 == wanted;
    found = edgeCounts ? std::optional<Match>(Match{edge, edge}) : std::nullopt;
  }
  if (!found) {
    if (!Given(a, 5)) return Error(ErrorCode::NA);
    return a[5].isEmpty() ? Value::text(u"") : a[5];
  }
  return Value::text(before ? original.substr(0, found->begin) : original.substr(found->end));
}

// ---- changing texts ----------------------------------------------------------------

// The lower-case partner of an upper-case letter under FoldCase's pairs.
char16_t LowerCase(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
  if (FoldCase(c) != c) return c;  // already lower case
  for (char16_t candidate : {char16_t(c + 32), char16_t(c + 1), char16_t(c + 80), char16_t(0xFF)})
    if (candidate != c && FoldCase(candidate) == c) return candidate;
  return c;
}

bool IsLetter(char16_t c) { return FoldCase(c) != LowerCase(c); }

Value Upper(Call &, Args a) { return Value::text(FoldText(TextAt(a, 0))); }

Value Lower(Call &, Args a) {
  std::u16string t = TextAt(a, 0);
  for (char16_t &c : t) c = LowerCase(c);
  return Value::text(std::move(t));
}

// The first letter of each run of letters upper case, the others lower case.
Value Proper(Call &, Args a) {
  std::u16string t = TextAt(a, 0);
  bool afterLetter = false;
  for (char16_t &c : t) {
    bool letter = IsLetter(c);
    c = letter ? (afterLetter ? LowerCase(c) : FoldCase(c)) : c;
    afterLetter = letter;
  }
  return Value::text(std::move(t));
}

// Spaces (U+0020 only) dropped at both ends and runs of them made one.
Value Trim(Call &, Args a) {
  const std::u16string &t = TextAt(a, 0);
  std::u16string out;
  for (char16_t c : t) {
    if (c == u' ' && (out.empty() || out.back() == u' ')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == u' ') out.pop_back();
  return Value::text(std::move(out));
}

// Removes the control characters 0..31.
Value Clean(Call &, Args a) {
  std::u16string t = TextAt(a, 0);
  std::erase_if(t, [](char16_t c) { return c < 0x20; });
  return Value::text(std::move(t));
}

Value Exact(Call &, Args a) { return Value::boolean(TextAt(a, 0) == TextAt(a, 1)); }

// ---- characters --------------------------------------------------------------------

// Windows-1252 (Excel's character set on Windows) at 0x80..0x9F; the five
// codes it leaves undefined keep their own value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
constexpr int kHighBegin = 0x80, kHighEnd = 0xA0, kLastCode = 255;
constexpr int kUnmappable = '?';

// CHAR(1..255) and CODE(text) in Windows-1252; CODE of a character outside it is 63 (?).
Value Char(Call &, Args a) {
  double n = a[0].asNumber();
  if (n < 1 || n > kLastCode) return Error(ErrorCode::Value);
  int code = int(n);
  char16_t c = code >= kHighBegin && code < kHighEnd ? kWindows1252High[size_t(code - kHighBegin)]
                                                     : char16_t(code);
  return Value::text(std::u16string(1, c));
}

Value Code(Call &, Args a) {
  const std::u16string &t = TextAt(a, 0);
  if (t.empty()) return Error(ErrorCode::Value);
  char16_t c = t[0];
  if (c < kHighBegin || (c >= kHighEnd && c <= kLastCode)) return Value::number(c);
  for (size_t k = 0; k < kWindows1252High.size(); ++k)
    if (kWindows1252High[k] == c) return Value::number(double(kHighBegin + int(k)));
  return Value::number(kUnmappable);
}

// UNICHAR(code point): #VALUE! outside 1..10FFFF, #N/A for a surrogate;
// UNICODE(text): the first code point, a surrogate pair read as one.
Value Unichar(Call &, Args a) {
  double n = a[0].asNumber();
  if (n < 1 || n > double(kLastCodePoint)) return Error(ErrorCode::Value);
  char32_t cp = char32_t(n);
  if (cp >= 0xD800 && cp <= 0xDFFF) return Error(ErrorCode::NA);
  std::u16string out;
  if (cp < 0x10000) {
    out += char16_t(cp);
  } else {
    cp -= 0x10000;
    out += char16_t(0xD800 + (cp >> 10));
    out += char16_t(0xDC00 + (cp & 0x3FF));
  }
  return Value::text(std::move(out));
}

Value Unicode(Call &, Args a) {
  const std::u16string &t = TextAt(a, 0);
  if (t.empty()) return Error(ErrorCode::Value);
  char16_t hi = t[0];
  if (hi >= 0xD800 && hi <= 0xDBFF && t.size() > 1 && t[1] >= 0xDC00 && t[1] <= 0xDFFF)
    return Value::number(double(0x10000 + ((hi - 0xD800) << 10) + (t[1] - 0xDC00)));
  return Value::number(hi);
}

// ---- values and texts --------------------------------------------------------------

// TEXT(value, format): a number, or a text that reads as one (dates included),
// through the format; another text through its text section; TRUE/FALSE as they are.
Value TextFunction(Call &call, Args a) {
  const Value &v = a[0];
  const std::u16string &code = TextAt(a, 1);
  if (v.kind() == Kind::Error) return v;
  if (v.kind() == Kind::Text) {
    ErrorCode ignored = ErrorCode::Value;
    std::optional<double> n = ToNumber(v, ignored, call.date1904());
    if (!n) return Value::text(FormatTextValue(v.asText(), code));
    std::optional<std::u16string> shown = FormatNumber(*n, code, call.date1904());
    return shown ? TextResult(std::move(*shown)) : Error(ErrorCode::Value);
  }
  if (v.kind() == Kind::Bool) return Value::text(*ScalarToText(v));
  double n = v.kind() == Kind::Number ? v.asNumber() : 0;
  std::optional<std::u16string> shown = FormatNumber(n, code, call.date1904());
  return shown ? TextResult(std::move(*shown)) : Error(ErrorCode::Value);
}

// VALUE(text): a text read as arithmetic reads it (dates, times, %, $); an
// empty cell 0; logical values and empty texts #VALUE!.
Value ValueFunction(Call &call, Args a) {
  const Value &v = a[0];
  switch (v.kind()) {
    case Kind::Error:
      return v;
    case Kind::Bool:
      return Error(ErrorCode::Value);
    case Kind::Text: {
      if (v.asText().empty()) return Error(ErrorCode::Value);
      ErrorCode error = ErrorCode::Value;
      std::optional<double> n = ToNumber(v, error, call.date1904());
      return n ? Value::number(*n) : Error(ErrorCode::Value);
    }
    case Kind::Number:
      return v;
    default:
      return Value::number(0);
  }
}

// NUMBERVALUE(text, [decimal separator], [group separator]): spaces are
// dropped, group separators before the decimal one ignored, and each
// trailing % divides by 100.
Value NumberValue(Call &, Args a) {
  std::u16string_view text = TextAt(a, 0);
  std::u16string_view decimal = Given(a, 1) ? std::u16string_view(TextAt(a, 1)) : u".";
  std::u16string_view group = Given(a, 2) ? std::u16string_view(TextAt(a, 2)) : u",";
  if (decimal.empty() || group.empty() || decimal[0] == group[0]) return Error(ErrorCode::Value);
  char16_t point = decimal[0], comma = group[0];
  std::u16string plain;
  int percents = 0;
  bool seenPoint = false;
  for (char16_t c : text) {
    if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r') continue;
    if (c == u'%') {
      ++percents;
      continue;
    }
    if (percents > 0) return Error(ErrorCode::Value);  // % only at the end
    if (c == point) {
      if (seenPoint) return Error(ErrorCode::Value);
      seenPoint = true;
      plain += u'.';
    } else if (c == comma) {
      if (seenPoint) return Error(ErrorCode::Value);
    } else {
      plain += c;
    }
  }
  if (plain.empty()) return Value::number(0);
  std::optional<double> n = TextToNumber(plain);
  if (!n) return Error(ErrorCode::Value);
  return Value::number(*n / std::pow(100.0, percents));
}

// T(value): texts and errors as they are, anything else "".
Value T(Call &, Args a) {
  const Value &v = a[0];
  if (v.kind() == Kind::Error || v.kind() == Kind::Text) return v;
  return Value::text(u"");
}

// A number rounded half away from zero at `decimals` (negative: left of the
// point) and shown with `code` + that many decimals.
Value ShowRounded(Call &call, double n, double decimals, std::u16string code) {
  if (decimals > kMaxFixedDecimals) return Error(ErrorCode::Value);
  if (decimals < 0) {
    double scale = std::pow(10.0, -decimals);
    n = std::isfinite(scale) ? std::round(n / scale) * scale : 0;  // past 1E308 all is 0
  }
  size_t places = decimals > 0 ? size_t(decimals) : 0;
  if (places > 0) code.append(u".").append(size_t(places), u'0');
  std::optional<std::u16string> shown = FormatNumber(n, code, call.date1904());
  return shown ? TextResult(std::move(*shown)) : Error(ErrorCode::Value);
}

// FIXED(number, [decimals=2], [no_commas=FALSE]).
Value Fixed(Call &call, Args a) {
  bool noCommas = Given(a, 2) && a[2].asBool();
  return ShowRounded(call, a[0].asNumber(), NumberOr(a, 1, 2), noCommas ? u"0" : u"#,##0");
}

// DOLLAR shows negative amounts in parentheses, as Excel's en-US currency form.
Value Dollar(Call &call, Args a) {
  double n = a[0].asNumber();
  Value shown = ShowRounded(call, std::fabs(n), NumberOr(a, 1, 2), u"$#,##0");
  if (n >= 0 || shown.kind() != Kind::Text) return shown;
  std::u16string s = shown.asText();
  if (s.find_first_not_of(u"$,.0") == std::u16string::npos) return shown;  // rounds to zero
  return TextResult(u"(" + s + u")");
}

// A value's text in the strict form: texts quoted (inner quotes doubled),
// the others as ScalarToText shows them.
std::u16string StrictText(const Value &v) {
  if (v.kind() != Kind::Text) {
    std::optional<std::u16string> t = ScalarToText(v);
    return t ? *t : std::u16string();
  }
  std::u16string out = u"\"";
  for (char16_t c : v.asText()) {
    if (c == u'"') out += u'"';
    out += c;
  }
  return out + u"\"";
}

// A value's text in the concise form: as ScalarToText shows it, empty as "".
std::u16string ConciseText(const Value &v) {
  std::optional<std::u16string> t = ScalarToText(v);
  return t ? *t : std::u16string();
}

// VALUETOTEXT(value, [format 0 concise, 1 strict]); other formats #VALUE!.
Value ValueToText(Call &, Args a) {
  double format = NumberOr(a, 1, 0);
  if (format != 0 && format != 1) return Error(ErrorCode::Value);
  return TextResult(format == 1 ? StrictText(a[0]) : ConciseText(a[0]));
}

// ARRAYTOTEXT(array, [format]): concise "a, b, c" or strict {a,b;c,d}.
Value ArrayToText(Call &call, Args a) {
  double format = NumberOr(a, 1, 0);
  if (format != 0 && format != 1) return Error(ErrorCode::Value);
  ErrorCode error = ErrorCode::Value;
  std::optional<Grid> grid = Grid::of(call, a[0], error);
  if (!grid) return Error(error);
  bool strict = format == 1;
  std::u16string out = strict ? u"{" : u"";
  for (int32_t r = 0; r < grid->rows(); ++r)
    for (int32_t c = 0; c < grid->columns(); ++c) {
      if (r > 0 || c > 0) out += !strict ? u", " : c == 0 ? u";" : u",";
      Value v = grid->at(r, c);
      out += strict ? StrictText(v) : ConciseText(v);
      if (out.size() > kMaxTextLength) return Error(ErrorCode::Value);
    }
  if (strict) out += u"}";
  return TextResult(std::move(out));
}

constexpr uint16_t kNone = 0;

constexpr FunctionSpec kTextRows[] = {
    {u"ARRAYTOTEXT", 1, 2, "VI", kPrefixed, -1, ArrayToText},
    {u"CHAR", 1, 1, "I", kNone, 111, Char},
    {u"CLEAN", 1, 1, "T", kNone, 162, Clean},
    {u"CODE", 1, 1, "T", kNone, 121, Code},
    {u"CONCAT", 1, kVariadic, "V", kPrefixed, -1, Concat},
    {u"CONCATENATE", 1, kVariadic, "T", kNone, 336, Concatenate},
    {u"DOLLAR", 1, 2, "NI", kNone, 13, Dollar},
    {u"EXACT", 2, 2, "T", kNone, 117, Exact},
    {u"FIND", 2, 3, "TTI", kNone, 124, Find<false>},
    {u"FIXED", 1, 3, "NIL", kNone, 14, Fixed},
    {u"LEFT", 1, 2, "TI", kNone, 115, Left},
    {u"LEN", 1, 1, "T", kNone, 32, Len},
    {u"LOWER", 1, 1, "T", kNone, 112, Lower},
    {u"MID", 3, 3, "TI", kNone, 31, Mid},
    {u"NUMBERVALUE", 1, 3, "T", kPrefixed, -1, NumberValue},
    {u"PROPER", 1, 1, "T", kNone, 114, Proper},
    {u"REPLACE", 4, 4, "TIIT", kNone, 119, Replace},
    {u"REPT", 2, 2, "TI", kNone, 30, Rept},
    {u"RIGHT", 1, 2, "TI", kNone, 116, Right},
    {u"SEARCH", 2, 3, "TTI", kNone, 82, Find<true>},
    {u"SUBSTITUTE", 3, 4, "TTTI", kNone, 120, Substitute},
    {u"T", 1, 1, "S", kNone, 130, T},
    {u"TEXT", 2, 2, "ST", kNone, 48, TextFunction},
    {u"TEXTAFTER", 2, 6, "TVNIIS", kPrefixed, -1, TextAround<false>},
    {u"TEXTBEFORE", 2, 6, "TVNIIS", kPrefixed, -1, TextAround<true>},
    {u"TEXTJOIN", 3, kVariadic, "VLV", kPrefixed, -1, TextJoin},
    {u"TRIM", 1, 1, "T", kNone, 118, Trim},
    {u"UNICHAR", 1, 1, "I", kPrefixed, -1, Unichar},
    {u"UNICODE", 1, 1, "T", kPrefixed, -1, Unicode},
    {u"UPPER", 1, 1, "T", kNone, 113, Upper},
    {u"VALUE", 1, 1, "S", kNone, 33, ValueFunction},
    {u"VALUETOTEXT", 1, 2, "SI", kPrefixed, -1, ValueToText},
};

}  // namespace

std::span<const FunctionSpec> TextFunctions() { return kTextRows; }

}  // namespace xllhost
