/*
** FASTLOOKUP against a stand-in MATCH and INDEX: the search column it cuts
** out of the table (rounding, defaults, counting past the edges), the three
** requests in order, and the results of failed calls and of INDEX outputs
** that hold Excel's memory.
*/
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>

#include "functions/Myfirstfunctions.h"
#include "gateway/requests.h"
#include "tests/addin/addin_values.h"
#include "tests/support/fake_excel.h"

namespace {

using namespace addin_test;
using fake_excel::Call;

// Calls XL_FASTLOOKUP through the fake Excel and checks both the returned record and the calls
// made on the way. The fixture's handler answers MATCH and INDEX from members that a test changes
// before the call. The fake records the calls, so a test can read back which column went to MATCH
// and which records went to INDEX. Table-driven tests run SetUp again for each case, because calls
// recorded for an earlier case would otherwise be counted too. The result lives in the global
// FastLookupResult, so its memory is settled after the call, by ReadReturned4.
constexpr uint32_t kTableSheet = 0x77;

/* MATCH and INDEX answers that a test sets; every other request gets the
** stand-in's default answer. */
class FastLookup : public ::testing::Test {
 protected:
  // The return code and the written record are set apart, so a test can let a call fail after
  // writing, or succeed without writing.
  int matchCode = xlretSuccess;
  std::function<void(LPXLOPER)> matchAnswer = [](LPXLOPER r) { *r = Num4(3); };
  int indexCode = xlretSuccess;
  std::function<void(LPXLOPER)> indexAnswer = [](LPXLOPER r) { *r = Num4(42); };

  void SetUp() override {
    fake_excel::Reset();
    // Capturing `this` makes the handler read the members at call time, so answers assigned after
    // SetUp still take effect.
    fake_excel::SetHandler4([this](int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
      if (xlfn == RequestMatch) {
        // The answer is written before the code is returned, even when that code reports a
        // failure.
        matchAnswer(result);
        return matchCode;
      }
      if (xlfn == RequestIndex) {
        indexAnswer(result);
        return indexCode;
      }
      return fake_excel::DefaultAnswer4(xlfn, count, args, result);
    });
  }
  void TearDown() override {
    // Plays Excel's part after a call: a result marked with xlbitXLFree gives its memory back
    // here, so the count below must be zero.
    fake_excel::ReadReturned4(&FastLookupResult);
    EXPECT_EQ(fake_excel::OutstandingAllocations(), 0);
  }

  /* A table on columns B:D, rows 2 to 10 (0-based 1..9). */
  Ref4 table{kTableSheet, {XLREF{1, 9, 1, 3}}};
  XLOPER lookup = Num4(5);
  XLOPER returnColumn = Num4(2);

  // Takes the column by value so that callers can pass a temporary; the parameter lives until the
  // call returns.
  LPXLOPER Lookup(XLOPER searchColumn) {
    return XL_FASTLOOKUP(&lookup, &table, &searchColumn, &returnColumn);
  }

  static int SearchedColumn() {
    std::vector<Call> matches = fake_excel::CallsOf(RequestMatch);
    EXPECT_EQ(matches.size(), 1u);
    // The size check above does not stop the test, so an empty list needs its own answer; -1
    // equals no expected column.
    return matches.empty() ? -1 : matches[0].args[1].colFirst;
  }
};

// With the table starting at column 1, the expected column is 1 + n - 1, kept to its low eight
// bits. So 2.5 rounds to 2 and 3.5 to 4, -1.5 rounds to -2 and gives 254, and 300 gives 300 - 256
// = 44. Values that are not numbers count as n = 1: the text "3" gives column 1, not 3.
TEST_F(FastLookup, SearchColumnRoundsHalfToEvenAndCountsFromTheTable) {
  // Must outlive the cases: the record copied from it still points into its string.
  Text4 digits("3");
  XLOPER bad = Typed4(xltypeErr);
  struct Case {
    const char *what;
    XLOPER argument;
    int column; /* 0-based sheet column of the table's first column B, plus n - 1 */
  } cases[] = {
      {"omitted", Typed4(xltypeMissing), 1},
      {"text of digits", digits.op, 1},
      {"Boolean", Typed4(xltypeBool), 1},
      {"error", bad, 1},
      {"1", Num4(1), 1},
      {"2.5", Num4(2.5), 2},
      {"3.5", Num4(3.5), 4},
      {"1.4", Num4(1.4), 1},
      {"1.6", Num4(1.6), 2},
      {"0.5", Num4(0.5), 0},
      {"-1.5 counts left past column A", Num4(-1.5), 254},
      {"5 lies outside the table", Num4(5), 5},
      {"300 wraps modulo 256", Num4(300), 44},
      {"1E10 is out of range", Num4(1e10), 0},
      {"2147483647.5 rounds out of range", Num4(2147483647.5), 0},
      {"-2147483648.4 is in range", Num4(-2147483648.4), 0},
      {"NaN", Num4(NAN), 0},
      {"infinity", Num4(-INFINITY), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_excel::Reset();
    SetUp();
    Lookup(c.argument);
    EXPECT_EQ(SearchedColumn(), c.column);
  }
}

// Pins the whole exchange: MATCH, then INDEX, then the release of MATCH's answer. The release has
// to come last because INDEX takes that answer as its row argument.
TEST_F(FastLookup, MatchesInTheColumnAndIndexesTheWholeTable) {
  XLOPER searchColumn = Num4(2);
  LPXLOPER result = XL_FASTLOOKUP(&lookup, &table, &searchColumn, &returnColumn);
  ASSERT_EQ(result, &FastLookupResult);
  EXPECT_EQ(result->xltype, xltypeNum);
  EXPECT_EQ(result->val.num, 42);

  const std::vector<Call> &calls = fake_excel::Calls();
  ASSERT_EQ(calls.size(), 3u);
  const Call &match = calls[0], &index = calls[1], &release = calls[2];
  // The literal number pins the request's value itself, which a comparison with RequestMatch would
  // not.
  EXPECT_EQ(match.xlfn, 0x2040);
  EXPECT_FALSE(match.form12);
  EXPECT_TRUE(match.resultGiven);
  ASSERT_EQ(match.count, 3);
  EXPECT_EQ(match.args[0].xltype, (uint32_t)xltypeNum);
  EXPECT_EQ(match.args[0].record4.val.num, 5);
  EXPECT_EQ(match.args[1].xltype, (uint32_t)xltypeRef);
  EXPECT_EQ(match.args[1].sheetId, kTableSheet);
  EXPECT_EQ(match.args[1].rwFirst, 1);
  EXPECT_EQ(match.args[1].rwLast, 9);
  // Search column 2 of a table that starts at column 1 is 1 + 2 - 1 = 2.
  EXPECT_EQ(match.args[1].colLast, 2);
  EXPECT_EQ(match.args[2].xltype, (uint32_t)xltypeInt);
  // Match type 0 asks MATCH for an exact match, so the table need not be sorted.
  EXPECT_EQ(match.args[2].number, 0);

  EXPECT_EQ(index.xlfn, 0x201D);
  ASSERT_EQ(index.count, 3);
  // The same pointer shows that INDEX gets the caller's own rectangle list, not the single column
  // cut out for MATCH.
  EXPECT_EQ(index.args[0].record4.val.mref.lpmref, table.op.val.mref.lpmref);
  EXPECT_EQ(index.args[1].xltype, (uint32_t)xltypeNum);
  EXPECT_EQ(index.args[1].record4.val.num, 3);
  EXPECT_EQ(index.args[2].record4.val.num, 2);

  EXPECT_EQ(release.xlfn, 0x6000);
  EXPECT_FALSE(release.resultGiven);
  ASSERT_EQ(release.count, 1);
  // The value 3 identifies the released record as MATCH's answer.
  EXPECT_EQ(release.args[0].record4.val.num, 3);
}

// A #N/A written by a successful MATCH is a value, not a failed call, so INDEX still runs with it
// as the row. The omitted return column reaches INDEX as a missing argument, with no default put
// in its place.
TEST_F(FastLookup, NotFoundGoesToIndexAsItsErrorRow) {
  matchAnswer = [](LPXLOPER r) {
    r->xltype = xltypeErr;
    r->val.err = xlerrNA;
  };
  indexAnswer = [](LPXLOPER r) {
    r->xltype = xltypeErr;
    r->val.err = xlerrNA;
  };
  XLOPER omitted = Typed4(xltypeMissing);
  LPXLOPER result = XL_FASTLOOKUP(&lookup, &table, &omitted, &omitted);
  EXPECT_EQ(result->xltype, xltypeErr);
  EXPECT_EQ(result->val.err, xlerrNA);
  std::vector<Call> index = fake_excel::CallsOf(RequestIndex);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].args[1].xltype, (uint32_t)xltypeErr);
  EXPECT_EQ(index[0].args[2].xltype, (uint32_t)xltypeMissing);
}

// A call counts as failed when its code is not success or when it leaves the record without a
// type. A failed MATCH must prevent INDEX, and a failed INDEX that has already written a text must
// still have that text freed.
TEST_F(FastLookup, FailuresGiveValueErrorAndHandExcelNoInvalidRecord) {
  enum Fill { kNothing, kText, kError };
  struct Case {
    const char *what;
    int matchCode;
    Fill matchFill;
    int indexCode;
    Fill indexFill;
    size_t indexCalls;
  } cases[] = {
      {"MATCH call fails", xlretFailed, kNothing, xlretSuccess, kText, 0},
      {"MATCH call fails after writing an error", xlretFailed, kError, xlretSuccess, kText, 0},
      {"MATCH gives no value", xlretSuccess, kNothing, xlretSuccess, kText, 0},
      {"INDEX call fails", xlretSuccess, kError, xlretInvXloper, kNothing, 1},
      {"INDEX gives no value", xlretSuccess, kError, xlretSuccess, kNothing, 1},
      {"INDEX fails after writing a text", xlretSuccess, kError, xlretFailed, kText, 1},
  };
  // The return type is spelled out because the three lambdas have different types and need a
  // common one.
  auto filler = [](Fill fill) -> std::function<void(LPXLOPER)> {
    if (fill == kText) return [](LPXLOPER r) { fake_excel::SetText4(r, "left behind"); };
    // The error code stays zero, so the xlerrValue expected below cannot be this record passed
    // through.
    if (fill == kError) return [](LPXLOPER r) { *r = Typed4(xltypeErr); };
    return [](LPXLOPER) {};
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_excel::Reset();
    SetUp();
    matchCode = c.matchCode;
    matchAnswer = filler(c.matchFill);
    indexCode = c.indexCode;
    indexAnswer = filler(c.indexFill);
    LPXLOPER result = Lookup(Num4(1));
    EXPECT_EQ(result->xltype, xltypeErr);
    EXPECT_EQ(result->val.err, xlerrValue);
    EXPECT_EQ(fake_excel::CallsOf(RequestIndex).size(), c.indexCalls);
    // Type 0 is what an unwritten result record would carry; no argument of any call may have it.
    for (const Call &call : fake_excel::Calls())
      for (const fake_excel::Argument &a : call.args) EXPECT_NE(a.xltype, 0u) << call.xlfn;
    EXPECT_EQ(fake_excel::OutstandingAllocations(), 0);
  }
}

// The type must match exactly: a reference with xlbitXLFree added is refused, and the text "A1:B2"
// is not read as an address. Refusal comes before any call to Excel.
TEST_F(FastLookup, TableThatIsNotAReferenceGivesValueErrorWithoutMatch) {
  Text4 text("A1:B2");
  XLOPER tables[] = {Num4(1), text.op, Typed4(xltypeMulti), Typed4(xltypeMissing),
                     Typed4(xltypeRef | xlbitXLFree)};
  XLOPER searchColumn = Num4(1);
  for (XLOPER &t : tables) {
    fake_excel::Reset();
    SetUp();
    LPXLOPER result = XL_FASTLOOKUP(&lookup, &t, &searchColumn, &returnColumn);
    EXPECT_EQ(result->xltype, xltypeErr) << t.xltype;
    EXPECT_EQ(result->val.err, xlerrValue);
    EXPECT_TRUE(fake_excel::Calls().empty());
  }
}

// A text or an xltypeRef points to memory of Excel's, so it is returned with xlbitXLFree set. A
// single-sheet reference and a Boolean hold their value in the record itself and must come back
// without the bit.
TEST_F(FastLookup, IndexOutputWithExcelMemoryIsReturnedForExcelToFree) {
  struct Case {
    const char *what;
    std::function<void(LPXLOPER)> answer;
    uint16_t type;
  } cases[] = {
      {"text", [](LPXLOPER r) { fake_excel::SetText4(r, "found"); }, xltypeStr | xlbitXLFree},
      {"reference",
       [](LPXLOPER r) {
         fake_excel::SetRef4(r, kTableSheet, XLREF{3, 3, 2, 2});
       },
       xltypeRef | xlbitXLFree},
      {"single-sheet reference",
       [](LPXLOPER r) {
         *r = SRef4(XLREF{3, 3, 2, 2});
       },
       xltypeSRef},
      {"Boolean", [](LPXLOPER r) { *r = Typed4(xltypeBool); }, xltypeBool},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_excel::Reset();
    SetUp();
    indexAnswer = c.answer;
    LPXLOPER result = Lookup(Num4(1));
    EXPECT_EQ(result->xltype, c.type);
    if (c.type == (xltypeStr | xlbitXLFree)) {
      EXPECT_EQ(std::string((const char *)result->val.str + 1, result->val.str[0]), "found");
    }
    int held = (c.type & xlbitXLFree) != 0 ? 1 : 0;
    // The block must still be held after the function returns, since Excel has yet to read it;
    // ReadReturned4 then frees it.
    EXPECT_EQ(fake_excel::OutstandingAllocations(), held);
    fake_excel::ReadReturned4(result);
    EXPECT_EQ(fake_excel::OutstandingAllocations(), 0);
  }
}

// In the two-area case, the first area starts at column 7, so search column 2 gives 7 + 2 - 1 = 8.
// A last row of 65535 is lowered to 65534, so MATCH never gets a whole column.
TEST_F(FastLookup, ColumnComesFromTheFirstAreaWithItsRowsCapped) {
  struct Case {
    const char *what;
    std::vector<XLREF> rects;
    int rwLast, colFirst;
  } cases[] = {
      {"two areas", {XLREF{4, 6, 7, 9}, XLREF{0, 1, 0, 0}}, 6, 8},
      {"whole columns", {XLREF{0, 65535, 0, 2}}, 65534, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_excel::Reset();
    SetUp();
    Ref4 t(kTableSheet, c.rects);
    XLOPER searchColumn = Num4(2);
    XL_FASTLOOKUP(&lookup, &t, &searchColumn, &returnColumn);
    std::vector<Call> match = fake_excel::CallsOf(RequestMatch);
    ASSERT_EQ(match.size(), 1u);
    EXPECT_EQ(match[0].args[1].rwFirst, c.rects[0].rwFirst);
    EXPECT_EQ(match[0].args[1].rwLast, c.rwLast);
    EXPECT_EQ(match[0].args[1].colFirst, c.colFirst);
    std::vector<Call> index = fake_excel::CallsOf(RequestIndex);
    ASSERT_EQ(index.size(), 1u);
    // INDEX still receives every area, though MATCH searched only the first.
    EXPECT_EQ(index[0].args[0].record4.val.mref.lpmref->count, c.rects.size());
  }
}

// A single-sheet reference carries no sheet id, so the one expected at MATCH is the active
// sheet's. Search column 0 gives 0 + 0 - 1 = -1, which wraps to 255.
TEST_F(FastLookup, SingleSheetTableIsResolvedByExcelAndSearchColumnZeroWraps) {
  XLOPER sref = SRef4(XLREF{2, 8, 0, 4});
  XLOPER searchColumn = Num4(0);
  XL_FASTLOOKUP(&lookup, &sref, &searchColumn, &returnColumn);
  std::vector<Call> match = fake_excel::CallsOf(RequestMatch);
  ASSERT_EQ(match.size(), 1u);
  EXPECT_EQ(match[0].args[1].sheetId, fake_excel::kActiveSheetId);
  EXPECT_EQ(match[0].args[1].rwFirst, 2);
  EXPECT_EQ(match[0].args[1].rwLast, 8);
  EXPECT_EQ(match[0].args[1].colFirst, 255);
  // INDEX gets the reference as the caller passed it, not the resolved one.
  EXPECT_EQ(fake_excel::CallsOf(RequestIndex)[0].args[0].xltype, (uint32_t)xltypeSRef);
}

}  // namespace
