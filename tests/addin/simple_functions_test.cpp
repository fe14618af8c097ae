/*
** MyFirstFunction, Sumrange and CircleArea, and the message-text failure
** exit: results, messages, cuts, and records that switch between a number
** and a text.
*/
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "functions/Myfirstfunctions.h"
#include "tests/addin/addin_values.h"

namespace {

using namespace addin_test;

// Excel values of many types go straight into the three worksheet procedures, and the answer is
// read from the global result record that each of them returns. A later call of the same procedure
// overwrites that record, so a test reads it before calling again. TearDown frees the texts that
// the records still own.
class SimpleFunctions : public ::testing::Test {
 protected:
  void TearDown() override { ReleaseResultRecords(); }
};

TEST_F(SimpleFunctions, MyFirstFunctionReturnsItsTextCut) {
  // Two limits shorten a text: 254 characters, and the first zero unit. The 300 x's come back as
  // 254, while the five units "ab\0cd" come back as "ab". The explicit lengths in the constructors
  // are needed, as a plain literal would already stop at its zero.
  struct Case {
    std::u16string argument, expected;
  } cases[] = {
      {u"abc", u"abc"},
      {std::u16string(300, u'x'), std::u16string(254, u'x')},
      {std::u16string(254, u'y'), std::u16string(254, u'y')},
      {std::u16string(u"ab\0cd", 5), u"ab"},
      {std::u16string(u"\0cd", 3), u""},
      {u"", u""},
      {u"\u00e9\u20ac", u"\u00e9\u20ac"},
  };
  for (const Case &c : cases) {
    Text12 argument(c.argument);
    LPXLOPER12 result = XL_MYFIRST(&argument);
    ASSERT_EQ(result, &MyFirstResult);
    ASSERT_EQ(result->xltype, (uint32_t)xltypeStr);
    ASSERT_NE(result->val.str, nullptr);
    EXPECT_EQ(TextOf(*result), c.expected);
    // The zero stands right behind the text: for "abc" the count is at index 0, the letters at 1
    // to 3 and the zero at 4.
    EXPECT_EQ(result->val.str[1 + c.expected.size()], 0);
  }
}

TEST_F(SimpleFunctions, MyFirstFunctionGivesNullForAnythingButText) {
  // The last value is a text with the xlbitXLFree flag set. It is refused too, so the type must
  // equal xltypeStr exactly, flags included.
  XLOPER12 values[] = {Num12(5),
                       Typed12(xltypeBool),
                       Typed12(xltypeErr),
                       Typed12(xltypeMissing),
                       Typed12(xltypeNil),
                       Typed12(xltypeMulti),
                       Typed12(xltypeStr | xlbitXLFree)};
  for (XLOPER12 &value : values) EXPECT_EQ(XL_MYFIRST(&value), nullptr) << value.xltype;
}

/* A 2-D array of XLOPER elements, row by row. */
struct Array4 {
  // The op below points into this vector's storage. A copied Array4 would still point at the
  // elements of the original, so use one in place.
  std::vector<XLOPER> elements;
  XLOPER op{};
  Array4(uint16_t rows, uint16_t columns, std::vector<XLOPER> items) : elements(std::move(items)) {
    op.xltype = xltypeMulti;
    op.val.array.lparray = elements.data();
    op.val.array.rows = rows;
    op.val.array.columns = columns;
  }
};

/* An integer argument and an error argument: types the worksheet
** procedures must refuse. */
XLOPER Int4(int16_t w) {
  XLOPER op = Typed4(xltypeInt);
  op.val.w = w;
  return op;
}

XLOPER Err4(uint16_t code) {
  XLOPER op = Typed4(xltypeErr);
  op.val.err = code;
  return op;
}

TEST_F(SimpleFunctions, SumrangeAddsTheNumbersRowByRow) {
  Text4 text("7");
  // Only xltypeNum elements count; the text "7", the boolean, the error and the integer 9 add
  // nothing. The 1e16 cases fix the order of adding, since 1e16 + 1 rounds back to 1e16. By rows,
  // {1e16, 1, -1e16, 0} gives 0 and {1e16, -1e16, 1, 0} gives 1; adding by columns would swap the
  // two sums.
  struct Case {
    const char *what;
    Array4 array;
    double sum;
  } cases[] = {
      {"mixed types",
       {3, 2, {Num4(1), Num4(2), Num4(3), text.op, Typed4(xltypeBool), Err4(42)}},
       6},
      {"no numbers", {1, 3, {text.op, Typed4(xltypeNil), Int4(9)}}, 0},
      {"row order", {2, 2, {Num4(1e16), Num4(1), Num4(-1e16), Num4(0)}}, 0},
      {"column order differs", {2, 2, {Num4(1e16), Num4(-1e16), Num4(1), Num4(0)}}, 1},
      {"empty", {0, 0, {}}, 0},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    LPXLOPER result = XL_SUMRANGE(&c.array.op);
    ASSERT_EQ(result, &SumrangeResult);
    ASSERT_EQ(result->xltype, xltypeNum);
    EXPECT_EQ(result->val.num, c.sum);
  }
}

TEST_F(SimpleFunctions, CircleAreaOfARadius) {
  struct Case {
    // The radius is squared without a check of its sign, so -1 gives the same area as 1.
    double radius, area;
  } cases[] = {{2, 12.566370614359172}, {-1, 3.141592653589793}, {0, 0}, {1, 3.141592653589793}};
  for (const Case &c : cases) {
    XLOPER radius = Num4(c.radius);
    LPXLOPER result = XL_CIRCLEAREA(&radius);
    ASSERT_EQ(result, &CircleAreaResult);
    ASSERT_EQ(result->xltype, xltypeNum);
    EXPECT_EQ(result->val.num, c.area);
  }
  // The square of 1e200 is beyond the range of a double, and the resulting infinity is returned as
  // it is.
  XLOPER huge = Num4(1e200);
  EXPECT_EQ(XL_CIRCLEAREA(&huge)->val.num, HUGE_VAL);
}

TEST_F(SimpleFunctions, BadInputGivesTheMessageAndTheNextGoodInputANumber) {
  Text4 digits("12");
  Array4 single(1, 1, {Num4(1)});
  // Values that are no plain array. The last one is an array type with a flag bit added, which is
  // enough for a refusal.
  XLOPER notArrays[] = {Num4(3),
                        digits.op,
                        Typed4(xltypeBool),
                        Err4(7),
                        Typed4(xltypeMissing),
                        Typed4(xltypeNil),
                        Typed4(xltypeMulti | xlbitXLFree)};
  // An array of one number is not unwrapped, and an integer is not converted: CircleArea takes
  // xltypeNum alone.
  XLOPER notNumbers[] = {digits.op,
                         Typed4(xltypeBool),
                         Typed4(xltypeNil),
                         Typed4(xltypeMissing),
                         single.op,
                         Int4(2),
                         Typed4(xltypeNum | xlbitDLLFree)};
  for (XLOPER &value : notArrays) {
    LPXLOPER result = XL_SUMRANGE(&value);
    ASSERT_EQ(result->xltype, xltypeStr) << value.xltype;
    EXPECT_EQ(TextOf(*result), "Need array as input");
    // The message has 19 characters behind its count, so its zero is at index 20.
    EXPECT_EQ(result->val.str[20], 0);
  }
  for (XLOPER &value : notNumbers) {
    LPXLOPER result = XL_CIRCLEAREA(&value);
    ASSERT_EQ(result->xltype, xltypeStr) << value.xltype;
    EXPECT_EQ(TextOf(*result), "Need a number");
  }
  // Both records hold a message text at this point. The calls below show that a good input turns
  // them back into numbers.
  XLOPER one = Num4(1);
  EXPECT_EQ(XL_CIRCLEAREA(&one)->xltype, xltypeNum);
  EXPECT_EQ(CircleAreaResult.val.num, 3.141592653589793);
  EXPECT_EQ(XL_SUMRANGE(&single.op)->xltype, xltypeNum);
  EXPECT_EQ(SumrangeResult.val.num, 1);
}

TEST_F(SimpleFunctions, MessageTextsAreCutTo254Characters) {
  XLOPER record{};
  std::string longMessage(300, 'm');
  EXPECT_EQ(ReturnMessageText(&record, longMessage.c_str()), &record);
  ASSERT_EQ(record.xltype, xltypeStr);
  EXPECT_EQ(TextOf(record), std::string(254, 'm'));
  XLOPER12 record12{};
  std::u16string longMessage12(300, u'w');
  EXPECT_EQ(ReturnMessageText(&record12, longMessage12.c_str()), &record12);
  ASSERT_EQ(record12.xltype, (uint32_t)xltypeStr);
  EXPECT_EQ(TextOf(record12), std::u16string(254, u'w'));
  // These records are local, so ReleaseResultRecords does not know them and the test frees their
  // texts itself.
  free(record.val.str);
  free(record12.val.str);
}

TEST_F(SimpleFunctions, UnloadReleasesTheRecordsTexts) {
  Text12 text(u"kept");
  // An empty value is bad input for both procedures below, so their records come to own message
  // texts.
  XLOPER bad = Typed4(xltypeNil);
  XL_MYFIRST(&text);
  XL_SUMRANGE(&bad);
  XL_CIRCLEAREA(&bad);
  // TearDown releases the records a second time, which works because the types are already 0 by
  // then.
  ReleaseResultRecords();
  EXPECT_EQ(MyFirstResult.xltype, 0u);
  EXPECT_EQ(SumrangeResult.xltype, 0);
  EXPECT_EQ(CircleAreaResult.xltype, 0);
}

}  // namespace
