// Excel's text form of numbers and scalars, the reading of texts as numbers,
// case folding for text comparisons, and UTF-8 <-> UTF-16 conversion.
#include "xllhost/engine/text_form.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace xllhost {

namespace {

// Turns numbers, scalars and arrays into Excel's text, reads decimal texts as numbers, folds case
// for comparisons, and converts between UTF-8 and UTF-16. A number is formatted once as 15-digit
// scientific text and laid out again from those digits; ScalarToText widens the result to UTF-16
// and DisplayText narrows that to UTF-8. Both case-insensitive comparisons rest on FoldCase, which
// maps one code unit to one, so folding keeps a text's length. The functions share no state, and
// the two that append to a caller's string keep what it already holds.
constexpr int kSignificantDigits = 15;
constexpr int kPlainMinExponent = -9;  // 1E-9 still prints as digits
constexpr int kPlainMaxExponent = 14;  // 1E15 prints as 1E+15
constexpr char16_t kReplacement = 0xFFFD;

}  // namespace

std::string NumberToText(double n) {
  if (std::isnan(n) || std::isinf(n)) return "#NUM!";
  if (n == 0) return "0";  // also -0
  // d.dddddddddddddde+XX: 15 significant digits, correctly rounded.
  char buf[64];
  // Rounding comes before the choice of layout, so the exponent already includes a carry:
  // 999999999999999.9 becomes 1.00000000000000e+15 and prints as 1E+15, not as sixteen plain
  // digits.
  auto res = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::scientific,
                           kSignificantDigits - 1);
  *res.ptr = 0;
  const char *p = buf;
  bool negative = *p == '-';
  if (negative) ++p;
  char digits[kSignificantDigits];
  int count = 0;
  // Gathers the digits without the point and stops on the 'e', so that p + 1 is the signed
  // exponent atoi reads.
  for (; *p && *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exponent = std::atoi(p + 1);
  while (count > 1 && digits[count - 1] == '0') --count;

  std::string out;
  if (negative) out += '-';
  if (exponent >= kPlainMinExponent && exponent <= kPlainMaxExponent) {
    if (exponent < 0) {
      out += "0.";
      // Fills the places between the point and the first digit: 0.00123 has digits 123 and
      // exponent -3, so two zeros go in.
      out.append(size_t(-exponent - 1), '0');
      out.append(digits, size_t(count));
    } else {
      int intDigits = exponent + 1;
      // Places past the kept digits are the zeros trimmed above: 1200 keeps 12 with exponent 3, so
      // its four places become 1, 2, 0, 0.
      for (int i = 0; i < intDigits; ++i) out += i < count ? digits[i] : '0';
      if (count > intDigits) {
        out += '.';
        out.append(digits + intDigits, size_t(count - intDigits));
      }
    }
    return out;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits + 1, size_t(count - 1));
  }
  out += 'E';
  out += exponent < 0 ? '-' : '+';
  int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

std::optional<std::u16string> ScalarToText(const Value &v) {
  switch (v.kind()) {
    case Value::Kind::Empty:
    case Value::Kind::Missing:
      return std::u16string();
    case Value::Kind::Number: {
      std::string s = NumberToText(v.asNumber());
      // The number's text is pure ASCII, so widening each char gives valid UTF-16.
      return std::u16string(s.begin(), s.end());
    }
    case Value::Kind::Text:
      return v.asText();
    case Value::Kind::Bool:
      return v.asBool() ? u"TRUE" : u"FALSE";
    case Value::Kind::Error: {
      const char *name = ErrorName(v.asError());
      return std::u16string(name, name + std::strlen(name));
    }
    // Arrays, references, lazy code and lambdas end here.
    default:
      return std::nullopt;
  }
}

std::optional<double> TextToNumber(std::u16string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == u' ') ++b;
  while (e > b && text[e - 1] == u' ') --e;
  if (b == e) return std::nullopt;
  // The sign must touch the number: in "12 %" the inner space remains and the loop below refuses
  // it.
  bool percent = text[e - 1] == u'%';
  if (percent) --e;
  // Only the plain decimal forms: from_chars would also take "inf", "nan".
  constexpr size_t kMaxNumberLength = 400;
  // Keeps the copy within buf, which has no other bounds check.
  if (e - b > kMaxNumberLength) return std::nullopt;
  char buf[kMaxNumberLength + 1];
  size_t n = 0;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no leading plus. A second sign, as in
  // "--5", ends up in buf[0] and is refused below.
  if (text[b] == u'+' || text[b] == u'-') {
    negative = text[b] == u'-';
    ++b;
  }
  bool sawDigit = false;
  for (size_t i = b; i < e; ++i) {
    char16_t c = text[i];
    bool ok =
        (c >= u'0' && c <= u'9') || c == u'.' || c == u'e' || c == u'E' || c == u'+' || c == u'-';
    if (!ok) return std::nullopt;
    // Only digits before an exponent mark count, so ".5" passes and ".e5" does not.
    if (c >= u'0' && c <= u'9' && !std::memchr(buf, 'e', n) && !std::memchr(buf, 'E', n))
      sawDigit = true;
    buf[n++] = char(c);
  }
  if (!sawDigit || buf[0] == 'e' || buf[0] == 'E' || buf[0] == '+' || buf[0] == '-')
    return std::nullopt;
  double value = 0;
  auto res = std::from_chars(buf, buf + n, value, std::chars_format::general);
  // from_chars stops at the first character that does not fit, so "1.2.3" leaves a remainder and
  // is refused; a value out of double's range, such as 1E400, sets ec.
  if (res.ec != std::errc() || res.ptr != buf + n) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  if (negative) value = -value;
  if (percent) value /= 100;
  return value;
}

char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  // 0xF7 is the division sign; subtracting 32 would turn it into the multiplication sign 0xD7.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return char16_t(c - 32);
  // The capital of this letter lies outside Latin-1, so the offset of 32 does not apply.
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // Latin Extended-A pairs: even upper, odd lower (with a shifted block).
    bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // In these blocks the odd code is the capital: 0x17A folds to 0x179, whereas outside them
    // 0x101 folds to 0x100.
    if (shifted) return (c % 2 == 0) ? char16_t(c - 1) : c;
    return (c % 2 == 1) ? char16_t(c - 1) : c;
  }
  // 0x3C2, the final sigma, is left alone because 32 below it no letter is assigned.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return char16_t(c - 32);  // Greek
  if (c >= 0x430 && c <= 0x44F) return char16_t(c - 32);                // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return char16_t(c - 80);
  return c;
}

std::u16string FoldText(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t &c : out) c = FoldCase(c);
  return out;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  // Sound only because folding never changes the number of code units.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

int CompareIgnoreCase(std::u16string_view a, std::u16string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = FoldCase(a[i]), y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // When one text is a prefix of the other, the shorter sorts first.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

size_t DecodeUtf8(std::string_view in, std::u16string &out) {
  size_t firstInvalid = std::string_view::npos;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(in.data());
  size_t n = in.size(), i = 0;
  // The byte count is enough room: no sequence yields more UTF-16 units than it has bytes, four
  // bytes giving two at most.
  out.reserve(out.size() + n);
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      out += char16_t(c);
      ++i;
      continue;
    }
    // A length of 0 marks a continuation byte with no lead before it.
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    unsigned cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
    bool ok = len != 0 && c < 0xF5 && i + size_t(len) <= n;
    for (int k = 1; ok && k < len; ++k) {
      unsigned cc = p[i + size_t(k)];
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if (ok) {
      unsigned minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      // Keeps the first offset only; decoding carries on after it. E2 82 41 gives one U+FFFD and
      // then "A", while stray continuation bytes give one each.
      if (firstInvalid == std::string_view::npos) firstInvalid = i;
      out += kReplacement;
      ++i;
      while (i < n && (p[i] & 0xC0) == 0x80 && len != 0) ++i;  // the rest of a broken sequence
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += size_t(len);
  }
  return firstInvalid;
}

std::u16string FromUtf8(std::string_view utf8) {
  std::u16string out;
  DecodeUtf8(utf8, out);
  return out;
}

void AppendUtf8(std::u16string_view s, std::string &out) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step
      // of i keeps the low half from being read again as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (unsigned(s[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // a lone surrogate has no UTF-8 form
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
}

std::string ToUtf8(std::u16string_view utf16) {
  std::string out;
  AppendUtf8(utf16, out);
  return out;
}

std::string DisplayText(const Value &v) {
  if (v.kind() == Value::Kind::Array) {
    const Array &a = v.asArray();
    std::string s = "{";
    for (int32_t r = 0; r < a.rows; r++) {
      if (r > 0) s += ";";
      for (int32_t c = 0; c < a.columns; c++) {
        if (c > 0) s += ",";
        // Recurses for each cell; texts are written without quotes, so a comma inside one looks
        // like a separator.
        s += DisplayText(a.at(r, c));
      }
    }
    return s + "}";
  }
  std::optional<std::u16string> t = ScalarToText(v);
  return t ? ToUtf8(*t) : std::string();
}

}  // namespace xllhost
