// Record conversions and registration texts on their own: the XLOPER
// form's limits, record validation, and type text parsing.
#include "xllhost/bridge/records.h"

#include <gtest/gtest.h>

#include "xllhost/bridge/type_text.h"

using namespace xllhost;

namespace {

TEST(Records, NarrowsToLatin1AndCuts) {
  EXPECT_EQ(NarrowLatin1(u"a\u00e9\u00ff\u0100\u20ac", 255), "a\xE9\xFF??");
  EXPECT_EQ(NarrowLatin1(std::u16string(300, u'x'), 255).size(), 255u);
  EXPECT_EQ(WidenLatin1("\xE9"), u"\u00e9");
}

TEST(Records, KeepsTheXloperGrid) {
  struct {
    Area area;
    bool fits;
  } cases[] = {
      {{0, 65535, 0, 255}, true},
      {{0, 65536, 0, 0}, false},
      {{0, 0, 0, 256}, false},
      {{70000, 70000, 0, 0}, false},
  };
  for (auto &c : cases) {
    Value ref = Value::reference(Reference{1, {c.area}});
    RecordParts p4, p12;
    XLOPER r4;
    XLOPER12 r12;
    EXPECT_EQ(ToRecord(ref, r4, p4), c.fits) << c.area.lastRow << "," << c.area.lastColumn;
    EXPECT_TRUE(ToRecord(ref, r12, p12));
  }
  Array tall;
  tall.rows = 65536;
  tall.columns = 1;
  tall.cells.resize(65536);
  RecordParts parts;
  XLOPER r4;
  EXPECT_FALSE(ToRecord(Value::array(tall), r4, parts));
}

TEST(Records, RejectsRecordsExcelWouldRefuse) {
  XLOPER12 r{};
  const uint32_t invalid[] = {0, xltypeNum | xltypeStr, xltypeFlow, xltypeBigData, 0x8000};
  for (uint32_t t : invalid) {
    r.xltype = t;
    EXPECT_FALSE(FromRecord(r, 1).has_value()) << t;
  }
  r.xltype = xltypeErr;
  r.val.err = 3;
  EXPECT_FALSE(FromRecord(r, 1).has_value());
  r.xltype = xltypeMulti;
  r.val.array.lparray = nullptr;
  EXPECT_FALSE(FromRecord(r, 1).has_value());
  r.xltype = xltypeSRef;
  r.val.sref.count = 1;
  r.val.sref.ref = XLREF12{3, 2, 0, 0};  // inverted rows
  EXPECT_FALSE(FromRecord(r, 1).has_value());
  r.xltype = xltypeNum | xlbitXLFree;  // memory bits do not change the value
  r.val.num = 4;
  ASSERT_TRUE(FromRecord(r, 1).has_value());
  EXPECT_EQ(FromRecord(r, 1)->asNumber(), 4);
}

TEST(TypeText, ParsesLettersAndMarkers) {
  std::string error;
  std::optional<TypeText> t = ParseTypeText(u"QC%D%BJAIPRU!$", 64, error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->result, Letter::Value12);
  std::vector<Letter> expected = {Letter::WideText, Letter::WideCounted, Letter::Double,
                                  Letter::Int32,    Letter::Bool,        Letter::Int16,
                                  Letter::Value4,   Letter::Ref4,        Letter::Ref12};
  EXPECT_EQ(t->arguments, expected);
  EXPECT_TRUE(t->isVolatile);
  EXPECT_TRUE(t->threadSafe);
  EXPECT_FALSE(t->macroEquivalent);
  EXPECT_FALSE(ParseTypeText(u"BBB", 1, error));
  EXPECT_NE(error.find("more than the 1"), std::string::npos);
  EXPECT_FALSE(ParseTypeText(u"A%", 8, error));
}

TEST(TypeText, ChecksNamesAndArgumentTexts) {
  for (const char16_t *ok : {u"Sumrange", u"_x", u"My.Func2", u"XFE1", u"RC2D", u"ABCD1"})
    EXPECT_TRUE(IsValidFunctionName(ok));
  for (const char16_t *bad :
       {u"", u"1x", u"A1", u"xfd1048576", u"R", u"RC", u"R2C3", u"a b", u"a-b"})
    EXPECT_FALSE(IsValidFunctionName(bad));
  EXPECT_FALSE(IsValidFunctionName(std::u16string(256, u'a')));
  EXPECT_EQ(CountArgumentNames(u""), 0u);
  EXPECT_EQ(CountArgumentNames(u"Range,Separator,[extra Quotes]"), 3u);
}

}  // namespace
