// Math and trigonometry: the rows of the function table and their procedures.
// Rounding works on the 15 significant digits that Excel shows, so that
// ROUND(1.745, 2) is 1.75 although the double is 1.74499...; the aggregates
// read their ranges through CollectNumbers and Grid.
#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

using Args = std::span<const Value>;
using Kind = Value::Kind;

constexpr double kPi = 3.14159265358979323846;
// Excel refuses trigonometric arguments of this magnitude or more (#NUM!).
constexpr double kTrigLimit = 134217728.0;  // 2^27
// Integers from here on are no longer exact in a double: GCD, LCM, BASE refuse them.
constexpr double kExactLimit = 9007199254740992.0;  // 2^53
constexpr double kMaxFactorial = 170;               // FACT(171) overflows
constexpr double kMaxDoubleFactorial = 300;         // FACTDOUBLE(301) overflows
constexpr int kSignificantDigits = 15;
constexpr double kPlacesBound = 400;  // past the doubles' decimal exponents both ways
constexpr int kMinRadix = 2, kMaxRadix = 36;
constexpr size_t kMaxRadixText = 255;  // DECIMAL's and ARABIC's longest text
constexpr double kMaxBaseLength = 255;
constexpr double kMaxRoman = 3999;
constexpr int kRomanForms = 4;  // forms 0 (classic) to 4 (simplest)

Value Error(ErrorCode e) { return Value::error(e); }
bool Given(Args a, size_t i) { return i < a.size() && a[i].kind() != Kind::Missing; }
// An N or I argument's number, or `fallback` when it was omitted.
double NumberOr(Args a, size_t i, double fallback) {
  return Given(a, i) ? a[i].asNumber() : fallback;
}

// ---- decimal rounding --------------------------------------------------------

// The 15 significant digits of a finite x: x = 0.digits * 10^(exponent + 1),
// digits as an integer of 15 digits (0 for x == 0).
struct ShownDigits {
  bool negative = false;
  int64_t digits = 0;
  int exponent = 0;
};

ShownDigits ShownDigitsOf(double x) {
  char buf[40];
  auto end = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific,
                           kSignificantDigits - 1)
                 .ptr;
  ShownDigits d;
  d.negative = x < 0;
  for (const char *p = buf; p < end && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') d.digits = d.digits * 10 + (*p - '0');
  const char *e = std::find(buf, end, 'e');
  if (e != end) std::from_chars(e + 1 + (e[1] == '+'), end, d.exponent);
  return d;
}

// The double nearest to sign * m * 10^scale: infinity above the doubles' range, 0 below it.
double FromDigits(bool negative, int64_t m, int scale) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%lld", (long long)m);
  n += std::snprintf(buf + n, sizeof buf - size_t(n), "e%d", scale);
  double r = 0;
  if (std::from_chars(buf, buf + n, r).ec == std::errc::result_out_of_range)
    r = scale > 0 ? HUGE_VAL : 0;
  return negative ? -r : r;
}

// x rounded to the 15 significant digits that Excel shows.
double Round15(double x) {
  if (x == 0 || !std::isfinite(x)) return x;
  ShownDigits d = ShownDigitsOf(x);
  return FromDigits(d.negative, d.digits, d.exponent - (kSignificantDigits - 1));
}

enum class Rounding { Nearest, TowardZero, AwayFromZero };

// x rounded to `places` decimal places (negative: to tens, hundreds...) on its
// 15 shown digits. Half rounds away from zero. Away from zero adds one unit
// to the number cut toward zero, as Excel's ROUNDUP does.
double RoundPlaces(double x, double places, Rounding how) {
  if (x == 0 || !std::isfinite(x)) return x;
  // Beyond these bounds every double is kept whole, or rounds to 0 or to one unit.
  places = std::clamp(places, -kPlacesBound, kPlacesBound);
  ShownDigits d = ShownDigitsOf(x);
  int kept = d.exponent + 1 + int(places);  // how many of the 15 digits stay
  if (kept >= kSignificantDigits) return x;
  int scale = -int(places);
  if (kept < 0) {  // x lies below half a unit
    return how == Rounding::AwayFromZero ? FromDigits(d.negative, 1, scale) : 0;
  }
  int64_t cut = 1;
  for (int i = kept; i < kSignificantDigits; ++i) cut *= 10;
  int64_t m = d.digits / cut, dropped = d.digits % cut;
  if (how == Rounding::Nearest && dropped * 2 >= cut) ++m;
  double r = FromDigits(d.negative, m, scale);
  if (how == Rounding::AwayFromZero && dropped != 0) r += FromDigits(d.negative, 1, scale);
  return r;
}

// n rounded to a multiple of `step` (non-zero) in the direction `up` (toward
// +infinity in units of step) or down, the quotient taken on its 15 digits.
double ToMultiple(double n, double step, bool up) {
  double q = Round15(n / step);
  return (up ? std::ceil(q) : std::floor(q)) * step;
}

// ---- the Analysis ToolPak's arguments ----------------------------------------

// The ToolPak numbers of a call's S arguments in `out` (as long as `a`); the
// first failure's error value otherwise.
std::optional<Value> ToolPakNumbers(Call &call, Args a, std::span<double> out) {
  assert(out.size() >= a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ErrorCode error = ErrorCode::Value;
    std::optional<double> n = ToolPakNumber(a[i], error, call.date1904());
    if (!n) return Error(error);
    out[i] = *n;
  }
  return std::nullopt;
}

// ---- one-argument functions --------------------------------------------------

template <double (*F)(double)>
Value Plain(Call &, Args a) {
  return NumberResult(F(a[0].asNumber()));
}

double Abs(double x) { return std::fabs(x); }
double Sign(double x) { return x > 0 ? 1 : x < 0 ? -1 : 0; }
double Degrees(double x) { return x * (180 / kPi); }
double Radians(double x) { return x * (kPi / 180); }
double IntPart(double x) { return std::floor(x); }
double Acot(double x) { return kPi / 2 - std::atan(x); }

// EVEN and ODD: away from zero to the next even (odd) integer.
double Even(double x) {
  double r = std::ceil(std::fabs(Round15(x)) / 2) * 2;
  return x < 0 ? -r : r;
}
double Odd(double x) {
  double r = std::ceil((std::fabs(Round15(x)) - 1) / 2) * 2 + 1;
  return x < 0 ? -r : r;
}

// A function defined on part of the line: #NUM! outside `inDomain`.
template <double (*F)(double), bool (*InDomain)(double)>
Value Partial(Call &, Args a) {
  double x = a[0].asNumber();
  if (!InDomain(x)) return Error(ErrorCode::Num);
  return NumberResult(F(x));
}

bool InUnit(double x) { return x >= -1 && x <= 1; }
bool AtLeastOne(double x) { return x >= 1; }
bool InsideUnit(double x) { return x > -1 && x < 1; }
bool OutsideUnit(double x) { return x < -1 || x > 1; }
bool Positive(double x) { return x > 0; }
bool NonNegative(double x) { return x >= 0; }
bool TrigRange(double x) { return std::fabs(x) < kTrigLimit; }

// Wrappers: the standard library's functions may not have their address taken.
double Acos(double x) { return std::acos(x); }
double Acosh(double x) { return std::acosh(x); }
double Asin(double x) { return std::asin(x); }
double Asinh(double x) { return std::asinh(x); }
double Atan(double x) { return std::atan(x); }
double Atanh(double x) { return std::atanh(x); }
double Cosh(double x) { return std::cosh(x); }
double Sinh(double x) { return std::sinh(x); }
double Tanh(double x) { return std::tanh(x); }
double Exp(double x) { return std::exp(x); }
double Ln(double x) { return std::log(x); }
double Log10(double x) { return std::log10(x); }
double Sqrt(double x) { return std::sqrt(x); }
double Acoth(double x) { return 0.5 * std::log((x + 1) / (x - 1)); }
double Sech(double x) { return 1 / std::cosh(x); }

// Excel reduces trigonometric arguments by the 64-bit pi of the x87 unit,
// not by the exact one: SIN(PI()) is 1.22514845490862E-16 and COS(PI()/2)
// 6.1257422745431E-17. Half that pi in three parts of at most 26 bits, so
// that k * part is exact for every k below 2^27 (Cody and Waite's reduction):
constexpr double kHalfPi64[] = {0x1.921fb5p+0, 0x1.110b46p-26, 0x1.1a8p-54};

// x = k * (pi64 / 2) + r with |r| <= pi64 / 4 for |x| < 2^27; returns r,
// `quadrant` k mod 4.
double Reduce(double x, int &quadrant) {
  double k = std::nearbyint(x / (kHalfPi64[0] + kHalfPi64[1]));
  quadrant = int(std::fmod(std::fmod(k, 4) + 4, 4));
  return ((x - k * kHalfPi64[0]) - k * kHalfPi64[1]) - k * kHalfPi64[2];
}

double Sin(double x) {
  int q = 0;
  double r = Reduce(x, q);
  double s = q % 2 == 0 ? std::sin(r) : std::cos(r);
  return q >= 2 ? -s : s;
}
double Cos(double x) {
  int q = 0;
  double r = Reduce(x, q);
  double c = q % 2 == 0 ? std::cos(r) : std::sin(r);
  return q == 1 || q == 2 ? -c : c;
}
double Tan(double x) { return Sin(x) / Cos(x); }

// The reciprocal functions with a pole at 0 (#DIV/0! there) and Excel's bound
// on the argument (#NUM! beyond it).
template <double (*F)(double)>
Value Reciprocal(Call &, Args a) {
  double x = a[0].asNumber();
  if (!TrigRange(x)) return Error(ErrorCode::Num);
  if (x == 0) return Error(ErrorCode::Div0);
  return NumberResult(1 / F(x));
}

// FACT: n! of n truncated; #NUM! below 0 or above 170.
Value Fact(Call &, Args a) {
  double n = std::trunc(a[0].asNumber());
  if (n < 0 || n > kMaxFactorial) return Error(ErrorCode::Num);
  double r = 1;
  for (double i = 2; i <= n; ++i) r *= i;
  return NumberResult(r);
}

// FACTDOUBLE: n!! of n truncated (1 for -1 and 0); #NUM! below -1.
Value FactDouble(Call &call, Args a) {
  double x = 0;
  if (std::optional<Value> e = ToolPakNumbers(call, a, {&x, 1})) return *e;
  double n = std::trunc(x);
  if (n < -1 || n > kMaxDoubleFactorial) return Error(ErrorCode::Num);
  double r = 1;
  for (double i = n; i > 1; i -= 2) r *= i;
  return NumberResult(r);
}

// ---- two-argument functions --------------------------------------------------

// ATAN2(x, y): the angle of the point (x, y); #DIV/0! at the origin.
Value Atan2(Call &, Args a) {
  double x = a[0].asNumber(), y = a[1].asNumber();
  if (x == 0 && y == 0) return Error(ErrorCode::Div0);
  return NumberResult(std::atan2(y, x));
}

// POWER: the ^ operator's rule.
Value Power(Call &, Args a) { return PowerOf(a[0].asNumber(), a[1].asNumber()); }

// MOD: the remainder with the sign of the divisor; #DIV/0! for 0.
Value Mod(Call &, Args a) {
  double n = a[0].asNumber(), d = a[1].asNumber();
  if (d == 0) return Error(ErrorCode::Div0);
  double r = std::fmod(n, d);
  if (r != 0 && (r < 0) != (d < 0)) r += d;
  return NumberResult(r);
}

// QUOTIENT: the quotient truncated toward zero.
Value Quotient(Call &call, Args a) {
  double x[2] = {};
  if (std::optional<Value> e = ToolPakNumbers(call, a, x)) return *e;
  if (x[1] == 0) return Error(ErrorCode::Div0);
  return NumberResult(std::trunc(x[0] / x[1]));
}

// SQRTPI: the square root of n * pi; #NUM! below 0.
Value SqrtPi(Call &call, Args a) {
  double x = 0;
  if (std::optional<Value> e = ToolPakNumbers(call, a, {&x, 1})) return *e;
  if (x < 0) return Error(ErrorCode::Num);
  return NumberResult(std::sqrt(x * kPi));
}

// LOG(n, [base 10]); LN and LOG10 are its one-argument forms.
Value Log(Call &, Args a) {
  double n = a[0].asNumber(), base = NumberOr(a, 1, 10);
  if (n <= 0 || base <= 0) return Error(ErrorCode::Num);
  if (base == 1) return Error(ErrorCode::Div0);
  return NumberResult(base == 10 ? std::log10(n) : std::log(n) / std::log(base));
}

// ROUND, ROUNDDOWN, ROUNDUP and TRUNC: to a number of decimal places
// (truncated; omitted for TRUNC: 0).
template <Rounding How>
Value RoundTo(Call &, Args a) {
  return NumberResult(RoundPlaces(a[0].asNumber(), std::trunc(NumberOr(a, 1, 0)), How));
}

// MROUND: to the nearest multiple; #NUM! when the signs differ; 0 for a 0
// multiple; an empty cell as the multiple is #VALUE!.
Value MRound(Call &call, Args a) {
  double x[2] = {};
  if (std::optional<Value> e = ToolPakNumbers(call, a, x)) return *e;
  if (a[1].isEmpty()) return Error(ErrorCode::Value);
  double n = x[0], m = x[1];
  if (m == 0 || n == 0) return Value::number(0);
  if ((n < 0) != (m < 0)) return Error(ErrorCode::Num);
  return NumberResult(RoundPlaces(n / m, 0, Rounding::Nearest) * m);
}

// n choose k for whole 0 <= k <= n, exact while below 2^53; infinity once it
// overflows (which ends the loop after some thousand steps at most).
double Binomial(double n, double k) {
  k = std::min(k, n - k);
  double r = 1;
  for (double i = 1; i <= k && std::isfinite(r); ++i) r = r * (n - k + i) / i;
  return r;
}

// COMBIN: k-subsets of n (both truncated); #NUM! unless 0 <= k <= n.
Value Combin(Call &, Args a) {
  double n = std::trunc(a[0].asNumber()), k = std::trunc(a[1].asNumber());
  if (n < 0 || k < 0 || k > n) return Error(ErrorCode::Num);
  return NumberResult(Binomial(n, k));
}

// COMBINA: k-multisets of n; #NUM! for negatives and for n = 0 < k.
Value Combina(Call &, Args a) {
  double n = std::trunc(a[0].asNumber()), k = std::trunc(a[1].asNumber());
  if (n < 0 || k < 0 || (n == 0 && k > 0)) return Error(ErrorCode::Num);
  if (k == 0) return Value::number(1);
  return NumberResult(Binomial(n + k - 1, k));
}

// ---- floors and ceilings -------------------------------------------------------

// FLOOR(n, s) and CEILING(n, s), the compatibility forms: a positive number
// with a negative step is #NUM!; a negative step rounds negative numbers
// toward zero (FLOOR) or away from it (CEILING). FLOOR by a 0 step is
// #DIV/0!, CEILING's is 0.
template <bool Up>
Value CompatibleMultiple(Call &, Args a) {
  double n = a[0].asNumber(), s = a[1].asNumber();
  if (n == 0) return Value::number(0);
  if (s == 0) return Up ? Value::number(0) : Error(ErrorCode::Div0);
  if (n > 0 && s < 0) return Error(ErrorCode::Num);
  return NumberResult(ToMultiple(n, s, Up));
}

// FLOOR.PRECISE, CEILING.PRECISE, ISO.CEILING and the .MATH forms: the step's
// sign is ignored (default 1; 0 gives 0). The .MATH forms' mode, when non-zero,
// turns the rounding of negative numbers toward zero (FLOOR.MATH) or away from
// it (CEILING.MATH).
template <bool Up>
Value PreciseMultiple(Call &, Args a) {
  double n = a[0].asNumber(), s = std::fabs(NumberOr(a, 1, 1));
  bool modeTurns = Given(a, 2) && a[2].asNumber() != 0 && n < 0;
  if (s == 0 || n == 0) return Value::number(0);
  return NumberResult(ToMultiple(n, s, modeTurns ? !Up : Up));
}

// ---- radix forms ------------------------------------------------------------------

// Radixes 2..36 (digits 0-9, then A-Z).
bool RadixInRange(double radix) { return radix >= kMinRadix && radix <= kMaxRadix; }

// BASE(number, radix, [min_length]): the digits of a whole number in a radix,
// padded with zeros; #NUM! out of 0..2^53, 2..36, 0..255.
Value Base(Call &, Args a) {
  double n = std::trunc(a[0].asNumber()), radix = std::trunc(a[1].asNumber());
  double minLength = std::trunc(NumberOr(a, 2, 0));
  if (n < 0 || n >= kExactLimit || !RadixInRange(radix) || minLength < 0 ||
      minLength > kMaxBaseLength)
    return Error(ErrorCode::Num);
  std::u16string digits;
  auto r = uint64_t(radix);
  for (auto v = uint64_t(n); v != 0; v /= r) {
    unsigned d = unsigned(v % r);
    digits.push_back(char16_t(d < 10 ? u'0' + d : u'A' + d - 10));
  }
  while (digits.size() < size_t(minLength)) digits.push_back(u'0');
  std::reverse(digits.begin(), digits.end());
  return Value::text(std::move(digits));
}

// DECIMAL(text, radix): the number a text of digits stands for in a radix
// (letters in either case); #NUM! for another character or a radix out of
// 2..36, #VALUE! for a text of more than 255 characters.
Value DecimalOf(Call &, Args a) {
  const std::u16string &text = a[0].asText();
  double radix = std::trunc(a[1].asNumber());
  if (text.size() > kMaxRadixText) return Error(ErrorCode::Value);
  if (!RadixInRange(radix)) return Error(ErrorCode::Num);
  double r = 0;
  for (char16_t c : text) {
    int d = c >= u'0' && c <= u'9'   ? c - u'0'
            : c >= u'A' && c <= u'Z' ? c - u'A' + 10
            : c >= u'a' && c <= u'z' ? c - u'a' + 10
                                     : kMaxRadix;
    if (d >= radix) return Error(ErrorCode::Num);
    r = r * radix + d;
  }
  return NumberResult(r);
}

// ---- Roman numerals -----------------------------------------------------------------

struct RomanPart {
  const char16_t *letters;
  int value;
  int form;  // the least form that writes it
};

// The letters and the subtractive pairs, largest first: form 0 knows the
// classic pairs, each later form subtracts across one more step.
constexpr RomanPart kRomanParts[] = {
    {u"M", 1000, 0}, {u"IM", 999, 4}, {u"VM", 995, 3}, {u"XM", 990, 2}, {u"LM", 950, 1},
    {u"CM", 900, 0}, {u"D", 500, 0},  {u"ID", 499, 4}, {u"VD", 495, 3}, {u"XD", 490, 2},
    {u"LD", 450, 1}, {u"CD", 400, 0}, {u"C", 100, 0},  {u"IC", 99, 2},  {u"VC", 95, 1},
    {u"XC", 90, 0},  {u"L", 50, 0},   {u"IL", 49, 2},  {u"VL", 45, 1},  {u"XL", 40, 0},
    {u"X", 10, 0},   {u"IX", 9, 0},   {u"V", 5, 0},    {u"IV", 4, 0},   {u"I", 1, 0},
};

// The ROMAN form argument: omitted or TRUE 0, FALSE 4, else a number 0..4
// truncated; nullopt with `error` for anything else.
std::optional<int> RomanForm(const Value &v, ErrorCode &error) {
  if (v.kind() == Kind::Missing) return 0;
  if (v.kind() == Kind::Bool) return v.asBool() ? 0 : kRomanForms;
  std::optional<double> n = ToNumber(v, error);
  if (!n) return std::nullopt;
  double form = std::trunc(*n);
  if (form < 0 || form > kRomanForms) {
    error = ErrorCode::Value;
    return std::nullopt;
  }
  return int(form);
}

// ROMAN(number, [form]): 0 is ""; #VALUE! outside 0..3999. Each step writes
// the largest part the form allows.
Value Roman(Call &, Args a) {
  double n = std::trunc(a[0].asNumber());
  ErrorCode error = ErrorCode::Value;
  std::optional<int> form = RomanForm(a.size() > 1 ? a[1] : Value::missing(), error);
  if (!form) return Error(error);
  if (n < 0 || n > kMaxRoman) return Error(ErrorCode::Value);
  std::u16string out;
  for (int rest = int(n); rest > 0;) {
    for (const RomanPart &p : kRomanParts) {
      if (p.form > *form || p.value > rest) continue;
      out += p.letters;
      rest -= p.value;
      break;
    }
  }
  return Value::text(std::move(out));
}

// The value of a Roman letter in either case; 0 for another character.
int RomanLetter(char16_t c) {
  constexpr std::u16string_view kLetters = u"IVXLCDM";
  constexpr int kValues[] = {1, 5, 10, 50, 100, 500, 1000};
  size_t i = kLetters.find(FoldCase(c));
  return i == std::u16string_view::npos ? 0 : kValues[i];
}

// ARABIC(text): read from the right, a letter smaller than the largest seen
// so far subtracts, any other adds; either case, an optional leading minus,
// surrounding spaces ignored, "" is 0. #VALUE! for other characters or a text
// of more than 255 characters.
Value Arabic(Call &, Args a) {
  std::u16string_view t = a[0].asText();
  if (t.size() > kMaxRadixText) return Error(ErrorCode::Value);
  while (!t.empty() && t.front() == u' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == u' ') t.remove_suffix(1);
  bool negative = !t.empty() && t.front() == u'-';
  if (negative) t.remove_prefix(1);
  double total = 0;
  int largest = 0;
  for (size_t i = t.size(); i-- > 0;) {
    int v = RomanLetter(t[i]);
    if (v == 0) return Error(ErrorCode::Value);
    total += v < largest ? -v : v;
    largest = std::max(largest, v);
  }
  return NumberResult(negative ? -total : total);
}

// ---- aggregates over numbers ----------------------------------------------------------

// Runs `f` over the numbers of the arguments by the SUM rules; an error met
// is the result.
template <class F>
Value OverNumbers(Call &call, Args a, F &&f) {
  std::vector<double> xs;
  if (std::optional<ErrorCode> e = CollectNumbers(call, a, Aggregate::Numbers, xs))
    return Error(*e);
  return NumberResult(f(xs));
}

// SUM: the sum of the numbers (logicals and texts count only as direct arguments).
Value Sum(Call &call, Args a) {
  return OverNumbers(call, a, [](const std::vector<double> &xs) {
    double s = 0;
    for (double x : xs) s += x;
    return s;
  });
}

// PRODUCT: 0 when no number is given.
Value Product(Call &call, Args a) {
  return OverNumbers(call, a, [](const std::vector<double> &xs) {
    double p = xs.empty() ? 0 : 1;
    for (double x : xs) p *= x;
    return p;
  });
}

// SUMSQ: the sum of the squares of the numbers.
Value SumSq(Call &call, Args a) {
  return OverNumbers(call, a, [](const std::vector<double> &xs) {
    double s = 0;
    for (double x : xs) s += x * x;
    return s;
  });
}

// The one-area parts of an argument: a reference area by area, any other
// value as it is.
std::vector<Value> Parts(const Value &v) {
  if (v.kind() != Kind::Reference) return {v};
  const Reference &r = v.asReference();
  std::vector<Value> parts;
  for (const Area &area : r.areas) parts.push_back(Value::reference(Reference{r.sheetId, {area}}));
  return parts;
}

// ---- whole-number lists: GCD, LCM, MULTINOMIAL ----------------------------------------

// One value of a whole-number list, read as a ToolPak number: appends it
// truncated; #NUM! for negatives and from 2^53 on. Returns the error,
// nullopt when it was taken.
std::optional<ErrorCode> AddWhole(Call &call, const Value &v, std::vector<double> &out) {
  ErrorCode error = ErrorCode::Value;
  std::optional<double> n = ToolPakNumber(v, error, call.date1904());
  if (!n) return error;
  double w = std::trunc(*n);
  if (w < 0 || w >= kExactLimit) return ErrorCode::Num;
  out.push_back(w);
  return std::nullopt;
}

// The whole numbers of one area or array (see CollectWhole).
std::optional<ErrorCode> AddWholeOfPart(Call &call, const Value &part, std::vector<double> &out) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Grid> g = Grid::of(call, part, error);
  if (!g) return error;
  bool single = g->rows() == 1 && g->columns() == 1;
  int64_t stored = 0;
  std::optional<ErrorCode> failed;
  g->forEachValue([&](int32_t, int32_t, const Value &v) {
    ++stored;
    failed = AddWhole(call, v, out);
    return !failed;
  });
  if (failed) return failed;
  if (!single && stored < int64_t(g->rows()) * g->columns()) out.push_back(0);
  return std::nullopt;
}

// The whole numbers of GCD's, LCM's and MULTINOMIAL's arguments: an empty
// cell referred to alone is skipped, empty cells of a larger range are 0, an
// omitted argument is #N/A. #VALUE! when nothing at all is given.
std::optional<ErrorCode> CollectWhole(Call &call, Args a, std::vector<double> &out) {
  for (const Value &arg : a) {
    if (arg.kind() == Kind::Missing) return ErrorCode::NA;
    for (const Value &part : Parts(arg))
      if (std::optional<ErrorCode> e = AddWholeOfPart(call, part, out)) return e;
  }
  if (out.empty()) return ErrorCode::Value;
  return std::nullopt;
}

// Euclid's greatest common divisor of two whole numbers.
double Gcd(double x, double y) {
  while (y != 0) {
    double r = std::fmod(x, y);
    x = y;
    y = r;
  }
  return x;
}

// GCD: the greatest common divisor (0 when all numbers are 0).
Value GcdOf(Call &call, Args a) {
  std::vector<double> xs;
  if (std::optional<ErrorCode> e = CollectWhole(call, a, xs)) return Error(*e);
  double g = 0;
  for (double x : xs) g = Gcd(g, x);
  return NumberResult(g);
}

// LCM: 0 when any number is 0; #NUM! when the result reaches 2^53.
Value LcmOf(Call &call, Args a) {
  std::vector<double> xs;
  if (std::optional<ErrorCode> e = CollectWhole(call, a, xs)) return Error(*e);
  double l = 1;
  for (double x : xs) {
    if (x == 0) return Value::number(0);
    l = l / Gcd(l, x) * x;
    if (l >= kExactLimit) return Error(ErrorCode::Num);
  }
  return NumberResult(l);
}

// MULTINOMIAL: (sum of n)! / product of n! as a product of binomials.
Value Multinomial(Call &call, Args a) {
  std::vector<double> xs;
  if (std::optional<ErrorCode> e = CollectWhole(call, a, xs)) return Error(*e);
  double total = 0, r = 1;
  for (double x : xs) {
    total += x;
    r *= Binomial(total, x);
  }
  return NumberResult(r);
}

// ---- arrays ------------------------------------------------------------------------------

// The grids of a call's array arguments (kind Z: calculated as in an array
// formula); nullopt with `error` set when one has none.
std::optional<std::vector<Grid>> GridsOf(Call &call, Args a, ErrorCode &error) {
  std::vector<Grid> grids;
  for (const Value &v : a) {
    std::optional<Grid> g = Grid::of(call, call.forceArray(v), error);
    if (!g) return std::nullopt;
    grids.push_back(std::move(*g));
  }
  return grids;
}

// The first error value stored in a grid, if any.
std::optional<ErrorCode> FirstError(const Grid &g) {
  std::optional<ErrorCode> e;
  g.forEachValue([&](int32_t, int32_t, const Value &v) {
    if (v.kind() == Kind::Error) e = v.asError();
    return !e;
  });
  return e;
}

// SUMPRODUCT: the sum of element-wise products of same-shaped arrays;
// elements that are not numbers count 0; #VALUE! for shapes that differ.
Value SumProduct(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<std::vector<Grid>> grids = GridsOf(call, a, error);
  if (!grids) return Error(error);
  const Grid &first = grids->front();
  for (const Grid &g : *grids)
    if (g.rows() != first.rows() || g.columns() != first.columns()) return Error(ErrorCode::Value);
  for (const Grid &g : *grids)
    if (std::optional<ErrorCode> e = FirstError(g)) return Error(*e);
  double sum = 0;
  first.forEachValue([&](int32_t r, int32_t c, const Value &v) {
    if (v.kind() != Kind::Number) return true;
    double p = v.asNumber();
    for (size_t k = 1; k < grids->size() && p != 0; ++k) {
      Value w = (*grids)[k].at(r, c);
      p = w.kind() == Kind::Number ? p * w.asNumber() : 0;
    }
    sum += p;
    return true;
  });
  return NumberResult(sum);
}

// SUMX2MY2, SUMX2PY2 and SUMXMY2: sums over the pairs of numbers at the same
// position of two arrays of as many elements (#N/A otherwise); pairs with
// another value are skipped.
template <double (*Term)(double, double)>
Value SumOfPairs(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<std::vector<Grid>> grids = GridsOf(call, a, error);
  if (!grids) return Error(error);
  const Grid &x = (*grids)[0], &y = (*grids)[1];
  if (int64_t(x.rows()) * x.columns() != int64_t(y.rows()) * y.columns())
    return Error(ErrorCode::NA);
  for (const Grid &g : *grids)
    if (std::optional<ErrorCode> e = FirstError(g)) return Error(*e);
  double sum = 0;
  x.forEachValue([&](int32_t r, int32_t c, const Value &v) {
    int64_t i = int64_t(r) * x.columns() + c;
    Value w = y.at(int32_t(i / y.columns()), int32_t(i % y.columns()));
    if (v.kind() == Kind::Number && w.kind() == Kind::Number)
      sum += Term(v.asNumber(), w.asNumber());
    return true;
  });
  return NumberResult(sum);
}

double X2MinusY2(double x, double y) { return x * x - y * y; }
double X2PlusY2(double x, double y) { return x * x + y * y; }
double XMinusYSquared(double x, double y) { return (x - y) * (x - y); }

// A matrix of numbers, row by row.
struct Matrix {
  int32_t rows = 0, columns = 0;
  std::vector<double> cells;
  double &at(int32_t r, int32_t c) { return cells[size_t(r) * columns + c]; }
};

// The numbers of a matrix argument (kind Z: calculated as in an array
// formula); #VALUE! for an empty cell, a text or a logical value; an error
// value is itself; #NUM! past kMaxArrayCells cells.
std::optional<Matrix> ReadMatrix(Call &call, const Value &v, ErrorCode &error) {
  std::optional<Grid> g = Grid::of(call, call.forceArray(v), error);
  if (!g) return std::nullopt;
  error = ErrorCode::Num;
  if (int64_t(g->rows()) * g->columns() > kMaxArrayCells) return std::nullopt;
  error = ErrorCode::Value;
  Matrix m{g->rows(), g->columns(), {}};
  m.cells.reserve(size_t(m.rows) * m.columns);
  for (int32_t r = 0; r < m.rows; ++r)
    for (int32_t c = 0; c < m.columns; ++c) {
      Value x = g->at(r, c);
      if (x.kind() == Kind::Error) error = x.asError();
      if (x.kind() != Kind::Number) return std::nullopt;
      m.cells.push_back(x.asNumber());
    }
  return m;
}

// A matrix as an array value; non-finite entries become #NUM!.
Value MatrixValue(const Matrix &m) {
  Array out;
  out.rows = m.rows;
  out.columns = m.columns;
  out.cells.reserve(m.cells.size());
  for (double x : m.cells) out.cells.push_back(NumberResult(x));
  return Value::array(std::move(out));
}

// MMULT: the matrix product; #VALUE! unless a's columns are b's rows.
Value MMult(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Matrix> x = ReadMatrix(call, a[0], error);
  if (!x) return Error(error);
  std::optional<Matrix> y = ReadMatrix(call, a[1], error);
  if (!y) return Error(error);
  if (x->columns != y->rows) return Error(ErrorCode::Value);
  if (int64_t(x->rows) * y->columns > kMaxArrayCells) return Error(ErrorCode::Num);
  Matrix p{x->rows, y->columns, std::vector<double>(size_t(x->rows) * y->columns)};
  for (int32_t i = 0; i < p.rows; ++i)
    for (int32_t k = 0; k < x->columns; ++k)
      for (int32_t j = 0; j < p.columns; ++j) p.at(i, j) += x->at(i, k) * y->at(k, j);
  return MatrixValue(p);
}

// A square matrix argument; #VALUE! otherwise.
std::optional<Matrix> ReadSquare(Call &call, const Value &v, ErrorCode &error) {
  std::optional<Matrix> m = ReadMatrix(call, v, error);
  if (m && m->rows != m->columns) {
    error = ErrorCode::Value;
    return std::nullopt;
  }
  return m;
}

// Gauss-Jordan elimination with partial pivoting on m, applied to `inverse`
// too when given; returns the determinant (0 for a singular matrix).
double Eliminate(Matrix &m, Matrix *inverse) {
  int32_t n = m.rows;
  double det = 1;
  for (int32_t col = 0; col < n; ++col) {
    int32_t pivot = col;
    for (int32_t r = col + 1; r < n; ++r)
      if (std::fabs(m.at(r, col)) > std::fabs(m.at(pivot, col))) pivot = r;
    if (m.at(pivot, col) == 0) return 0;
    if (pivot != col) {
      det = -det;
      for (int32_t c = 0; c < n; ++c) {
        std::swap(m.at(pivot, c), m.at(col, c));
        if (inverse) std::swap(inverse->at(pivot, c), inverse->at(col, c));
      }
    }
    double p = m.at(col, col);
    det *= p;
    for (int32_t r = inverse ? 0 : col + 1; r < n; ++r) {
      if (r == col || m.at(r, col) == 0) continue;
      double f = m.at(r, col) / p;
      for (int32_t c = 0; c < n; ++c) {
        m.at(r, c) -= f * m.at(col, c);
        if (inverse) inverse->at(r, c) -= f * inverse->at(col, c);
      }
    }
  }
  if (inverse)
    for (int32_t r = 0; r < n; ++r)
      for (int32_t c = 0; c < n; ++c) inverse->at(r, c) /= m.at(r, r);
  return det;
}

// The n x n identity matrix.
Matrix Identity(int32_t n) {
  Matrix m{n, n, std::vector<double>(size_t(n) * n)};
  for (int32_t i = 0; i < n; ++i) m.at(i, i) = 1;
  return m;
}

// MDETERM: the determinant of a square matrix.
Value MDeterm(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Matrix> m = ReadSquare(call, a[0], error);
  if (!m) return Error(error);
  return NumberResult(Eliminate(*m, nullptr));
}

// MINVERSE: the inverse of a square matrix; #NUM! for a singular one.
Value MInverse(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Matrix> m = ReadSquare(call, a[0], error);
  if (!m) return Error(error);
  Matrix inverse = Identity(m->rows);
  if (Eliminate(*m, &inverse) == 0) return Error(ErrorCode::Num);
  return MatrixValue(inverse);
}

// MUNIT(n): the n x n identity; #VALUE! for n < 1, #NUM! past kMaxArrayCells cells.
Value MUnit(Call &, Args a) {
  double n = std::trunc(a[0].asNumber());
  if (n < 1) return Error(ErrorCode::Value);
  if (n * n > double(kMaxArrayCells)) return Error(ErrorCode::Num);
  return MatrixValue(Identity(int32_t(n)));
}

// SERIESSUM(x, n, m, coefficients): sum of a_i * x^(n + i*m); the
// coefficients (calculated as in an array formula) must be numbers (empty
// cells 0).
Value SeriesSum(Call &call, Args a) {
  double x = a[0].asNumber(), n = a[1].asNumber(), m = a[2].asNumber();
  ErrorCode error = ErrorCode::Value;
  std::optional<Grid> g = Grid::of(call, call.forceArray(a[3]), error);
  if (!g) return Error(error);
  double sum = 0;
  for (int32_t r = 0; r < g->rows(); ++r)
    for (int32_t c = 0; c < g->columns(); ++c) {
      Value v = g->at(r, c);
      if (v.kind() == Kind::Error) return v;
      if (v.kind() == Kind::Empty) continue;
      if (v.kind() != Kind::Number) return Error(ErrorCode::Value);
      double i = double(r) * g->columns() + c;
      sum += v.asNumber() * std::pow(x, n + i * m);
    }
  return NumberResult(sum);
}

// ---- SUBTOTAL and AGGREGATE ---------------------------------------------------------------

// The functions SUBTOTAL and AGGREGATE apply, by their function numbers from 1.
constexpr std::u16string_view kSubtotalFunctions[] = {u"AVERAGE", u"COUNT",   u"COUNTA", u"MAX",
                                                      u"MIN",     u"PRODUCT", u"STDEV",  u"STDEVP",
                                                      u"SUM",     u"VAR",     u"VARP"};
constexpr std::u16string_view kAggregateFunctions[] = {
    u"AVERAGE",        u"COUNT",        u"COUNTA",         u"MAX",         u"MIN",
    u"PRODUCT",        u"STDEV.S",      u"STDEV.P",        u"SUM",         u"VAR.S",
    u"VAR.P",          u"MEDIAN",       u"MODE.SNGL",      u"LARGE",       u"SMALL",
    u"PERCENTILE.INC", u"QUARTILE.INC", u"PERCENTILE.EXC", u"QUARTILE.EXC"};
constexpr double kSubtotalHiddenOffset = 100;  // SUBTOTAL(109, ...) skips hidden rows
constexpr double kFirstArrayForm = 14;         // AGGREGATE's functions with an array and k
constexpr double kMaxAggregateOption = 7;

// What SUBTOTAL and AGGREGATE leave out of their references.
struct Skips {
  bool hiddenRows = false;
  bool filteredRows = false;  // hidden rows of a table, which its filter hid
  bool errors = false;
  bool nested = true;  // cells whose formula calls SUBTOTAL or AGGREGATE
};

// Whether a hidden row lies in a filtered table of its sheet: its filter hid
// it, and SUBTOTAL leaves such rows out whatever its function number.
bool InFilteredTable(const Workbook &book, uint32_t sheetId, int32_t row) {
  for (const TablePart &t : book.tables())
    if (t.filtered && t.sheetId == sheetId && row >= t.range.firstRow && row <= t.range.lastRow)
      return true;
  return false;
}

// Whether `skips` leaves out the row of `at`.
bool RowSkipped(const Workbook &book, const Skips &skips, const CellAddress &at) {
  if (!(skips.hiddenRows || skips.filteredRows) || !book.rowHidden(at.sheetId, at.row))
    return false;
  return skips.hiddenRows || InFilteredTable(book, at.sheetId, at.row);
}

// Whether a cell holds a SUBTOTAL or AGGREGATE formula.
bool Nested(Call &call, const CellAddress &at) {
  return call.formulaCalls(at, u"SUBTOTAL") || call.formulaCalls(at, u"AGGREGATE");
}

// Adds to `kept` the values of one area (or array) that `skips` leaves in.
std::optional<ErrorCode> KeepValues(Call &call, const Value &v, const Skips &skips,
                                    std::vector<Value> &kept) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Grid> g = Grid::of(call, v, error);
  if (!g) return error;
  const Workbook &book = call.evaluator().workbook();
  g->forEachValue([&](int32_t r, int32_t c, const Value &x) {
    if (skips.errors && x.kind() == Kind::Error) return true;
    if (g->isReference()) {
      CellAddress at{g->sheetId(), g->area().firstRow + r, g->area().firstColumn + c};
      if (RowSkipped(book, skips, at)) return true;
      if (skips.nested && Nested(call, at)) return true;
    }
    kept.push_back(x);
    return true;
  });
  return std::nullopt;
}

// An argument reduced to the values it keeps, as a one-column array (a lone
// empty cell when none is kept); nullopt with `error` set when it has none
// (an error value that is not skipped, an unknown sheet). A lazy argument
// (AGGREGATE's) is calculated as in an array formula.
std::optional<Value> Filtered(Call &call, const Value &arg, const Skips &skips, ErrorCode &error) {
  std::vector<Value> kept;
  Value v = call.forceArray(arg);
  if (!(skips.errors && v.kind() == Kind::Error))
    for (const Value &part : Parts(v))
      if (std::optional<ErrorCode> e = KeepValues(call, part, skips, kept)) {
        error = *e;
        return std::nullopt;
      }
  if (kept.empty()) kept.emplace_back();
  Array out;
  out.rows = int32_t(kept.size());
  out.columns = 1;
  out.cells = std::move(kept);
  return Value::array(std::move(out));
}

// Calls the function `name` of the table with the filtered arguments.
Value Apply(Call &call, std::u16string_view name, Args args, const Skips &skips,
            size_t filteredCount) {
  const FunctionSpec *row = FindFunction(name);
  if (!row) return Error(ErrorCode::Name);
  std::vector<Value> prepared;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i >= filteredCount) {
      prepared.push_back(call.force(args[i]));
      continue;
    }
    ErrorCode error = ErrorCode::Value;
    std::optional<Value> f = Filtered(call, args[i], skips, error);
    if (!f) return Error(error);
    prepared.push_back(std::move(*f));
  }
  return Dispatch(*row, call, prepared);
}

// SUBTOTAL(function, ref1, ...): function 1-11 over the references, leaving
// out cells of other SUBTOTAL and AGGREGATE formulas and rows a filter hid;
// 101-111 also leave out rows hidden otherwise. #VALUE! for another number.
Value Subtotal(Call &call, Args a) {
  double f = std::trunc(a[0].asNumber());
  Skips skips;
  skips.filteredRows = true;
  if (f > kSubtotalHiddenOffset) {
    skips.hiddenRows = true;
    f -= kSubtotalHiddenOffset;
  }
  if (f < 1 || f > std::size(kSubtotalFunctions)) return Error(ErrorCode::Value);
  return Apply(call, kSubtotalFunctions[size_t(f) - 1], a.subspan(1), skips, a.size() - 1);
}

// AGGREGATE(function, options, ref1, ...) and AGGREGATE(function, options,
// array, k): functions 1-19; options 0-7 choose what is left out (0-3
// nested SUBTOTAL/AGGREGATE cells; 1, 3, 5, 7 hidden rows; 2, 3, 6, 7 error
// values). The array forms (14-19) need k; #VALUE! otherwise.
Value Aggregate(Call &call, Args a) {
  double f = std::trunc(a[0].asNumber());
  double option = std::trunc(NumberOr(a, 1, 0));
  if (f < 1 || f > std::size(kAggregateFunctions) || option < 0 || option > kMaxAggregateOption)
    return Error(ErrorCode::Value);
  auto o = int(option);
  Skips skips{.hiddenRows = o % 2 == 1, .errors = o % 4 >= 2, .nested = o < 4};
  Args rest = a.subspan(2);
  bool arrayForm = f >= kFirstArrayForm;
  if (arrayForm && rest.size() != 2) return Error(ErrorCode::Value);
  return Apply(call, kAggregateFunctions[size_t(f) - 1], rest, skips, arrayForm ? 1 : rest.size());
}

// ---- constants and random numbers --------------------------------------------------------

Value Pi(Call &, Args) { return Value::number(kPi); }

// RAND: uniform in [0, 1).
Value Rand(Call &call, Args) { return Value::number(call.random()); }

// RANDBETWEEN(bottom, top): a uniform whole number between the bounds
// (bottom rounded up, top down); #NUM! when none lies between.
Value RandBetween(Call &call, Args a) {
  double low = std::ceil(a[0].asNumber()), high = std::floor(a[1].asNumber());
  if (low > high) return Error(ErrorCode::Num);
  return NumberResult(low + std::floor(call.random() * (high - low + 1)));
}

constexpr uint16_t kNone = 0;

constexpr FunctionSpec kMathRows[] = {
    {u"ABS", 1, 1, "N", kNone, 24, Plain<Abs>},
    {u"ACOS", 1, 1, "N", kNone, 99, Partial<Acos, InUnit>},
    {u"AGGREGATE", 3, kVariadic, "NNZ", kPrefixed, -1, Aggregate},
    {u"ACOSH", 1, 1, "N", kNone, 233, Partial<Acosh, AtLeastOne>},
    {u"ACOT", 1, 1, "N", kPrefixed, -1, Plain<Acot>},
    {u"ACOTH", 1, 1, "N", kPrefixed, -1, Partial<Acoth, OutsideUnit>},
    {u"ARABIC", 1, 1, "T", kPrefixed, -1, Arabic},
    {u"ASIN", 1, 1, "N", kNone, 98, Partial<Asin, InUnit>},
    {u"ASINH", 1, 1, "N", kNone, 232, Plain<Asinh>},
    {u"ATAN", 1, 1, "N", kNone, 18, Plain<Atan>},
    {u"ATAN2", 2, 2, "N", kNone, 97, Atan2},
    {u"ATANH", 1, 1, "N", kNone, 234, Partial<Atanh, InsideUnit>},
    {u"BASE", 2, 3, "N", kPrefixed, -1, Base},
    {u"CEILING", 2, 2, "N", kNone, 288, CompatibleMultiple<true>},
    {u"CEILING.MATH", 1, 3, "N", kPrefixed, -1, PreciseMultiple<true>},
    {u"CEILING.PRECISE", 1, 2, "N", kPrefixed, -1, PreciseMultiple<true>},
    {u"COMBIN", 2, 2, "N", kNone, 276, Combin},
    {u"COMBINA", 2, 2, "N", kPrefixed, -1, Combina},
    {u"COS", 1, 1, "N", kNone, 16, Partial<Cos, TrigRange>},
    {u"COSH", 1, 1, "N", kNone, 230, Plain<Cosh>},
    {u"COT", 1, 1, "N", kPrefixed, -1, Reciprocal<Tan>},
    {u"COTH", 1, 1, "N", kPrefixed, -1, Reciprocal<Tanh>},
    {u"CSC", 1, 1, "N", kPrefixed, -1, Reciprocal<Sin>},
    {u"CSCH", 1, 1, "N", kPrefixed, -1, Reciprocal<Sinh>},
    {u"DECIMAL", 2, 2, "TN", kPrefixed, -1, DecimalOf},
    {u"DEGREES", 1, 1, "N", kNone, 343, Plain<Degrees>},
    {u"EVEN", 1, 1, "N", kNone, 279, Plain<Even>},
    {u"EXP", 1, 1, "N", kNone, 21, Plain<Exp>},
    {u"FACT", 1, 1, "N", kNone, 184, Fact},
    {u"FACTDOUBLE", 1, 1, "S", kNone, 415, FactDouble},
    {u"FLOOR", 2, 2, "N", kNone, 285, CompatibleMultiple<false>},
    {u"FLOOR.MATH", 1, 3, "N", kPrefixed, -1, PreciseMultiple<false>},
    {u"FLOOR.PRECISE", 1, 2, "N", kPrefixed, -1, PreciseMultiple<false>},
    {u"GCD", 1, kVariadic, "V", kNone, 473, GcdOf},
    {u"INT", 1, 1, "N", kNone, 25, Plain<IntPart>},
    {u"ISO.CEILING", 1, 2, "N", kNone, -1, PreciseMultiple<true>},
    {u"LCM", 1, kVariadic, "V", kNone, 475, LcmOf},
    {u"LN", 1, 1, "N", kNone, 22, Partial<Ln, Positive>},
    {u"LOG", 1, 2, "N", kNone, 109, Log},
    {u"LOG10", 1, 1, "N", kNone, 23, Partial<Log10, Positive>},
    {u"MDETERM", 1, 1, "Z", kNone, 163, MDeterm},
    {u"MINVERSE", 1, 1, "Z", kReturnsArray, 164, MInverse},
    {u"MMULT", 2, 2, "Z", kReturnsArray, 165, MMult},
    {u"MOD", 2, 2, "N", kNone, 39, Mod},
    {u"MROUND", 2, 2, "S", kNone, 422, MRound},
    {u"MULTINOMIAL", 1, kVariadic, "V", kNone, 474, Multinomial},
    {u"MUNIT", 1, 1, "N", kPrefixed | kReturnsArray, -1, MUnit},
    {u"ODD", 1, 1, "N", kNone, 298, Plain<Odd>},
    {u"PI", 0, 0, "N", kNone, 19, Pi},
    {u"POWER", 2, 2, "N", kNone, 337, Power},
    {u"PRODUCT", 1, kVariadic, "V", kNone, 183, Product},
    {u"QUOTIENT", 2, 2, "S", kNone, 417, Quotient},
    {u"RADIANS", 1, 1, "N", kNone, 342, Plain<Radians>},
    {u"RAND", 0, 0, "N", kVolatile, 63, Rand},
    {u"RANDBETWEEN", 2, 2, "N", kVolatile, 464, RandBetween},
    {u"ROMAN", 1, 2, "NS", kNone, 354, Roman},
    {u"ROUND", 2, 2, "N", kNone, 27, RoundTo<Rounding::Nearest>},
    {u"ROUNDDOWN", 2, 2, "N", kNone, 213, RoundTo<Rounding::TowardZero>},
    {u"ROUNDUP", 2, 2, "N", kNone, 212, RoundTo<Rounding::AwayFromZero>},
    {u"SEC", 1, 1, "N", kPrefixed, -1, Reciprocal<Cos>},
    {u"SECH", 1, 1, "N", kPrefixed, -1, Plain<Sech>},
    {u"SERIESSUM", 4, 4, "NNNZ", kNone, 414, SeriesSum},
    {u"SIGN", 1, 1, "N", kNone, 26, Plain<Sign>},
    {u"SIN", 1, 1, "N", kNone, 15, Partial<Sin, TrigRange>},
    {u"SINH", 1, 1, "N", kNone, 229, Plain<Sinh>},
    {u"SQRT", 1, 1, "N", kNone, 20, Partial<Sqrt, NonNegative>},
    {u"SQRTPI", 1, 1, "S", kNone, 416, SqrtPi},
    {u"SUBTOTAL", 2, kVariadic, "NV", kNone, 344, Subtotal},
    {u"SUM", 1, kVariadic, "V", kNone, 4, Sum},
    {u"SUMPRODUCT", 1, kVariadic, "Z", kNone, 228, SumProduct},
    {u"SUMSQ", 1, kVariadic, "V", kNone, 321, SumSq},
    {u"SUMX2MY2", 2, 2, "Z", kNone, 304, SumOfPairs<X2MinusY2>},
    {u"SUMX2PY2", 2, 2, "Z", kNone, 305, SumOfPairs<X2PlusY2>},
    {u"SUMXMY2", 2, 2, "Z", kNone, 303, SumOfPairs<XMinusYSquared>},
    {u"TAN", 1, 1, "N", kNone, 17, Partial<Tan, TrigRange>},
    {u"TANH", 1, 1, "N", kNone, 231, Plain<Tanh>},
    {u"TRUNC", 1, 2, "N", kNone, 197, RoundTo<Rounding::TowardZero>},
};

}  // namespace

std::optional<double> ToolPakNumber(const Value &v, ErrorCode &error, bool date1904) {
  if (v.kind() == Kind::Missing) {
    error = ErrorCode::NA;
    return std::nullopt;
  }
  if (v.kind() == Kind::Bool) {
    error = ErrorCode::Value;
    return std::nullopt;
  }
  return ToNumber(v, error, date1904);
}

std::span<const FunctionSpec> MathFunctions() { return kMathRows; }

}  // namespace xllhost
