// Excel's text form of numbers and scalars, texts read as numbers, and
// UTF-8 conversion.
#include <cmath>
#include <limits>

#include "engine_test_support.h"

namespace enginetest {
namespace {

// At most 15 significant digits are kept, so 0.1 + 0.2 gives 0.3. The form is chosen after
// rounding: 999999999999999.9 becomes 1E+15, while 999999999999999 stays plain. At the small end
// 1e-9 is still written out and 1e-10 takes an exponent.
TEST(NumberToText, FollowsExcelsGeneralForm) {
  struct Case {
    double n;
    const char *text;
  } cases[] = {
      {1, "1"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {4 * 3.14159265358979323846, "12.5663706143592"},
      {-0.0, "0"},
      {0, "0"},
      {-7, "-7"},
      {1e15, "1E+15"},
      {1e16, "1E+16"},
      {999999999999999, "999999999999999"},
      {999999999999999.9, "1E+15"},  // rounds up past the plain range
      {123456789012345678.0, "1.23456789012346E+17"},
      {1e-9, "0.000000001"},
      {1.5e-10, "1.5E-10"},
      {1e-10, "1E-10"},
      {-1.5e-10, "-1.5E-10"},
      {1.7976931348623157e308, "1.79769313486232E+308"},
      {5e-324, "4.94065645841247E-324"},
      {100, "100"},
      {1234567.125, "1234567.125"},
      {0.000123, "0.000123"},
      {123456789.123456789, "123456789.123457"},
  };
  for (const Case &c : cases) EXPECT_EQ(NumberToText(c.n), c.text) << c.text;
}

// Infinity and NaN have no text as numbers, so they give the error's name in place of digits.
TEST(NumberToText, NonFiniteIsNumError) {
  EXPECT_EQ(NumberToText(std::numeric_limits<double>::infinity()), "#NUM!");
  EXPECT_EQ(NumberToText(std::nan("")), "#NUM!");
}

// Arrays and references give nullopt, which differs from the empty text of an empty cell. Even an
// array of one value is not unwrapped.
TEST(ScalarToText, EveryScalarKind) {
  EXPECT_EQ(ScalarToText(Value::number(1e16)), u"1E+16");
  EXPECT_EQ(ScalarToText(Value::boolean(true)), u"TRUE");
  EXPECT_EQ(ScalarToText(Value::boolean(false)), u"FALSE");
  EXPECT_EQ(ScalarToText(Value::error(ErrorCode::NA)), u"#N/A");
  EXPECT_EQ(ScalarToText(Value::error(ErrorCode::Div0)), u"#DIV/0!");
  EXPECT_EQ(ScalarToText(Value()), u"");
  EXPECT_EQ(ScalarToText(Value::text(u"abc")), u"abc");
  EXPECT_EQ(ScalarToText(Value::array(Array{1, 1, {Value::number(1)}})), std::nullopt);
  EXPECT_EQ(ScalarToText(Value::reference(Reference{1, {Area{}}})), std::nullopt);
}

// The whole text must be one number, apart from spaces around it and a percent sign that divides
// by 100. Forms that C's strtod accepts, such as "inf", "nan" and "0x10", are refused, and "1e999"
// is refused rather than read as infinity.
TEST(TextToNumber, ReadsWhatExcelCoerces) {
  struct Case {
    const char16_t *text;
    std::optional<double> n;
  } cases[] = {
      {u"12", 12},
      {u" 1.5E3 ", 1500},
      {u"-2.5", -2.5},
      {u"+3", 3},
      {u".5", 0.5},
      {u"50%", 0.5},
      {u"1e-3", 0.001},
      {u"abc", std::nullopt},
      {u"", std::nullopt},
      {u"  ", std::nullopt},
      {u"1.2.3", std::nullopt},
      {u"inf", std::nullopt},
      {u"nan", std::nullopt},
      {u"1e999", std::nullopt},
      {u"--1", std::nullopt},
      {u"1e", std::nullopt},
      {u"e5", std::nullopt},
      {u"0x10", std::nullopt},
      {u"12abc", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(TextToNumber(c.text), c.n) << ToUtf8(c.text);
}

TEST(Utf8, RoundTripsAndReplacesInvalidSequences) {
  // Characters of one, two, three and four UTF-8 bytes; the last one is a surrogate pair in
  // UTF-16.
  std::u16string text = u"a\u00e9\u4e2d\U0001F600";
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  // A bad sequence gives a single U+FFFD however many bytes it has, and decoding goes on after it.
  // The literal with \xFF is split because the "b" would otherwise be read as another hex digit.
  struct Case {
    const char *bytes;
    std::u16string text;
    // Where the first invalid sequence starts, or npos if all the bytes are valid.
    size_t firstInvalid;
  } cases[] = {
      {"ok", u"ok", std::string_view::npos},
      {"a\xFF"
       "b",
       u"a\uFFFDb", 1},
      {"\xC3", u"\uFFFD", 0},                // truncated sequence
      {"\xC0\xAF", u"\uFFFD", 0},            // overlong '/'
      {"\xED\xA0\x80x", u"\uFFFDx", 0},      // surrogate
      {"x\xF4\x90\x80\x80", u"x\uFFFD", 1},  // past U+10FFFF
  };
  for (const Case &c : cases) {
    std::u16string out;
    EXPECT_EQ(DecodeUtf8(c.bytes, out), c.firstInvalid) << c.bytes;
    EXPECT_EQ(out, c.text) << c.bytes;
  }
  // A lone surrogate has no UTF-8 form, so it is written as the three bytes of U+FFFD.
  EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(FoldCase, ComparesLettersBeyondAscii) {
  EXPECT_TRUE(EqualsIgnoreCase(u"\u00e9t\u00e9", u"\u00c9T\u00c9"));
  EXPECT_TRUE(EqualsIgnoreCase(u"\u0436", u"\u0416"));
  // By plain character codes "B" comes before "a"; folding the case first puts apple ahead of
  // BANANA.
  EXPECT_LT(CompareIgnoreCase(u"apple", u"BANANA"), 0);
  EXPECT_EQ(CompareIgnoreCase(u"ABC", u"abc"), 0);
}

}  // namespace
}  // namespace enginetest
