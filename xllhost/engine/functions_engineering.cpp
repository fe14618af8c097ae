// Engineering functions: number bases, bits, complex numbers, Bessel and error
// functions, unit conversion. The former Analysis ToolPak functions read their
// numbers with ToolPakNumber (a logical value is #VALUE!); complex numbers are
// Excel's texts (complex_text.h), units CONVERT's table (units.h).
#include <boost/math/special_functions/bessel.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>

#include "xllhost/engine/complex_text.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/units.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

using Args = std::span<const Value>;
using Kind = Value::Kind;
using Complex = std::complex<double>;

constexpr uint16_t kNone = 0;

Value Error(ErrorCode e) { return Value::error(e); }
bool Given(Args a, size_t i) { return i < a.size() && a[i].kind() != Kind::Missing; }

// A ToolPak number argument, or `fallback` when it was omitted; nullopt with
// `error` set when it is no number.
std::optional<double> NumberArg(Call &call, Args a, size_t i, ErrorCode &error,
                                std::optional<double> fallback = std::nullopt) {
  if (!Given(a, i) && fallback) return fallback;
  return ToolPakNumber(i < a.size() ? a[i] : Value::missing(), error, call.date1904());
}

// Boost.Math reports failures as NaN or infinity (made #NUM! by the
// dispatcher) instead of throwing.
namespace bmp = boost::math::policies;
using QuietPolicy =
    bmp::policy<bmp::domain_error<bmp::ignore_error>, bmp::pole_error<bmp::ignore_error>,
                bmp::overflow_error<bmp::ignore_error>, bmp::evaluation_error<bmp::ignore_error>,
                bmp::rounding_error<bmp::ignore_error>, bmp::promote_double<false>>;

// ---- number bases -------------------------------------------------------------

// A base of BIN2DEC and its kin: numbers are texts of at most ten digits, a
// ten-digit one with its top digit's high bit set being negative (two's
// complement).
struct Radix {
  int base;
  double span;  // base^10: what a negative number's text is offset by
};
constexpr Radix kBinary{2, 1024.0}, kOctal{8, 1073741824.0}, kHex{16, 1099511627776.0};
constexpr size_t kMaxDigits = 10;

// The value of one digit in `base`, or -1 for a character that is none.
int DigitValue(char16_t c, int base) {
  int v = -1;
  if (c >= u'0' && c <= u'9') v = c - u'0';
  if (c >= u'A' && c <= u'F') v = c - u'A' + 10;
  if (c >= u'a' && c <= u'f') v = c - u'a' + 10;
  return v < base ? v : -1;
}

// The number a base text (or a number written in that base's digits) stands
// for; #NUM! for more than ten digits or a foreign character, #VALUE! for a
// logical value, an error value itself.
std::optional<double> ReadBase(const Value &v, Radix radix, ErrorCode &error) {
  std::u16string digits;
  switch (v.kind()) {
    case Kind::Error:
      error = v.asError();
      return std::nullopt;
    case Kind::Bool:
      error = ErrorCode::Value;
      return std::nullopt;
    case Kind::Number:
      digits = FromUtf8(NumberToText(v.asNumber()));
      break;
    case Kind::Text:
      digits = v.asText();
      break;
    default:
      break;
  }
  error = ErrorCode::Num;
  if (digits.size() > kMaxDigits) return std::nullopt;
  double n = 0;
  for (char16_t c : digits) {
    int d = DigitValue(c, radix.base);
    if (d < 0) return std::nullopt;
    n = n * radix.base + d;
  }
  if (digits.size() == kMaxDigits && n >= radix.span / 2) n -= radix.span;
  return n;
}

// `n` (an integer) as a text in `radix`, padded with zeros to `places` when
// given; negative numbers as ten digits of two's complement (places ignored).
// #NUM! when n lies outside the ten digits' range or needs more than places.
Value WriteBase(double n, Radix radix, std::optional<double> places) {
  if (n < -radix.span / 2 || n >= radix.span / 2) return Error(ErrorCode::Num);
  bool negative = n < 0;
  auto u = uint64_t(negative ? n + radix.span : n);
  std::u16string text;
  do {
    text.insert(text.begin(), u"0123456789ABCDEF"[u % uint64_t(radix.base)]);
    u /= uint64_t(radix.base);
  } while (u != 0);
  if (negative || !places) return Value::text(text);
  double p = std::trunc(*places);
  if (p < double(text.size()) || p > double(kMaxDigits)) return Error(ErrorCode::Num);
  text.insert(0, size_t(p) - text.size(), u'0');
  return Value::text(text);
}

// The places argument at index 1, if given.
std::optional<Value> PlacesArg(Call &call, Args a, std::optional<double> &places) {
  if (!Given(a, 1)) return std::nullopt;
  ErrorCode error = ErrorCode::Value;
  places = NumberArg(call, a, 1, error);
  if (!places) return Error(error);
  return std::nullopt;
}

// BIN2OCT, HEX2DEC... (number, [places]): a base text read in one base and
// written in another (decimal gives a number).
template <const Radix *From, const Radix *To>
Value BaseToBase(Call &call, Args a) {
  ErrorCode error = ErrorCode::Num;
  std::optional<double> n = ReadBase(a[0], *From, error);
  if (!n) return Error(error);
  std::optional<double> places;
  if (std::optional<Value> e = PlacesArg(call, a, places)) return *e;
  return WriteBase(*n, *To, places);
}

template <const Radix *From>
Value BaseToDecimal(Call &, Args a) {
  ErrorCode error = ErrorCode::Num;
  std::optional<double> n = ReadBase(a[0], *From, error);
  return n ? Value::number(*n) : Error(error);
}

// DEC2BIN, DEC2OCT, DEC2HEX (number, [places]): the number truncated, written in the base.
template <const Radix *To>
Value DecimalToBase(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<double> n = NumberArg(call, a, 0, error);
  if (!n) return Error(error);
  std::optional<double> places;
  if (std::optional<Value> e = PlacesArg(call, a, places)) return *e;
  return WriteBase(std::trunc(*n), *To, places);
}

// ---- bits -----------------------------------------------------------------------

// The bit functions work on integers below 2^48; shifts go at most 53 places.
constexpr double kBitLimit = 281474976710656.0;  // 2^48
constexpr double kMaxShift = 53;

bool IsBitNumber(double n) { return n >= 0 && n < kBitLimit && n == std::trunc(n); }

enum class BitOp { And, Or, Xor };

// BITAND, BITOR, BITXOR (number1, number2): #NUM! unless both are integers in [0, 2^48).
template <BitOp Op>
Value Bitwise(Call &, Args a) {
  double x = a[0].asNumber(), y = a[1].asNumber();
  if (!IsBitNumber(x) || !IsBitNumber(y)) return Error(ErrorCode::Num);
  auto u = uint64_t(x), v = uint64_t(y);
  uint64_t r = Op == BitOp::And ? (u & v) : Op == BitOp::Or ? (u | v) : (u ^ v);
  return Value::number(double(r));
}

// BITLSHIFT (direction 1) and BITRSHIFT (-1) (number, shift): a negative
// shift goes the other way; bits shifted out on the right are lost; #NUM!
// for a shift past 53 places or a result of 2^48 or more.
template <int Direction>
Value BitShift(Call &, Args a) {
  double n = a[0].asNumber(), shift = std::trunc(a[1].asNumber()) * Direction;
  if (!IsBitNumber(n) || std::fabs(shift) > kMaxShift) return Error(ErrorCode::Num);
  double r = shift >= 0 ? std::ldexp(n, int(shift)) : std::floor(std::ldexp(n, int(shift)));
  if (r >= kBitLimit) return Error(ErrorCode::Num);
  return Value::number(r);
}

// ---- DELTA, GESTEP, error functions, Bessel functions --------------------------

// DELTA(number1, [number2=0]): 1 when the numbers are equal, else 0.
Value Delta(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<double> x = NumberArg(call, a, 0, error), y;
  if (x) y = NumberArg(call, a, 1, error, 0.0);
  if (!x || !y) return Error(error);
  return Value::number(*x == *y ? 1 : 0);
}

// GESTEP(number, [step=0]): 1 when number >= step, else 0.
Value GeStep(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<double> x = NumberArg(call, a, 0, error), step;
  if (x) step = NumberArg(call, a, 1, error, 0.0);
  if (!x || !step) return Error(error);
  return Value::number(*x >= *step ? 1 : 0);
}

// ERF(lower, [upper]): erf(lower), or erf(upper) - erf(lower) with both bounds.
Value Erf(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<double> lower = NumberArg(call, a, 0, error);
  if (!lower) return Error(error);
  double low = boost::math::erf(*lower, QuietPolicy());
  if (!Given(a, 1)) return NumberResult(low);
  std::optional<double> upper = NumberArg(call, a, 1, error);
  if (!upper) return Error(error);
  return NumberResult(boost::math::erf(*upper, QuietPolicy()) - low);
}

// ERFC(x): 1 - erf(x), computed without the cancellation.
Value Erfc(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<double> x = NumberArg(call, a, 0, error);
  if (!x) return Error(error);
  return NumberResult(boost::math::erfc(*x, QuietPolicy()));
}

// ERF.PRECISE(x) and ERFC.PRECISE(x): ERF and ERFC of one argument.
Value ErfPrecise(Call &call, Args a) { return Erf(call, a.first(1)); }

enum class Bessel { I, J, K, Y };

// The highest order computed: Boost.Math's integer orders recur from 0 and 1,
// so the work grows with the order (a second for 10^8).
constexpr double kMaxBesselOrder = 100000;

// BESSELI, BESSELJ, BESSELK, BESSELY (x, n): the Bessel function of integer
// order n (truncated); #NUM! for n < 0 or above kMaxBesselOrder, and for
// x <= 0 in K and Y.
template <Bessel B>
Value BesselFunction(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<double> x = NumberArg(call, a, 0, error), order;
  if (x) order = NumberArg(call, a, 1, error);
  if (!x || !order) return Error(error);
  double n = std::trunc(*order);
  if (n < 0 || n > kMaxBesselOrder) return Error(ErrorCode::Num);
  if ((B == Bessel::K || B == Bessel::Y) && *x <= 0) return Error(ErrorCode::Num);
  switch (B) {
    case Bessel::I:
      return NumberResult(boost::math::cyl_bessel_i(n, *x, QuietPolicy()));
    case Bessel::J:
      return NumberResult(boost::math::cyl_bessel_j(n, *x, QuietPolicy()));
    case Bessel::K:
      return NumberResult(boost::math::cyl_bessel_k(n, *x, QuietPolicy()));
    default:
      return NumberResult(boost::math::cyl_neumann(n, *x, QuietPolicy()));
  }
}

// CONVERT(number, from_unit, to_unit): #N/A for an unknown unit or units of
// different quantities.
Value Convert(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<double> x = NumberArg(call, a, 0, error);
  if (!x) return Error(error);
  std::optional<double> r = ConvertUnits(*x, a[1].asText(), a[2].asText());
  return r ? NumberResult(*r) : Error(ErrorCode::NA);
}

// ---- complex numbers --------------------------------------------------------------

constexpr char16_t kDefaultSuffix = u'i';

// A complex argument: a complex text, a number (its real part), an empty
// cell 0; #NUM! for a text that is no complex number, #VALUE! for a logical
// value, an error value itself.
std::optional<ComplexText> ComplexArg(const Value &v, ErrorCode &error) {
  switch (v.kind()) {
    case Kind::Number:
      return ComplexText{{v.asNumber(), 0}, 0};
    case Kind::Empty:
      return ComplexText{};
    case Kind::Text: {
      std::optional<ComplexText> c = ParseComplex(v.asText());
      if (!c) error = ErrorCode::Num;
      return c;
    }
    case Kind::Error:
      error = v.asError();
      return std::nullopt;
    default:
      error = ErrorCode::Value;
      return std::nullopt;
  }
}

// Folds the suffix of one operand into the result's: #VALUE! (false) when
// an operand written with i meets one written with j.
bool MergeSuffix(char16_t &result, char16_t operand) {
  if (operand == 0) return true;
  if (result != 0 && result != operand) return false;
  result = operand;
  return true;
}

// A complex result as its text; #NUM! when a part is not finite.
Value ComplexResult(Complex z, char16_t suffix) {
  if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return Error(ErrorCode::Num);
  return Value::text(FormatComplex(z, suffix ? suffix : kDefaultSuffix));
}

// COMPLEX(real, imaginary, [suffix]): the suffix "i" (also "" or omitted) or
// "j"; any other is #VALUE!.
Value MakeComplex(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<double> re = NumberArg(call, a, 0, error), im;
  if (re) im = NumberArg(call, a, 1, error);
  if (!re || !im) return Error(error);
  char16_t suffix = kDefaultSuffix;
  if (Given(a, 2) && !a[2].isEmpty()) {
    if (a[2].kind() == Kind::Error) return a[2];
    if (a[2].kind() != Kind::Text) return Error(ErrorCode::Value);
    const std::u16string &s = a[2].asText();
    if (s == u"j")
      suffix = u'j';
    else if (!s.empty() && s != u"i")
      return Error(ErrorCode::Value);
  }
  return ComplexResult({*re, *im}, suffix);
}

// sin and cos of a real angle, reduced by pi/2 here in three parts of at most
// 26 bits (Cody and Waite: k * part is exact for k below 2^27), so that every
// platform's library sees |r| <= pi/4 and cos(pi/2) is 6.12323399573677E-17
// as in Excel's complex results (a Windows C library's own reduction is
// inexact there). Larger angles go to the library as they are.
constexpr double kHalfPiParts[] = {0x1.921fb5p+0, 0x1.110b46p-26, 0x1.1a62633145c07p-54};
constexpr double kReductionLimit = 134217728.0;  // 2^27

struct SinCos {
  double sin, cos;
};

SinCos SinCosOf(double x) {
  if (!(std::fabs(x) < kReductionLimit)) return {std::sin(x), std::cos(x)};
  double k = std::nearbyint(x / (kHalfPiParts[0] + kHalfPiParts[1]));
  double r = ((x - k * kHalfPiParts[0]) - k * kHalfPiParts[1]) - k * kHalfPiParts[2];
  double s = std::sin(r), c = std::cos(r);
  switch (int(std::fmod(std::fmod(k, 4) + 4, 4))) {
    case 0:
      return {s, c};
    case 1:
      return {c, -s};
    case 2:
      return {-s, -c};
    default:
      return {-c, s};
  }
}

// r * (cos t + i sin t).
Complex Polar(double r, double t) {
  SinCos sc = SinCosOf(t);
  return {r * sc.cos, r * sc.sin};
}

// The functions of one complex number giving a complex number.
Complex Conjugate(Complex z) { return std::conj(z); }
// Powers and roots go through the polar form, as Excel's results show
// (IMSQRT(-1) has the real part 6.12323399573677E-17).
Complex PolarPower(Complex z, double n) {
  if (z == Complex(0, 0)) return n > 0 ? Complex(0, 0) : Complex(NAN, NAN);
  return Polar(std::pow(std::abs(z), n), std::arg(z) * n);
}
Complex Sqrt(Complex z) { return PolarPower(z, 0.5); }
Complex Exp(Complex z) { return Polar(std::exp(z.real()), z.imag()); }
Complex Ln(Complex z) {
  if (z == Complex(0, 0)) return {NAN, NAN};
  return {std::log(std::abs(z)), std::arg(z)};
}
Complex Log10(Complex z) { return Ln(z) / std::log(10.0); }
Complex Log2(Complex z) { return Ln(z) / std::log(2.0); }
Complex Sin(Complex z) {
  SinCos a = SinCosOf(z.real());
  return {a.sin * std::cosh(z.imag()), a.cos * std::sinh(z.imag())};
}
Complex Cos(Complex z) {
  SinCos a = SinCosOf(z.real());
  return {a.cos * std::cosh(z.imag()), -a.sin * std::sinh(z.imag())};
}
Complex Sinh(Complex z) {
  SinCos b = SinCosOf(z.imag());
  return {std::sinh(z.real()) * b.cos, std::cosh(z.real()) * b.sin};
}
Complex Cosh(Complex z) {
  SinCos b = SinCosOf(z.imag());
  return {std::cosh(z.real()) * b.cos, std::sinh(z.real()) * b.sin};
}
// A quotient of complex numbers; NaN parts (#NUM!) for a zero divisor.
Complex Quotient(Complex x, Complex y) {
  if (y == Complex(0, 0)) return {NAN, NAN};
  return x / y;
}
// tan from the double angle, which keeps the real part exact where sin/cos
// would cancel: tan(a+bi) = (sin 2a + i sinh 2b) / (cos 2a + cosh 2b); past
// cosh's range it is its limit, i*sign(b). cot is its reciprocal, exact for
// small arguments too.
Complex Tan(Complex z) {
  double a2 = 2 * z.real(), b2 = 2 * z.imag();
  double ch = std::cosh(b2);
  if (std::isinf(ch)) return {0, std::copysign(1.0, z.imag())};
  SinCos a = SinCosOf(a2);
  double d = ch + a.cos;
  if (d == 0) return {NAN, NAN};
  return {a.sin / d, std::sinh(b2) / d};
}
Complex Cot(Complex z) { return Quotient(1, Tan(z)); }
Complex Sec(Complex z) { return Quotient(1, Cos(z)); }
Complex Csc(Complex z) { return Quotient(1, Sin(z)); }
Complex Sech(Complex z) { return Quotient(1, Cosh(z)); }
Complex Csch(Complex z) { return Quotient(1, Sinh(z)); }

template <Complex (*F)(Complex)>
Value ComplexUnary(Call &, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<ComplexText> c = ComplexArg(a[0], error);
  if (!c) return Error(error);
  return ComplexResult(F(c->z), c->suffix);
}

// The functions of one complex number giving a real number.
double Real(Complex z) { return z.real(); }
double Imaginary(Complex z) { return z.imag(); }
double Abs(Complex z) { return std::hypot(z.real(), z.imag()); }

template <double (*F)(Complex)>
Value ComplexToReal(Call &, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<ComplexText> c = ComplexArg(a[0], error);
  if (!c) return Error(error);
  return NumberResult(F(c->z));
}

// IMARGUMENT(z): the angle in (-pi, pi]; #DIV/0! for 0.
Value Argument(Call &, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<ComplexText> c = ComplexArg(a[0], error);
  if (!c) return Error(error);
  if (c->z == Complex(0, 0)) return Error(ErrorCode::Div0);
  return NumberResult(std::arg(c->z));
}

// IMPOWER(z, n): z to the real power n; #NUM! for 0 to a power <= 0.
Value Power(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<ComplexText> c = ComplexArg(a[0], error);
  if (!c) return Error(error);
  std::optional<double> n = NumberArg(call, a, 1, error);
  if (!n) return Error(error);
  return ComplexResult(PolarPower(c->z, *n), c->suffix);
}

Complex Difference(Complex x, Complex y) { return x - y; }

// IMSUB and IMDIV (z1, z2).
template <Complex (*F)(Complex, Complex)>
Value ComplexBinary(Call &, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<ComplexText> x = ComplexArg(a[0], error), y;
  if (x) y = ComplexArg(a[1], error);
  if (!x || !y) return Error(error);
  char16_t suffix = 0;
  if (!MergeSuffix(suffix, x->suffix) || !MergeSuffix(suffix, y->suffix))
    return Error(ErrorCode::Value);
  return ComplexResult(F(x->z, y->z), suffix);
}

// Applies `fold` to every complex operand of IMSUM/IMPRODUCT's arguments:
// single values, and each cell of references and arrays. An omitted argument
// counts as 0, and so do an area's empty cells, once (only stored cells are
// read). Returns the first error: an operand's, or #VALUE! for mixed suffixes.
template <class Fold>
std::optional<ErrorCode> ForEachComplex(Call &call, Args a, char16_t &suffix, Fold fold) {
  std::optional<ErrorCode> failure;
  int64_t seen = 0;
  auto take = [&](int32_t, int32_t, const Value &v) {
    ++seen;
    ErrorCode error = ErrorCode::Value;
    std::optional<ComplexText> c = ComplexArg(v, error);
    if (!c)
      failure = error;
    else if (!MergeSuffix(suffix, c->suffix))
      failure = ErrorCode::Value;
    else
      fold(c->z);
    return !failure;
  };
  for (const Value &arg : a) {
    if (arg.kind() == Kind::Missing) {  // an omitted argument counts as 0
      fold(Complex(0, 0));
      continue;
    }
    ErrorCode error = ErrorCode::Value;
    std::optional<Grid> g = Grid::of(call, arg, error);
    if (!g) return error;
    seen = 0;
    g->forEachValue(take);
    if (failure) return failure;
    if (seen < int64_t(g->rows()) * g->columns()) fold(Complex(0, 0));
  }
  return std::nullopt;
}

// IMSUM(z1, ...) and IMPRODUCT(z1, ...).
template <bool Product>
Value ComplexFold(Call &call, Args a) {
  Complex total = Product ? Complex(1, 0) : Complex(0, 0);
  char16_t suffix = 0;
  std::optional<ErrorCode> e =
      ForEachComplex(call, a, suffix, [&](Complex z) { total = Product ? total * z : total + z; });
  if (e) return Error(*e);
  return ComplexResult(total, suffix);
}

template <Complex (*F)(Complex)>
constexpr FunctionSpec Unary(std::u16string_view name, uint16_t flags, int16_t number) {
  return {name, 1, 1, "S", flags, number, ComplexUnary<F>};
}

constexpr FunctionSpec kEngineeringRows[] = {
    {u"BESSELI", 2, 2, "SS", kNone, 428, BesselFunction<Bessel::I>},
    {u"BESSELJ", 2, 2, "SS", kNone, 425, BesselFunction<Bessel::J>},
    {u"BESSELK", 2, 2, "SS", kNone, 426, BesselFunction<Bessel::K>},
    {u"BESSELY", 2, 2, "SS", kNone, 427, BesselFunction<Bessel::Y>},
    {u"BIN2DEC", 1, 1, "S", kNone, 393, BaseToDecimal<&kBinary>},
    {u"BIN2HEX", 1, 2, "SS", kNone, 395, BaseToBase<&kBinary, &kHex>},
    {u"BIN2OCT", 1, 2, "SS", kNone, 394, BaseToBase<&kBinary, &kOctal>},
    {u"BITAND", 2, 2, "N", kPrefixed, -1, Bitwise<BitOp::And>},
    {u"BITLSHIFT", 2, 2, "N", kPrefixed, -1, BitShift<1>},
    {u"BITOR", 2, 2, "N", kPrefixed, -1, Bitwise<BitOp::Or>},
    {u"BITRSHIFT", 2, 2, "N", kPrefixed, -1, BitShift<-1>},
    {u"BITXOR", 2, 2, "N", kPrefixed, -1, Bitwise<BitOp::Xor>},
    {u"COMPLEX", 2, 3, "S", kNone, 411, MakeComplex},
    {u"CONVERT", 3, 3, "STT", kNone, 468, Convert},
    {u"DEC2BIN", 1, 2, "S", kNone, 387, DecimalToBase<&kBinary>},
    {u"DEC2HEX", 1, 2, "S", kNone, 388, DecimalToBase<&kHex>},
    {u"DEC2OCT", 1, 2, "S", kNone, 389, DecimalToBase<&kOctal>},
    {u"DELTA", 1, 2, "S", kNone, 418, Delta},
    {u"ERF", 1, 2, "S", kNone, 423, Erf},
    {u"ERF.PRECISE", 1, 1, "S", kPrefixed, -1, ErfPrecise},
    {u"ERFC", 1, 1, "S", kNone, 424, Erfc},
    {u"ERFC.PRECISE", 1, 1, "S", kPrefixed, -1, Erfc},
    {u"GESTEP", 1, 2, "S", kNone, 419, GeStep},
    {u"HEX2BIN", 1, 2, "SS", kNone, 384, BaseToBase<&kHex, &kBinary>},
    {u"HEX2DEC", 1, 1, "S", kNone, 385, BaseToDecimal<&kHex>},
    {u"HEX2OCT", 1, 2, "SS", kNone, 386, BaseToBase<&kHex, &kOctal>},
    {u"IMABS", 1, 1, "S", kNone, 399, ComplexToReal<Abs>},
    {u"IMAGINARY", 1, 1, "S", kNone, 409, ComplexToReal<Imaginary>},
    {u"IMARGUMENT", 1, 1, "S", kNone, 407, Argument},
    Unary<Conjugate>(u"IMCONJUGATE", kNone, 408),
    Unary<Cos>(u"IMCOS", kNone, 405),
    Unary<Cosh>(u"IMCOSH", kPrefixed, -1),
    Unary<Cot>(u"IMCOT", kPrefixed, -1),
    Unary<Csc>(u"IMCSC", kPrefixed, -1),
    Unary<Csch>(u"IMCSCH", kPrefixed, -1),
    {u"IMDIV", 2, 2, "S", kNone, 397, ComplexBinary<Quotient>},
    Unary<Exp>(u"IMEXP", kNone, 406),
    Unary<Ln>(u"IMLN", kNone, 401),
    Unary<Log10>(u"IMLOG10", kNone, 403),
    Unary<Log2>(u"IMLOG2", kNone, 402),
    {u"IMPOWER", 2, 2, "S", kNone, 398, Power},
    {u"IMPRODUCT", 1, kVariadic, "V", kNone, 413, ComplexFold<true>},
    {u"IMREAL", 1, 1, "S", kNone, 410, ComplexToReal<Real>},
    Unary<Sec>(u"IMSEC", kPrefixed, -1),
    Unary<Sech>(u"IMSECH", kPrefixed, -1),
    Unary<Sin>(u"IMSIN", kNone, 404),
    Unary<Sinh>(u"IMSINH", kPrefixed, -1),
    Unary<Sqrt>(u"IMSQRT", kNone, 400),
    {u"IMSUB", 2, 2, "S", kNone, 396, ComplexBinary<Difference>},
    {u"IMSUM", 1, kVariadic, "V", kNone, 412, ComplexFold<false>},
    Unary<Tan>(u"IMTAN", kPrefixed, -1),
    {u"OCT2BIN", 1, 2, "SS", kNone, 390, BaseToBase<&kOctal, &kBinary>},
    {u"OCT2DEC", 1, 1, "S", kNone, 392, BaseToDecimal<&kOctal>},
    {u"OCT2HEX", 1, 2, "SS", kNone, 391, BaseToBase<&kOctal, &kHex>},
};

}  // namespace

std::span<const FunctionSpec> EngineeringFunctions() { return kEngineeringRows; }

}  // namespace xllhost
