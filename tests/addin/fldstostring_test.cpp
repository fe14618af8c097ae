/*
** FldsToString against the stand-in's cell texts: separators and quotes,
** the 24-byte cuts, narrowing and widening, cells that give no text, the
** 32766-character cut, areas, and ranges that are not references.
*/
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "functions/Myfirstfunctions.h"
#include "gateway/requests.h"
#include "tests/addin/addin_values.h"
#include "tests/support/fake_excel.h"

namespace {

using namespace addin_test;
using fake_excel::Call;

// Fills cells of the fake Excel with texts, joins a range with XL_FLDSTOSTRING_UNICODE and
// compares the returned text. Most tests go through Row and JoinRow, which work on one row from
// A1, and Join checks the form of the record before reading it. Tests that care about the traffic
// with Excel look at the recorded coerce and free requests. Cell texts and recorded calls stay in
// the fake until Reset, so a test that changes its cells midway resets first.
constexpr uint32_t kSheet = 0x33;

class FldsToString : public ::testing::Test {
 protected:
  void SetUp() override { fake_excel::Reset(); }
  void TearDown() override {
    // The result record keeps its last text after a call, so it is released before the next test.
    ReleaseResultRecords();
    EXPECT_EQ(fake_excel::OutstandingAllocations(), 0);
  }

  /* The row of cells texts[0], texts[1]... from A1. */
  static void Row(const std::vector<std::u16string> &texts) {
    for (size_t c = 0; c < texts.size(); c++) fake_excel::SetCellText(0, (int32_t)c, texts[c]);
  }

  static std::u16string Join(LPXLOPER12 range, LPXLOPER separator, LPXLOPER quotes) {
    LPXLOPER12 result = XL_FLDSTOSTRING_UNICODE(range, separator, quotes);
    EXPECT_EQ(result, &FldsToStringResult);
    EXPECT_EQ(result->xltype, (uint32_t)xltypeStr);
    // The checks above do not stop the test, so this guards the reads below against a record
    // without text.
    if (result->xltype != xltypeStr || result->val.str == nullptr) return u"<no text>";
    std::u16string text = TextOf(*result);
    // The count sits at index 0 and the text at 1 to n, so the closing zero is expected at n + 1,
    // outside the count.
    EXPECT_EQ(result->val.str[1 + text.size()], 0);
    return text;
  }

  static std::u16string JoinRow(int32_t columns, LPXLOPER separator, LPXLOPER quotes) {
    Ref12 range(kSheet, {XLREF12{0, 0, 0, columns - 1}});
    return Join(&range, separator, quotes);
  }
};

/* An optional argument left out, as Excel passes it. */
XLOPER Omitted() { return Typed4(xltypeMissing); }

// An omitted or non-text separator means a comma, while an empty text means no separator at all:
// "abc", not "a,b,c". For quotes, omitted, empty and non-text all mean none.
TEST_F(FldsToString, TypicalSeparatorsAndQuotes) {
  Text4 semicolon(";"), apostrophe("'"), empty(""), commaSpace(", "), angles("<<");
  XLOPER omitted = Omitted(), five = Num4(5), truth = Typed4(xltypeBool);
  struct Case {
    LPXLOPER separator, quotes;
    std::u16string expected;
  } cases[] = {
      {&omitted, &omitted, u"a,b,c"},
      {&semicolon, &omitted, u"a;b;c"},
      {&semicolon, &apostrophe, u"'a';'b';'c'"},
      {&semicolon, &empty, u"a;b;c"},
      {&empty, &omitted, u"abc"},
      {&five, &omitted, u"a,b,c"},
      {&omitted, &truth, u"a,b,c"},
      {&commaSpace, &angles, u"<<a<<, <<b<<, <<c<<"},
      {&omitted, &apostrophe, u"'a','b','c'"},
  };
  Row({u"a", u"b", u"c"});
  for (const Case &c : cases) EXPECT_EQ(JoinRow(3, c.separator, c.quotes), c.expected);
}

// Each cell costs two calls, a coerce of a one-cell reference and the release of its text, so four
// cells give eight. Releasing before the next coerce keeps at most one cell text of Excel's alive.
TEST_F(FldsToString, VisitsRowByRowOneCellAtATime) {
  fake_excel::SetCellText(4, 2, u"1");
  fake_excel::SetCellText(4, 3, u"2");
  fake_excel::SetCellText(5, 2, u"3");
  fake_excel::SetCellText(5, 3, u"4");
  Ref12 range(kSheet, {XLREF12{4, 5, 2, 3}});
  XLOPER omitted = Omitted();
  EXPECT_EQ(Join(&range, &omitted, &omitted), u"1,2,3,4");

  const std::vector<Call> &calls = fake_excel::Calls();
  ASSERT_EQ(calls.size(), 8u);
  const int cells[4][2] = {{4, 2}, {4, 3}, {5, 2}, {5, 3}};
  for (int i = 0; i < 4; i++) {
    const Call &coerce = calls[2 * i], &release = calls[2 * i + 1];
    EXPECT_EQ(coerce.xlfn, 0x6002);
    EXPECT_TRUE(coerce.resultGiven);
    ASSERT_EQ(coerce.count, 2);
    EXPECT_EQ(coerce.args[0].xltype, (uint32_t)xltypeRef);
    EXPECT_EQ(coerce.args[0].sheetId, kSheet);
    EXPECT_EQ(coerce.args[0].rwFirst, cells[i][0]);
    EXPECT_EQ(coerce.args[0].rwLast, cells[i][0]);
    EXPECT_EQ(coerce.args[0].colFirst, cells[i][1]);
    EXPECT_EQ(coerce.args[0].colLast, cells[i][1]);
    EXPECT_EQ(coerce.args[1].xltype, (uint32_t)xltypeInt);
    EXPECT_EQ(coerce.args[1].number, 2);
    EXPECT_EQ(release.xlfn, 0x6000);
    EXPECT_EQ(release.count, 1);
  }
}

// An empty cell leaves no trace, so a, empty, c gives "a,c" and not "a,,c". When no cell gives
// text, the result is a message instead of an empty string.
TEST_F(FldsToString, CellsWithoutTextAreSkippedWithoutSeparator) {
  XLOPER omitted = Omitted();
  Text4 apostrophe("'");
  Row({u"a", u"", u"c"});
  EXPECT_EQ(JoinRow(3, &omitted, &omitted), u"a,c");
  fake_excel::Reset();
  Row({u"x"});
  EXPECT_EQ(JoinRow(1, &omitted, &apostrophe), u"'x'");
  EXPECT_EQ(JoinRow(1, &omitted, &omitted), u"x");
  fake_excel::Reset();
  // The explicit length keeps the leading zero in the string; the cell's text ends at that zero
  // and so counts as empty.
  Row({std::u16string(u"\0zz", 3), u"", u""});
  EXPECT_EQ(JoinRow(3, &omitted, &omitted), u"Nothing to join!");
}

// Column 1 fails to coerce and column 2 succeeds with a number; both are skipped like empty cells.
TEST_F(FldsToString, CellsWhoseCoercionFailsOrGivesNoTextAreSkipped) {
  Row({u"a", u"b", u"c", u"d"});
  fake_excel::SetHandler12([](int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
    if (xlfn == RequestCoerce && args[0]->val.mref.lpmref->reftbl[0].colFirst == 1)
      return (int)xlretFailed;
    if (xlfn == RequestCoerce && args[0]->val.mref.lpmref->reftbl[0].colFirst == 2) {
      result->xltype = xltypeNum;
      result->val.num = 3;
      return (int)xlretSuccess;
    }
    return fake_excel::DefaultAnswer12(xlfn, count, args, result);
  });
  XLOPER omitted = Omitted();
  EXPECT_EQ(JoinRow(4, &omitted, &omitted), u"a,d");
  // Three releases for four cells: the number in column 2 is released although it is not used, and
  // the failed coerce has nothing to release.
  EXPECT_EQ(fake_excel::CallsOf(RequestFree).size(), 3u);

  fake_excel::SetHandler12([](int, int, LPXLOPER12 *, LPXLOPER12) { return (int)xlretFailed; });
  Ref12 range(kSheet, {XLREF12{0, 0, 0, 3}});
  EXPECT_EQ(Join(&range, &omitted, &omitted), u"Nothing to join!");
}

// The limit applies to the whole piece between two cells: closing quote, separator and opening
// quote together. With 10 bytes each that is 30, cut to 24, which leaves 10 + 10 + 4.
TEST_F(FldsToString, SeparatorAndQuoteAreCutTo24Bytes) {
  std::string thirty(30, 's'), ten(10, 'q'), tenSeparator(10, '-');
  Text4 longSeparator(thirty), quote10(ten), separator10(tenSeparator), longQuote(thirty);
  XLOPER omitted = Omitted();
  Row({u"a", u"b"});
  // q24 is made of 's' because longQuote is built from the string of thirty 's'.
  std::u16string s24(24, u's'), q10(10, u'q'), q4(4, u'q'), q24(24, u's');
  EXPECT_EQ(JoinRow(2, &longSeparator, &omitted), u"a" + s24 + u"b");
  EXPECT_EQ(JoinRow(2, &separator10, &quote10),
            q10 + u"a" + q10 + std::u16string(10, u'-') + q4 + u"b" + q10);
  // The quote alone fills the 24 bytes, so neither the comma nor the next opening quote appears
  // between the cells.
  EXPECT_EQ(JoinRow(2, &omitted, &longQuote), q24 + u"a" + q24 + u"b" + q24);
  Text4 zeroInside(std::string(";\0;", 3));
  // The separator ends at its zero byte, so only the first semicolon is used.
  EXPECT_EQ(JoinRow(2, &zeroInside, &omitted), u"a;b");
}

// A cell whose characters all fit in one byte keeps them. One character above U+00FF changes the
// whole cell: everything above ASCII becomes '?', so the é in "a€bé" is lost as well. A surrogate
// pair gives a single '?', and a lone high surrogate swallows the unit after it, so "\xD800x"
// gives "?" while "\xDE00x" gives "?x".
TEST_F(FldsToString, NarrowingAndWidening) {
  // One literal below is split before its "b", which would otherwise be read as another digit of
  // the hex escape.
  struct Case {
    std::u16string cell, expected;
  } cases[] = {
      {u"caf\u00e9", u"caf\u00e9"},
      {u"\u00ff\u0080x", u"\u00ff\u0080x"},
      {u"\u00e9\u20ac", u"??"},
      {u"a\u20acb\u00e9", u"a?b?"},
      {u"a\xD83D\xDE00"
       u"b",
       u"a?b"},
      {u"a\xD800", u"a?"},
      {u"\xD800x", u"?"},
      {u"\xDE00x", u"?x"},
      {std::u16string(u"ab\0cd", 5), u"ab"},
  };
  XLOPER omitted = Omitted();
  for (const Case &c : cases) {
    fake_excel::Reset();
    Row({c.cell, u"z"});
    EXPECT_EQ(JoinRow(2, &omitted, &omitted), c.expected + u",z");
  }
  Text4 e9(std::string("\xE9"));
  // Uses the cells left by the last case, "ab" and "z"; the separator byte E9 widens to U+00E9.
  EXPECT_EQ(JoinRow(2, &e9, &omitted), u"ab\u00e9z");
}

// Each cell after the first adds 1001 characters, so 32 cells make 32031. The 33rd adds its comma
// and only 734 of its characters to reach 32766, and the remaining cells need no coerce.
TEST_F(FldsToString, ResultIsCutTo32766CharactersAndLaterCellsAreNotVisited) {
  const int cells = 40;
  std::u16string expected;
  for (int c = 0; c < cells; c++) {
    std::u16string text(1000, (char16_t)(u'A' + c % 26));
    fake_excel::SetCellText(0, c, text);
    expected += (c ? u"," : u"") + text;
  }
  XLOPER omitted = Omitted();
  EXPECT_EQ(JoinRow(cells, &omitted, &omitted), expected.substr(0, 32766));
  EXPECT_LT(fake_excel::CallsOf(RequestCoerce).size(), (size_t)cells);

  fake_excel::Reset();
  // The first cell fills the result exactly, so not even the separator fits after it.
  fake_excel::SetCellText(0, 0, std::u16string(32766, u'x'));
  fake_excel::SetCellText(0, 1, u"y");
  EXPECT_EQ(JoinRow(2, &omitted, &omitted), std::u16string(32766, u'x'));
}

TEST_F(FldsToString, OnlyTheFirstAreaIsJoined) {
  fake_excel::SetCellText(0, 0, u"first");
  fake_excel::SetCellText(3, 3, u"second");
  Ref12 range(kSheet, {XLREF12{0, 0, 0, 0}, XLREF12{3, 3, 3, 3}});
  XLOPER omitted = Omitted();
  EXPECT_EQ(Join(&range, &omitted, &omitted), u"first");
}

TEST_F(FldsToString, SingleSheetReferenceIsResolvedByExcel) {
  Row({u"p", u"q"});
  XLOPER12 range = SRef12(XLREF12{0, 0, 0, 1});
  XLOPER omitted = Omitted();
  EXPECT_EQ(Join(&range, &omitted, &omitted), u"p,q");
  std::vector<Call> coerce = fake_excel::CallsOf(RequestCoerce);
  // One coerce resolves the reference and two read the cells, so index 1 is the first cell,
  // already on the resolved sheet.
  ASSERT_EQ(coerce.size(), 3u);
  EXPECT_EQ(coerce[1].args[0].sheetId, fake_excel::kActiveSheetId);
}

// The last record has the right type but a null rectangle list, and must be refused without
// reading through it.
TEST_F(FldsToString, RangeThatIsNoReferenceGivesItsMessage) {
  Text12 text(u"A1:B2");
  XLOPER12 notRanges[] = {text.op,
                          Num12(1),
                          Typed12(xltypeMulti),
                          Typed12(xltypeMissing),
                          Typed12(xltypeErr),
                          Typed12(xltypeNil),
                          Typed12(xltypeRef | xlbitXLFree),
                          Typed12(xltypeRef)};
  XLOPER omitted = Omitted();
  for (XLOPER12 &range : notRanges) {
    EXPECT_EQ(Join(&range, &omitted, &omitted), u"No range provided") << range.xltype;
    EXPECT_TRUE(fake_excel::Calls().empty());
  }
  // A single-sheet reference has to ask Excel first; when that one coerce fails, no cell is tried
  // and the message is the same.
  fake_excel::SetHandler12([](int, int, LPXLOPER12 *, LPXLOPER12) { return (int)xlretFailed; });
  XLOPER12 unresolved = SRef12(XLREF12{0, 0, 0, 0});
  EXPECT_EQ(Join(&unresolved, &omitted, &omitted), u"No range provided");
  EXPECT_EQ(fake_excel::CallsOf(RequestCoerce).size(), 1u);
}

TEST_F(FldsToString, MillionCellRangeIsAnOrdinaryCall) {
  // With recording on, the fake would keep an entry for at least one call per cell, a million or
  // more.
  fake_excel::SetRecording(false);
  fake_excel::SetCellText(999, 999, u"last");
  fake_excel::SetCellText(0, 0, u"first");
  Ref12 range(kSheet, {XLREF12{0, 999, 0, 999}});
  XLOPER omitted = Omitted();
  EXPECT_EQ(Join(&range, &omitted, &omitted), u"first,last");
}

}  // namespace
