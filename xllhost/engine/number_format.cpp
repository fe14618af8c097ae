// Excel's number format codes as TEXT applies them: a code is split into
// sections, a section into tokens; a section is shown either as a number
// (placeholders, grouping, scaling, percent, exponent, fraction) or as a
// date-time (calendar and clock codes, elapsed time, fractions of seconds).
#include "xllhost/engine/number_format.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <vector>

#include "xllhost/engine/dates.h"
#include "xllhost/engine/text_form.h"

namespace xllhost {

namespace {

// This count sets the precision of number sections: ToDecimal keeps this many digits, and all
// later rounding works on those decimal digits rather than on the binary double.
constexpr int kSignificantDigits = 15;
constexpr int kGeneralWidth = 11;  // characters of a standard-width cell in General
constexpr int kMaxSecondDecimals = 3;
// This caps the search in NearestFraction, whose loop tries denominators one by one; a longer run
// of placeholders adds no further candidates.
constexpr int kMaxFractionDigits = 5;             // denominators up to 99999
// Nine digits fit easily in the int64_t that FormatFraction converts the text to, and a double
// holds such a number exactly.
constexpr size_t kMaxFixedDenominatorDigits = 9;  // "# ?/100": a denominator written out

// ---- decimal digits of a double, as Excel shows it ----------------------------

// A number as its 15 significant decimal digits: value = 0.digits x 10^point.
struct Decimal {
  std::string digits;  // no leading zeros; empty for 0
  // The point may lie outside the digits. 1200 is "12" with point 4, and 0.05 is "5" with point
  // -1, so readers of the digits must supply the zeros on either side.
  int point = 0;
};

// The sign is dropped here, so callers add it themselves. 1234.5 prints as 1.23450000000000e+03,
// which becomes digits "12345" and point 4. The value must be finite, because "inf" or "nan" has
// no exponent to find.
Decimal ToDecimal(double v) {
  assert(std::isfinite(v));
  Decimal d;
  v = std::fabs(v);
  if (v == 0) return d;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*e", kSignificantDigits - 1, v);
  std::string s(buf);
  size_t e = s.find('e');
  d.digits = s.substr(0, 1) + s.substr(2, e - 2);
  // The printed exponent counts from a point after the first digit, while Decimal puts the point
  // before it, hence the added one.
  d.point = std::atoi(s.c_str() + e + 1) + 1;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// `d` rounded half away from zero to `decimals` digits after the point.
Decimal RoundDecimal(Decimal d, int decimals) {
  // The number of leading digits that survive the rounding. It may be 0, where the first digit
  // still decides: 0.5 to no decimals keeps nothing, rounds up and becomes 1. Below 0 the value is
  // under a tenth of the last place and becomes zero.
  int keep = d.point + decimals;
  if (keep >= int(d.digits.size())) return d;
  if (keep < 0) return Decimal{};
  bool up = d.digits[size_t(keep)] >= '5';
  d.digits.resize(size_t(keep));
  if (up) {
    int k = keep - 1;
    while (k >= 0 && d.digits[size_t(k)] == '9') d.digits[size_t(k--)] = '0';
    // The carry ran through every kept digit. 9.96 to one decimal keeps "99", which turns to "00";
    // the new leading 1 and the moved point make it 10.
    if (k < 0) {
      d.digits.insert(d.digits.begin(), '1');
      d.point += 1;
    } else {
      d.digits[size_t(k)] += 1;
    }
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  // An empty digit string means zero, and its point is reset so that zero has one form.
  if (d.digits.empty()) d.point = 0;
  return d;
}

// The digits before the point (no leading zeros, "" for none) and `decimals`
// digits after it.
std::string IntegerDigits(const Decimal &d) {
  // Zero and values below 1 give an empty string rather than "0", which lets AppendInteger choose
  // between 0, a space and nothing from the placeholder.
  if (d.point <= 0 || d.digits.empty()) return "";
  std::string s = d.digits.substr(0, size_t(std::min<int>(d.point, int(d.digits.size()))));
  s.append(size_t(std::max<int>(0, d.point - int(d.digits.size()))), '0');
  return s;
}
// This cuts without rounding, so callers pass a value already through RoundDecimal. Places outside
// the stored digits read as 0: for 0.05 the first index is -1 and the second 0, which gives "05".
std::string FractionDigits(const Decimal &d, int decimals) {
  std::string s;
  for (int k = 0; k < decimals; ++k) {
    int index = d.point + k;
    s += index >= 0 && index < int(d.digits.size()) ? d.digits[size_t(index)] : '0';
  }
  return s;
}

// Each byte is widened to one UTF-16 unit, which is right only for ASCII such as digits, points
// and exponent marks.
std::u16string Ascii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// ---- tokens ----------------------------------------------------------------------

struct Token {
  enum Kind {
    Literal,      // text shown as it is
    Digit,        // 0 # ?  (ch)
    Point,        // .
    Comma,        // ,
    Percent,      // %
    Exponent,     // E+ E- (ch is '+' or '-', text "E" or "e")
    Slash,        // / between digit placeholders
    Denominator,  // a fixed denominator after /
    At,           // @
    General,      // General
    DatePart,     // y m d h s: ch the lower-case letter, count the run length
    Elapsed,      // [h] [m] [s]
    AmPm,         // AM/PM or A/P as written (text)
  } kind;
  char16_t ch = 0;
  // The run length of DatePart and Elapsed tokens, which selects the width or the name form; it
  // stays 0 for other kinds.
  int count = 0;
  std::u16string text;
};

struct Condition {
  std::u16string op;
  double operand = 0;
  bool holds(double v) const {
    if (op == u"<") return v < operand;
    if (op == u"<=") return v <= operand;
    if (op == u">") return v > operand;
    if (op == u">=") return v >= operand;
    if (op == u"<>") return v != operand;
    // `=` ends here, as does any operator not matched above.
    return v == operand;
  }
};

struct Section {
  std::vector<Token> tokens;
  std::optional<Condition> condition;
  // A single date, elapsed or AM/PM token sets this for the whole section, and FormatNumber then
  // sends the section to FormatDate instead of FormatPlain.
  bool isDate = false;
  bool hasText = false;  // holds @
};

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

// `at` must not lie past the end of `s`, since the unsigned subtraction would wrap.
bool StartsWithFolded(std::u16string_view s, size_t at, std::u16string_view word) {
  if (s.size() - at < word.size()) return false;
  return EqualsIgnoreCase(s.substr(at, word.size()), word);
}

// A bracketed item: colour names are dropped, conditions kept, [h] [m] [s]
// become elapsed tokens, [$sym-locale] gives its symbol. False when malformed.
bool ReadBracket(std::u16string_view body, Section &section) {
  if (body.empty()) return false;
  char16_t first = Lower(body[0]);
  // The whole body must repeat its first character, so "[hh]" counts elapsed hours while a colour
  // name that merely starts with one of these letters does not match.
  if ((first == u'h' || first == u'm' || first == u's') &&
      body.find_first_not_of(body[0]) == std::u16string_view::npos) {
    section.tokens.push_back(Token{Token::Elapsed, first, int(body.size()), {}});
    return true;
  }
  if (body[0] == u'$') {
    // Without a '-', the length wraps to a huge number and substr takes the rest of the body. For
    // "$-409" the '-' stands at index 1, so the length is 0 and the symbol is empty.
    std::u16string_view symbol = body.substr(1, body.find(u'-') - 1);
    section.tokens.push_back(Token{Token::Literal, 0, 0, std::u16string(symbol)});
    return true;
  }
  if (body[0] == u'<' || body[0] == u'>' || body[0] == u'=') {
    // The operator is the whole run of comparison characters: ">=100" splits into ">=" and 100. If
    // the rest is not a number, the code as a whole is rejected.
    size_t n = 1;
    while (n < body.size() && (body[n] == u'<' || body[n] == u'>' || body[n] == u'=')) ++n;
    std::optional<double> operand = TextToNumber(body.substr(n));
    if (!operand) return false;
    section.condition = Condition{std::u16string(body.substr(0, n)), *operand};
    return true;
  }
  return true;  // a colour ([Red], [Color10]) or a locale tag: not shown
}

// Splits a code into sections at ';' outside quotes, brackets and escapes,
// and tokenizes each. nullopt for an unterminated quote or bracket.
std::optional<std::vector<Section>> Parse(std::u16string_view code) {
  // There is at least one section even for an empty code, and ChooseSection relies on that when it
  // looks at the first one.
  std::vector<Section> sections(1);
  for (size_t i = 0; i < code.size();) {
    // The reference is taken anew for each item because adding a section can move the vector's
    // elements.
    Section &s = sections.back();
    char16_t c = code[i];
    char16_t lc = Lower(c);
    auto literal = [&](std::u16string text) {
      s.tokens.push_back(Token{Token::Literal, 0, 0, std::move(text)});
    };
    if (c == u';') {
      sections.emplace_back();
      ++i;
    } else if (c == u'"') {
      size_t end = code.find(u'"', i + 1);
      if (end == std::u16string_view::npos) return std::nullopt;
      literal(std::u16string(code.substr(i + 1, end - i - 1)));
      i = end + 1;
    } else if (c == u'\\' || c == u'_' || c == u'*') {
      if (i + 1 >= code.size()) return std::nullopt;
      if (c == u'\\') literal(std::u16string(1, code[i + 1]));
      // The character after '_' only names a width in Excel; here it is replaced by one space,
      // whatever the character is.
      if (c == u'_') literal(u" ");
      i += 2;  // a fill character is not shown by TEXT
    } else if (c == u'[') {
      size_t end = code.find(u']', i);
      if (end == std::u16string_view::npos || !ReadBracket(code.substr(i + 1, end - i - 1), s))
        return std::nullopt;
      i = end + 1;
    } else if (StartsWithFolded(code, i, u"General")) {
      s.tokens.push_back(Token{Token::General, 0, 0, {}});
      i += 7;
    } else if (StartsWithFolded(code, i, u"AM/PM") || StartsWithFolded(code, i, u"A/P")) {
      // AM/PM must be recognised before the date letters below, which would otherwise take its m
      // characters as months or minutes.
      size_t n = StartsWithFolded(code, i, u"AM/PM") ? 5 : 3;
      s.tokens.push_back(Token{Token::AmPm, 0, 0, std::u16string(code.substr(i, n))});
      i += n;
    } else if (c == u'0' || c == u'#' || c == u'?') {
      s.tokens.push_back(Token{Token::Digit, c, 0, {}});
      ++i;
    } else if (c == u'.' || c == u',' || c == u'%' || c == u'@') {
      s.tokens.push_back(Token{c == u'.'   ? Token::Point
                               : c == u',' ? Token::Comma
                               : c == u'%' ? Token::Percent
                                           : Token::At,
                               0,
                               0,
                               {}});
      ++i;
    } else if (lc == u'e' && i + 1 < code.size() && (code[i + 1] == u'+' || code[i + 1] == u'-')) {
      s.tokens.push_back(Token{Token::Exponent, code[i + 1], 0, std::u16string(1, c)});
      i += 2;
    } else if (c == u'/') {
      s.tokens.push_back(Token{Token::Slash, 0, 0, {}});
      ++i;
      size_t j = i;
      while (j < code.size() && code[j] >= u'0' && code[j] <= u'9') ++j;
      // A denominator that starts with 0 is left to the placeholder branch, so "?/00" has two
      // places to fill while "?/16" has a fixed 16. This also guarantees that a Denominator token
      // is never zero.
      if (j > i && j - i <= kMaxFixedDenominatorDigits && code[i] != u'0') {
        s.tokens.push_back(Token{Token::Denominator, 0, 0, std::u16string(code.substr(i, j - i))});
        i = j;
      }
    } else if (lc == u'y' || lc == u'm' || lc == u'd' || lc == u'h' || lc == u's') {
      size_t j = i;
      while (j < code.size() && Lower(code[j]) == lc) ++j;
      s.tokens.push_back(Token{Token::DatePart, lc, int(j - i), {}});
      i = j;
    } else {
      literal(std::u16string(1, c));
      ++i;
    }
  }
  // The flags are set only once all tokens are known. Quoted text, escapes and brackets have been
  // consumed by then, so a letter d inside "[Red]" or a quoted word does not make a section a
  // date.
  for (Section &s : sections)
    for (const Token &t : s.tokens) {
      if (t.kind == Token::DatePart || t.kind == Token::Elapsed || t.kind == Token::AmPm)
        s.isDate = true;
      if (t.kind == Token::At) s.hasText = true;
    }
  return sections;
}

// ---- numbers -----------------------------------------------------------------------

// Shows the digits of an integer in a run of placeholders, right-aligned:
// extra digits go at the first placeholder, missing ones as 0, space or
// nothing for 0, ? and #. `grouping` puts a comma between thousands.
// Literals between placeholders stay in place.
void AppendInteger(const std::vector<const Token *> &run, const std::string &digits, bool grouping,
                   std::u16string &out) {
  // Positions count from the right with the units at 0, so the number of placeholders must be
  // known before the first one is written.
  int placeholders = 0;
  for (const Token *t : run) placeholders += t->kind == Token::Digit;
  int length = int(digits.size());
  int seen = 0;
  auto emitPosition = [&](int position, char16_t placeholder) {
    bool real = position < length;
    if (!real && placeholder == u'#') return;
    if (!real && placeholder == u'?') {
      out += u' ';
      return;
    }
    out += real ? char16_t(digits[size_t(length - 1 - position)]) : u'0';
    // The comma follows a digit that has a multiple of three places after it. "1234567" in "#,##0"
    // gets commas after positions 6 and 3, giving 1,234,567. Blank and omitted places return
    // earlier and get no comma.
    if (grouping && position > 0 && position % 3 == 0) out += u',';
  };
  for (const Token *t : run) {
    if (t->kind != Token::Digit) {
      if (t->kind == Token::Literal) out += t->text;
      continue;
    }
    int position = placeholders - 1 - seen;
    // Digits beyond the placeholders all come out before the first one, so nothing is cut off:
    // with four placeholders and seven digits, positions 6 to 4 are written here. A run without
    // placeholders shows no digits at all.
    if (seen == 0)
      for (int p = length - 1; p > position; --p) emitPosition(p, u'0');
    emitPosition(position, t->ch);
    ++seen;
  }
}

// The vectors hold pointers into the section's own tokens or to static ones, so the Section must
// outlive the layout.
struct NumberLayout {
  std::vector<const Token *> integer, decimals, exponent, numerator, denominator, prefix;
  const Token *exponentToken = nullptr;
  const Token *fixedDenominator = nullptr;
  bool hasPoint = false, grouping = false, fraction = false;
  int percents = 0, scaleCommas = 0;
};

// Sorts a section's tokens into the parts of a number. Literals stay in the
// part where they stand.
NumberLayout Layout(const Section &s) {
  NumberLayout l;
  const std::vector<Token> &tokens = s.tokens;
  size_t slash = tokens.size();
  for (size_t k = 0; k < tokens.size(); ++k)
    if (tokens[k].kind == Token::Slash) {
      slash = k;
      break;
    }
  // A slash makes a fraction only when a digit placeholder stands directly before it, and only the
  // first slash is considered; other slashes are shown as text.
  l.fraction = slash < tokens.size() && slash > 0 && tokens[slash - 1].kind == Token::Digit;
  enum Part { Integer, Decimals, Exponent, Denominator } part = Integer;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Token &t = tokens[k];
    switch (t.kind) {
      case Token::Point:
        if (part == Integer && !l.fraction) {
          l.hasPoint = true;
          part = Decimals;
        } else {
          l.integer.push_back(&t);  // shown as it is
        }
        break;
      // The digits around a comma decide its meaning. With none before it, it is text; with none
      // after it, as in "0,,", it divides by a thousand; between digits of the integer part, as in
      // "#,##0", it turns on grouping. The search ahead stops at the exponent, so "0,E+0" still
      // has a scaling comma.
      case Token::Comma: {
        bool digitFollows = false;
        for (size_t j = k + 1; j < tokens.size() && tokens[j].kind != Token::Exponent; ++j)
          if (tokens[j].kind == Token::Digit) digitFollows = true;
        bool digitBefore = false;
        for (size_t j = 0; j < k; ++j)
          if (tokens[j].kind == Token::Digit) digitBefore = true;
        if (!digitBefore) {
          // The token is static because the layout keeps its address after this call returns.
          static const Token kComma{Token::Literal, 0, 0, u","};
          (part == Integer ? l.integer : l.decimals).push_back(&kComma);
        } else if (!digitFollows) {
          ++l.scaleCommas;
        } else if (part == Integer) {
          l.grouping = true;
        }
        break;
      }
      case Token::Percent: {
        static const Token kPercent{Token::Literal, 0, 0, u"%"};
        // Each percent sign scales by a further 100 in FormatPlain and is also shown where it
        // stands.
        ++l.percents;
        (part == Integer    ? l.integer
         : part == Decimals ? l.decimals
                            : l.exponent)
            .push_back(&kPercent);
        break;
      }
      case Token::Exponent:
        if (!l.fraction) {
          l.exponentToken = &t;
          part = Exponent;
        }
        break;
      case Token::Slash:
        if (l.fraction && k == slash) {
          part = Denominator;
        } else {
          static const Token kSlash{Token::Literal, 0, 0, u"/"};
          l.integer.push_back(&kSlash);
        }
        break;
      case Token::Denominator:
        l.fixedDenominator = &t;
        break;
      default:
        if (part == Integer) l.integer.push_back(&t);
        if (part == Decimals) l.decimals.push_back(&t);
        if (part == Exponent) l.exponent.push_back(&t);
        if (part == Denominator) l.denominator.push_back(&t);
    }
  }
  if (l.fraction) {
    // The numerator is the last run of placeholders before the slash; what
    // precedes it (up to a literal) is the whole part.
    size_t end = l.integer.size();
    size_t begin = end;
    while (begin > 0 && l.integer[begin - 1]->kind == Token::Digit) --begin;
    // For "# ?/?" the run collected so far is #, a space and ?. The last ? becomes the numerator,
    // and # with the space remains as the whole part. For "?/?" nothing remains, and
    // FormatFraction then shows an improper fraction such as 3/2.
    l.numerator.assign(l.integer.begin() + long(begin), l.integer.end());
    l.integer.resize(begin);
  }
  return l;
}

void AppendTokens(const std::vector<const Token *> &run, std::u16string &out) {
  for (const Token *t : run)
    if (t->kind == Token::Literal) out += t->text;
}

// Shows the digits after the point: every digit for 0, significant ones
// for # (spaces for ? in place of trailing zeros).
void AppendDecimals(const std::vector<const Token *> &run, const std::string &digits,
                    std::u16string &out) {
  // The index of the last nonzero digit, or -1 if there is none. For 1.5 in "0.0#?" the digits are
  // "500" and this is 0: the 0 place shows 5, # shows nothing and ? a space. `digits` must have
  // one entry for each placeholder in the run.
  int last = -1;
  for (int k = 0; k < int(digits.size()); ++k)
    if (digits[size_t(k)] != '0') last = k;
  int index = 0;
  for (const Token *t : run) {
    if (t->kind != Token::Digit) {
      if (t->kind == Token::Literal) out += t->text;
      continue;
    }
    if (index <= last || t->ch == u'0')
      out += char16_t(digits[size_t(index)]);
    else if (t->ch == u'?')
      out += u' ';
    ++index;
  }
}

int CountDigits(const std::vector<const Token *> &run) {
  int n = 0;
  for (const Token *t : run) n += t->kind == Token::Digit;
  return n;
}

// Zero skips the scaling below and keeps exponent 0 with no digits, so "0.00E+00" shows 0.00E+00.
std::u16string FormatScientific(double v, const NumberLayout &l) {
  int integerPlaces = std::max(1, CountDigits(l.integer));
  int decimals = CountDigits(l.decimals);
  Decimal d = ToDecimal(v);
  int exponent = 0;
  bool engineering = false;
  for (const Token *t : l.integer)
    if (t->kind == Token::Digit) {
      // A leading # with several integer places ties the exponent to multiples of that count:
      // "##0.0E+0" shows 12345 as 12.3E+3. With a leading 0, as in "00.0E+0", the mantissa fills
      // every integer place instead.
      engineering = t->ch == u'#' && integerPlaces > 1;
      break;
    }
  auto exponentFor = [&](int point) {
    int e = point - 1;
    // Rounding down matters for negative exponents. With three places 0.00012 has e = -4, which
    // gives -6 and a mantissa of 120; truncation would give -3 and 0.12.
    if (engineering) return int(std::floor(double(e) / integerPlaces)) * integerPlaces;
    return e - (integerPlaces - 1);
  };
  Decimal m;
  if (!d.digits.empty()) {
    exponent = exponentFor(d.point);
    m = d;
    m.point -= exponent;
    m = RoundDecimal(m, decimals);
    // Rounding can add an integer digit: 9.99 in "0.0E+0" becomes 10.0. The exponent then rises by
    // one and the original digits are rounded afresh, not the rounded ones, which gives 1.0E+1.
    if (!engineering && m.point > integerPlaces) {
      exponent += 1;
      m = RoundDecimal(Decimal{d.digits, d.point - exponent}, decimals);
    }
  }
  std::u16string out;
  AppendInteger(l.integer, IntegerDigits(m), l.grouping, out);
  if (l.hasPoint) out += u'.';
  AppendDecimals(l.decimals, FractionDigits(m, decimals), out);
  out += l.exponentToken->text;
  // A negative exponent shows its minus with either form, while a plus appears only when the code
  // says E+.
  if (exponent < 0)
    out += u'-';
  else if (l.exponentToken->ch == u'+')
    out += u'+';
  AppendInteger(l.exponent, std::to_string(std::abs(exponent)), false, out);
  return out;
}

// The fraction n/d nearest to `v` with d below 10^digits, or with the given
// denominator; ties go to the smaller denominator. Numbers too large for a
// fraction to matter are n/1.
std::pair<double, int64_t> NearestFraction(double v, int digits, int64_t fixed) {
  constexpr double kExactLimit = 1e15;
  // A fixed denominator is not reduced, so 0.5 over 100 stays 50/100.
  if (fixed > 0) return {std::round(v * double(fixed)), fixed};
  if (v >= kExactLimit) return {std::round(v), 1};
  int64_t limit = 1;
  for (int k = 0; k < std::min(digits, kMaxFractionDigits); ++k) limit *= 10;
  double bestN = std::round(v);
  int64_t bestD = 1;
  double bestError = std::fabs(v - bestN);
  // The search runs upwards and stops at an exact match. For 0.3 with one digit, 1/3 is off by
  // about 0.033 and 2/7 by about 0.014, so 2/7 wins; 10 is outside the limit.
  for (int64_t den = 2; den < limit && bestError > 0; ++den) {
    double num = std::round(v * double(den));
    double error = std::fabs(v - num / double(den));
    // The strict comparison keeps the earlier denominator on a tie, so a multiple such as 2/4 does
    // not displace 1/2.
    if (error < bestError) {
      bestError = error;
      bestN = num;
      bestD = den;
    }
  }
  return {bestN, bestD};
}

std::u16string FormatFraction(double v, const NumberLayout &l) {
  bool hasWhole = CountDigits(l.integer) > 0;
  // Without places for a whole part everything goes into the numerator. `v` must not be negative,
  // as floor would otherwise move the whole part away from zero.
  double whole = hasWhole ? std::floor(v) : 0;
  // Zero tells NearestFraction that no denominator is fixed. The dereference relies on Parse
  // storing only one to nine digits in such a token.
  int64_t fixed = l.fixedDenominator ? int64_t(*TextToNumber(l.fixedDenominator->text)) : 0;
  auto [num, den] = NearestFraction(v - whole, CountDigits(l.denominator), fixed);
  // The fraction can round up to a full one: 2.96 in "# ?/?" has 1/1 nearest to 0.96, so it
  // becomes 3 with a blank fraction.
  if (hasWhole && num == double(den)) {
    whole += 1;
    num = 0;
  }
  std::u16string out;
  std::string wholeDigits = IntegerDigits(RoundDecimal(ToDecimal(whole), 0));
  // IntegerDigits gives nothing for zero; the explicit 0 keeps a zero value visible under "#",
  // while 0.5 still shows only its fraction.
  if (hasWhole && wholeDigits.empty() && num == 0) wholeDigits = "0";
  AppendInteger(l.integer, wholeDigits, l.grouping, out);
  if (hasWhole && num == 0) {
    // A whole number: the fraction's places are blank.
    size_t width = size_t(CountDigits(l.numerator) + 1 +
                          (l.fixedDenominator ? l.fixedDenominator->text.size()
                                              : size_t(CountDigits(l.denominator))));
    out.append(width, u' ');
    return out;
  }
  AppendInteger(l.numerator, IntegerDigits(RoundDecimal(ToDecimal(num), 0)), false, out);
  out += u'/';
  if (l.fixedDenominator) {
    out += l.fixedDenominator->text;
    AppendTokens(l.denominator, out);
    return out;
  }
  // The denominator is left-aligned: unused places after it are blank for ?.
  std::string denDigits = std::to_string(den);
  out += Ascii(denDigits);
  int index = 0;
  for (const Token *t : l.denominator) {
    if (t->kind == Token::Literal) {
      out += t->text;
    } else if (index++ >= int(denDigits.size()) && t->ch != u'#') {
      out += t->ch == u'?' ? u' ' : u'0';
    }
  }
  return out;
}

// `v` (not negative) shown by a number section; nullopt when its percent
// signs scale it past the largest double.
std::optional<std::u16string> FormatPlain(double v, const Section &s) {
  NumberLayout l = Layout(s);
  // Scaling comes before any rounding, so decimals apply to the shown number: 0.256 in "0%" is
  // 25.6 and then 26, and 1234567 in "0.0," is 1234.567 and then 1234.6.
  v *= std::pow(100.0, l.percents);
  v /= std::pow(1000.0, l.scaleCommas);
  if (!std::isfinite(v)) return std::nullopt;  // scaled past the doubles by %
  // General takes precedence over the placeholder layout, and only literals are shown beside it.
  for (const Token &t : s.tokens)
    if (t.kind == Token::General) {
      std::u16string out;
      for (const Token &u : s.tokens)
        out += u.kind == Token::General   ? FormatGeneral(v)
               : u.kind == Token::Literal ? u.text
                                          : u"";
      return out;
    }
  if (l.exponentToken) return FormatScientific(v, l);
  if (l.fraction) return FormatFraction(v, l);
  int decimals = CountDigits(l.decimals);
  Decimal d = RoundDecimal(ToDecimal(v), decimals);
  std::u16string out;
  std::string integer = IntegerDigits(d);
  // A section with neither integer places nor a point, such as one made only of quoted text, shows
  // no digits of the number.
  if (CountDigits(l.integer) == 0) {
    // ".00": the integer digits have no places of their own and go before the point.
    AppendTokens(l.integer, out);
    if (l.hasPoint) out += Ascii(integer);
  } else {
    AppendInteger(l.integer, integer, l.grouping, out);
  }
  if (l.hasPoint) out += u'.';
  AppendDecimals(l.decimals, FractionDigits(d, decimals), out);
  return out;
}

// ---- dates and times ---------------------------------------------------------------

constexpr std::u16string_view kMonthNames[] = {u"January",   u"February", u"March",    u"April",
                                               u"May",       u"June",     u"July",     u"August",
                                               u"September", u"October",  u"November", u"December"};
// The order makes index 0 Sunday, which the result of SerialWeekday has to match.
constexpr std::u16string_view kDayNames[] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                             u"Thursday", u"Friday", u"Saturday"};

std::u16string Padded(int64_t n, int width) {
  std::string s = std::to_string(n);
  if (int(s.size()) < width) s.insert(0, size_t(width) - s.size(), '0');
  return Ascii(s);
}

// Whether the m run at `k` means minutes: after an hour code or before a
// seconds code (literals between do not count).
bool IsMinutes(const std::vector<Token> &tokens, size_t k) {
  if (tokens[k].count > 2) return false;
  for (size_t j = k; j-- > 0;) {
    const Token &t = tokens[j];
    if (t.kind == Token::DatePart || t.kind == Token::Elapsed) {
      if (t.ch == u'h') return true;
      break;
    }
  }
  for (size_t j = k + 1; j < tokens.size(); ++j) {
    const Token &t = tokens[j];
    if (t.kind == Token::DatePart || t.kind == Token::Elapsed) return t.ch == u's';
  }
  return false;
}

std::optional<std::u16string> FormatDate(double serial, const Section &s, bool date1904) {
  const std::vector<Token> &tokens = s.tokens;
  // These settings are collected before output because AM/PM may stand after the hour it changes,
  // and the number of second decimals fixes the rounding of all the parts.
  int secondDecimals = 0;
  bool twelveHour = false;
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k].kind == Token::AmPm) twelveHour = true;
    if (tokens[k].kind == Token::Point && k > 0 && tokens[k - 1].kind == Token::DatePart &&
        tokens[k - 1].ch == u's') {
      int n = 0;
      while (k + 1 + size_t(n) < tokens.size() && tokens[k + 1 + size_t(n)].kind == Token::Digit &&
             tokens[k + 1 + size_t(n)].ch == u'0')
        ++n;
      secondDecimals = std::min(n, kMaxSecondDecimals);
    }
  }
  // Written as a negation so that NaN is refused too. The upper bound admits every time of day on
  // the last valid date.
  if (!(serial >= 0) || serial >= LastSerial(date1904) + 1) return std::nullopt;
  // The time counted in units of the shown precision, rounded once.
  double unitsPerSecond = std::pow(10.0, secondDecimals);
  double unitsPerDay = 86400.0 * unitsPerSecond;
  // One rounding for all parts keeps them consistent. Serial 0.999999 is 86399.9136 seconds: shown
  // to the second it becomes 86400, so the day advances and the clock reads 00:00:00, never 60
  // seconds. With one decimal it stays at 23:59:59.9.
  double units = std::round(serial * unitsPerDay);
  double day = std::floor(units / unitsPerDay);
  double unitsOfDay = units - day * unitsPerDay;
  int64_t secondsOfDay = int64_t(unitsOfDay / unitsPerSecond);
  int64_t subSecond = int64_t(unitsOfDay - double(secondsOfDay) * unitsPerSecond);
  std::optional<CivilDate> date = SerialToDate(day, date1904);
  if (!date) return std::nullopt;
  int64_t hour = secondsOfDay / 3600, minute = secondsOfDay / 60 % 60, second = secondsOfDay % 60;
  // Elapsed codes use the same rounded time as the clock codes, so "[h]:mm" cannot show an hour
  // and minute that disagree.
  double totalSeconds = day * 86400 + double(secondsOfDay);

  std::u16string out;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Token &t = tokens[k];
    switch (t.kind) {
      case Token::Literal:
        out += t.text;
        break;
      case Token::AmPm: {
        bool pm = hour >= 12;
        // The three-character form is A/P, whose letter is copied with its case; for AM/PM the
        // case of the first letter decides both.
        if (t.text.size() == 3)
          out += pm ? t.text[2] : t.text[0];
        else
          out += pm ? (t.text[0] == u'a' ? u"pm" : u"PM") : (t.text[0] == u'a' ? u"am" : u"AM");
        break;
      }
      case Token::Elapsed: {
        double divisor = t.ch == u'h' ? 3600 : t.ch == u'm' ? 60 : 1;
        // The total is not wrapped at a day or an hour: serial 1.5 under "[h]" gives 36 and under
        // "[m]" 2160.
        out += Padded(int64_t(std::floor(totalSeconds / divisor)), t.count);
        break;
      }
      case Token::Point:
        if (k > 0 && tokens[k - 1].kind == Token::DatePart && tokens[k - 1].ch == u's' &&
            secondDecimals > 0) {
          out += u'.';
          out += Padded(subSecond, secondDecimals);
          // The zeros after the point have already been written as the fraction, so their tokens
          // are skipped. Zeros beyond the cap are not skipped and appear as plain 0.
          k += size_t(secondDecimals);
        } else {
          out += u'.';
        }
        break;
      case Token::DatePart:
        switch (t.ch) {
          case u'y':
            out += t.count <= 2 ? Padded(date->year % 100, 2) : Padded(date->year, 4);
            break;
          case u'm':
            if (IsMinutes(tokens, k))
              out += Padded(minute, t.count);
            else if (t.count <= 2)
              out += Padded(date->month, t.count);
            else if (t.count == 3)
              out += kMonthNames[date->month - 1].substr(0, 3);
            else if (t.count == 5)
              out += kMonthNames[date->month - 1].substr(0, 1);
            else
              out += kMonthNames[date->month - 1];
            break;
          case u'd': {
            std::u16string_view name = kDayNames[SerialWeekday(day, date1904)];
            if (t.count <= 2)
              out += Padded(date->day, t.count);
            else
              out += t.count == 3 ? name.substr(0, 3) : name;
            break;
          }
          case u'h': {
            // Midnight and noon both leave remainder 0 and are shown as 12.
            int64_t h = twelveHour ? (hour % 12 == 0 ? 12 : hour % 12) : hour;
            out += Padded(h, std::min(t.count, 2));
            break;
          }
          case u's':
            out += Padded(second, std::min(t.count, 2));
            break;
        }
        break;
      // Placeholders have no number to show in a date section, so 0 and # appear as themselves.
      case Token::Digit:
        out += t.ch == u'?' ? u' ' : t.ch;
        break;
      case Token::Comma:
        out += u',';
        break;
      case Token::Percent:
        out += u'%';
        break;
      case Token::Slash:
        out += u'/';
        break;
      case Token::Denominator:
        out += t.text;
        break;
      case Token::General:
        out += FormatGeneral(serial);
        break;
      case Token::Exponent:
        out += t.text;
        out += t.ch;
        break;
      case Token::At:
        break;
    }
  }
  return out;
}

// The section that shows `v`, and whether it shows the minus sign itself.
const Section *ChooseSection(const std::vector<Section> &sections, double v, bool &withSign) {
  std::vector<const Section *> numeric;
  // At most three sections serve numbers. Those with @ are passed over, except the first, which is
  // taken regardless so that numeric[0] exists.
  for (const Section &s : sections)
    if (numeric.size() < 3 && (!s.hasText || &s == &sections.front())) numeric.push_back(&s);
  withSign = false;
  if (numeric[0]->condition) {
    withSign = true;
    // Conditions are tried in order and the third section takes the rest: in
    // "[<10]0.0;[<100]0;#,##0", 5 uses the first, 50 the second and 500 the third. If nothing is
    // left, the null result makes FormatNumber return nullopt.
    if (numeric[0]->condition->holds(v)) return numeric[0];
    if (numeric.size() > 1 && numeric[1]->condition) {
      if (numeric[1]->condition->holds(v)) return numeric[1];
      return numeric.size() > 2 ? numeric[2] : nullptr;
    }
    if (numeric.size() > 1) {
      withSign = numeric.size() > 2 || v >= 0;
      return numeric.size() > 2 && v == 0 ? numeric[2] : numeric[1];
    }
    return nullptr;
  }
  if (numeric.size() == 1 || v > 0 || (v == 0 && numeric.size() == 2)) {
    // A lone section serves every number, so the caller adds the minus. With two or more, the
    // negative section shows its own marks: -1.5 in "0.0;(0.0)" gives (1.5).
    withSign = numeric.size() == 1;
    return numeric[0];
  }
  if (v < 0) return numeric[1];
  return numeric[2];
}

}  // namespace

std::u16string FormatGeneral(double value) {
  assert(std::isfinite(value));
  double a = std::fabs(value);
  std::u16string sign = value < 0 ? u"-" : u"";
  if (a == 0) return u"0";
  constexpr double kSmallest = 1e-4, kLargest = 1e11;
  Decimal d = ToDecimal(a);
  if (a >= kSmallest && a < kLargest) {
    // Fixed: as many decimals as fit in the width beside the integer digits.
    int integerDigits = std::max(1, d.point);
    // One character goes to the point and the rest to decimals. Pi has one integer digit, leaving
    // nine decimals: 3.141592654. The sign is not counted in the width.
    int decimals = std::max(0, kGeneralWidth - integerDigits - 1);
    Decimal r = RoundDecimal(d, decimals);
    // Rounding can push the number past the width: 99999999999.7 becomes a 12-digit integer, so it
    // falls through to the scientific form and shows 1E+11.
    if (!r.digits.empty() && r.point <= kGeneralWidth) {
      std::string integer = IntegerDigits(r);
      std::string fraction = FractionDigits(r, decimals);
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      return sign +
             Ascii((integer.empty() ? "0" : integer) + (fraction.empty() ? "" : "." + fraction));
    }
  }
  // Scientific: d.dddddE+XX in the same width.
  int exponent = d.point - 1;
  int exponentWidth = std::abs(exponent) >= 100 ? 3 : 2;
  int decimals = kGeneralWidth - 1 - 1 - 2 - exponentWidth;  // "d." "E+" digits
  // Setting the point to 1 turns the digits into a mantissa between 1 and 10; a carry to 10 is
  // undone below by raising the exponent.
  Decimal m = RoundDecimal(Decimal{d.digits, 1}, decimals);
  if (m.point > 1) {
    exponent += 1;
    m.point = 1;
  }
  std::string fraction = FractionDigits(m, decimals);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string mantissa = IntegerDigits(m) + (fraction.empty() ? "" : "." + fraction);
  char e[16];
  std::snprintf(e, sizeof e, "E%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return sign + Ascii(mantissa + e);
}

std::optional<std::u16string> FormatNumber(double value, std::u16string_view code, bool date1904) {
  if (!std::isfinite(value)) return std::nullopt;
  std::optional<std::vector<Section>> sections = Parse(code);
  if (!sections) return std::nullopt;
  bool withSign = false;
  const Section *s = ChooseSection(*sections, value, withSign);
  if (!s) return std::nullopt;
  if (s->isDate) {
    // When the section shows the sign itself, a negative date is formatted by its magnitude.
    // Otherwise it stays negative and FormatDate refuses it.
    if (value < 0 && !withSign) value = -value;
    return FormatDate(value, *s, date1904);
  }
  std::optional<std::u16string> body = FormatPlain(std::fabs(value), *s);
  // The minus goes before everything, literals included, so -5 in a section with a leading
  // currency symbol has the minus in front of the symbol.
  if (body && value < 0 && withSign) body->insert(body->begin(), u'-');
  return body;
}

std::u16string FormatTextValue(std::u16string_view text, std::u16string_view code) {
  std::optional<std::vector<Section>> sections = Parse(code);
  // An unreadable code leaves the text unchanged, whereas FormatNumber reports failure with
  // nullopt.
  if (!sections) return std::u16string(text);
  const Section *s = nullptr;
  // The fourth section is the text section even without @, in which case only its literals appear.
  // With fewer sections, the last one holding @ is used, and without one the text passes through
  // as it is.
  if (sections->size() >= 4)
    s = &(*sections)[3];
  else
    for (const Section &candidate : *sections)
      if (candidate.hasText) s = &candidate;
  if (!s) return std::u16string(text);
  std::u16string out;
  for (const Token &t : s->tokens) {
    if (t.kind == Token::At) out += text;
    if (t.kind == Token::Literal) out += t.text;
  }
  return out;
}

}  // namespace xllhost
