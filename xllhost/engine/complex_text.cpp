// Excel's texts of complex numbers: a small reader for the a+bi forms and the
// writer of results, whose parts follow the IM functions' own number form.
#include "xllhost/engine/complex_text.h"

#include <algorithm>
#include <charconv>

#include "xllhost/engine/text_form.h"

namespace xllhost {

namespace {

// Below 1E-9 General writes E notation; a part there is still written in
// fixed notation when that needs at most 18 decimals: Excel writes 1E-18 as
// 0.000000000000000001, but 1E-20 and 1.22464679914735E-16 in E notation.
constexpr int kGeneralMinExponent = -9;
constexpr size_t kMaxFixedDecimals = 18;
constexpr int kSignificantDigits = 15;

bool IsSuffix(char16_t c) { return c == u'i' || c == u'j'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A cursor over the text being read.
struct Reader {
  std::u16string_view s;
  size_t pos = 0;
  bool atEnd() const { return pos == s.size(); }
  char16_t peek() const { return atEnd() ? u'\0' : s[pos]; }
};

// Reads an optional '+' or '-': the sign it stands for (+1 without one).
double ReadSign(Reader &r) {
  if (r.peek() == u'+' || r.peek() == u'-') return r.s[r.pos++] == u'-' ? -1 : 1;
  return 1;
}

// Consumes a run of digits; returns how many there were.
size_t SkipDigits(Reader &r) {
  size_t start = r.pos;
  while (IsDigit(r.peek())) ++r.pos;
  return r.pos - start;
}

// Reads an unsigned decimal number (digits, an optional fraction, an optional
// exponent); nullopt, with the cursor unmoved, where none starts.
std::optional<double> ReadNumber(Reader &r) {
  size_t start = r.pos;
  size_t digits = SkipDigits(r);
  if (r.peek() == u'.') {
    ++r.pos;
    digits += SkipDigits(r);
  }
  if (digits == 0) {
    r.pos = start;
    return std::nullopt;
  }
  if (r.peek() == u'e' || r.peek() == u'E') {
    size_t mark = r.pos++;
    if (r.peek() == u'+' || r.peek() == u'-') ++r.pos;
    if (SkipDigits(r) == 0) r.pos = mark;
  }
  std::string ascii(r.s.begin() + start, r.s.begin() + r.pos);
  double v = 0;
  auto res = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
  if (res.ec != std::errc()) return std::nullopt;  // out of range: no number Excel holds
  return v;
}

// Reads "<suffix>" or "<number><suffix>" at the cursor as the end of the text:
// the imaginary part's magnitude and its suffix.
std::optional<ComplexText> ReadImaginaryEnd(Reader &r, double sign) {
  std::optional<double> n = ReadNumber(r);
  if (!IsSuffix(r.peek()) || r.pos + 1 != r.s.size()) return std::nullopt;
  return ComplexText{{0, sign * n.value_or(1)}, r.s[r.pos]};
}

// A part's text: 15 significant digits, in General's form or in the fixed
// notation above.
std::string PartText(double x) {
  char buf[40];
  char *end =
      std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, kSignificantDigits - 1)
          .ptr;
  const char *e = std::find(buf, end, 'e');
  int exponent = 0;
  std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
  if (exponent >= kGeneralMinExponent) return NumberToText(x);
  std::string digits;
  for (const char *p = buf; p != e; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  size_t zeros = size_t(-exponent - 1);
  if (zeros + digits.size() > kMaxFixedDecimals) return NumberToText(x);
  return (x < 0 ? "-0." : "0.") + std::string(zeros, '0') + digits;
}

}  // namespace

std::optional<ComplexText> ParseComplex(std::u16string_view text) {
  Reader r{text};
  double sign = ReadSign(r);
  std::optional<double> first = ReadNumber(r);
  if (!first) return ReadImaginaryEnd(r, sign);
  if (r.atEnd()) return ComplexText{{sign * *first, 0}, 0};
  if (IsSuffix(r.peek()) && r.pos + 1 == text.size())
    return ComplexText{{0, sign * *first}, text[r.pos]};
  if (r.peek() != u'+' && r.peek() != u'-') return std::nullopt;
  double imaginarySign = ReadSign(r);
  std::optional<ComplexText> im = ReadImaginaryEnd(r, imaginarySign);
  if (!im) return std::nullopt;
  im->z = {sign * *first, im->z.imag()};
  return im;
}

std::u16string FormatComplex(std::complex<double> z, char16_t suffix) {
  double re = z.real() == 0 ? 0 : z.real(), im = z.imag() == 0 ? 0 : z.imag();
  std::string out;
  if (re != 0 || im == 0) out = PartText(re);
  if (im != 0) {
    if (re != 0 && im > 0) out += '+';
    std::string part = PartText(im);
    if (part == "1" || part == "-1") part.pop_back();  // a unit part is the bare suffix
    out += part;
    out += char(suffix);
  }
  return FromUtf8(out);
}

}  // namespace xllhost
