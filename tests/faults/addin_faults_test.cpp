/*
** Allocation failures in the procedures that Excel calls: every allocation
** of each call is failed in turn, against the recording stand-in for Excel
** (whose own memory is never failed). Each run must give the procedure's
** defined outcome — #VALUE! in the result record, or no alert — and leave no
** block behind but the text that the result record owns; every answer of
** Excel must go back with xlFree.
*/
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "addin/manager.h"
#include "addin/registration.h"
#include "functions/Myfirstfunctions.h"
#include "gateway/requests.h"
#include "tests/faults/failing_alloc.h"
#include "tests/support/fake_excel.h"

namespace {

struct FaultCase {
  const char *name;
  FaultCall call;
  int minimumPoints;
};

/* The stand-in's answers, with the injection paused while it allocates. */
void UsePausedStandIn() {
  // Reset comes first, so a case starts with an empty call log and must set its cell texts after
  // this call.
  fake_excel::Reset();
  fake_excel::SetHandler12([](int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
    // The pause lasts until the handler returns, so the allocations made for the default answer
    // are neither failed nor counted as the add-in's.
    FailingAllocPause pause;
    return fake_excel::DefaultAnswer12(xlfn, count, args, result);
  });
  fake_excel::SetHandler4([](int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
    FailingAllocPause pause;
    // MATCH and INDEX get fixed answers, position 1 and the text "found", so FASTLOOKUP runs its
    // full path without real table data.
    if (xlfn == RequestMatch) {
      result->xltype = xltypeNum;
      result->val.num = 1;
      return (int)xlretSuccess;
    }
    if (xlfn == RequestIndex) {
      fake_excel::SetText4(result, "found");
      return (int)xlretSuccess;
    }
    return fake_excel::DefaultAnswer4(xlfn, count, args, result);
  });
}

std::u16string Text12(const XLOPER12 *record) {
  // A record of another type yields a marker text. The comparison then fails readably instead of
  // following a pointer that is not there.
  if (record->xltype != xltypeStr || record->val.str == nullptr) return u"<not a text>";
  return std::u16string(record->val.str + 1, record->val.str[0]);
}

std::string Text4(const XLOPER *record) {
  if (record->xltype != xltypeStr || record->val.str == nullptr) return "<not a text>";
  return std::string((const char *)record->val.str + 1, record->val.str[0]);
}

bool IsValueError12(const XLOPER12 *record) {
  return record->xltype == xltypeErr && record->val.err == xlerrValue;
}

bool IsValueError(const XLOPER *record) {
  return record->xltype == xltypeErr && record->val.err == xlerrValue;
}

/* Blocks still live besides the text a result record owns. */
int Stray(bool resultOwnsText) { return FailingAllocLive() - (resultOwnsText ? 1 : 0); }

int CaseMyFirst(int failAt) {
  UsePausedStandIn();
  XCHAR str[] = u"\5hello";
  XLOPER12 text{};
  text.xltype = xltypeStr;
  text.val.str = str;
  // The window opens only once the input is ready, so allocation 1 is the first one the procedure
  // makes.
  FailingAllocStart(failAt);
  LPXLOPER12 result = XL_MYFIRST(&text);
  int hit = FailingAllocStop();
  EXPECT_EQ(result, &MyFirstResult);
  if (hit)
    EXPECT_TRUE(IsValueError12(result));
  else
    EXPECT_EQ(Text12(result), u"hello");
  // After a failure the record holds an error and owns nothing, so no block may be live. After
  // success one block is live, the text in the record, and Stray takes it off: 1 - 1 = 0.
  EXPECT_EQ(Stray(!hit), 0);
  return hit;
}

int CaseSumrangeMessage(int failAt) {
  UsePausedStandIn();
  XLOPER number{};
  // A number is no array, which sends Sumrange to its message exit, where the text is allocated.
  number.xltype = xltypeNum;
  FailingAllocStart(failAt);
  LPXLOPER result = XL_SUMRANGE(&number);
  int hit = FailingAllocStop();
  if (hit)
    EXPECT_TRUE(IsValueError(result));
  else
    EXPECT_EQ(Text4(result), "Need array as input");
  EXPECT_EQ(Stray(!hit), 0);
  return hit;
}

int CaseCircleAreaMessage(int failAt) {
  UsePausedStandIn();
  XLOPER text{};
  // A missing argument is no number and leads CircleArea to its message exit.
  text.xltype = xltypeMissing;
  FailingAllocStart(failAt);
  LPXLOPER result = XL_CIRCLEAREA(&text);
  int hit = FailingAllocStop();
  if (hit)
    EXPECT_TRUE(IsValueError(result));
  else
    EXPECT_EQ(Text4(result), "Need a number");
  EXPECT_EQ(Stray(!hit), 0);
  return hit;
}

/* FldsToString over A1:C1 holding a, b, c with separator ";" and quote "'". */
int CaseFldsToString(int failAt) {
  UsePausedStandIn();
  fake_excel::SetCellText(0, 0, u"a");
  fake_excel::SetCellText(0, 1, u"b");
  fake_excel::SetCellText(0, 2, u"c");
  XLOPER12 range{};
  range.xltype = xltypeSRef;
  range.val.sref.count = 1;
  // The four bounds are first row, last row, first column and last column, counted from 0: row 0,
  // columns 0 to 2.
  range.val.sref.ref = {0, 0, 0, 2};
  // Counted strings: a length byte of 1, then the character.
  unsigned char separatorText[] = "\1;", quoteText[] = "\1'";
  XLOPER separator{}, quote{};
  separator.xltype = quote.xltype = xltypeStr;
  separator.val.str = separatorText;
  quote.val.str = quoteText;
  FailingAllocStart(failAt);
  LPXLOPER12 result = XL_FLDSTOSTRING_UNICODE(&range, &separator, &quote);
  int hit = FailingAllocStop();
  EXPECT_EQ(result, &FldsToStringResult);
  if (hit)
    EXPECT_TRUE(IsValueError12(result));
  else
    EXPECT_EQ(Text12(result), u"'a';'b';'c'");
  EXPECT_EQ(Stray(!hit), 0);
  // Cells already coerced must be given back in the failing runs as well, wherever the failure
  // struck.
  EXPECT_EQ(fake_excel::OutstandingAllocations(), 0) << "every coerced cell went back";
  return hit;
}

/* The message exits of FldsToString: a range that is no reference, and a
** range whose cells are all empty. */
int FldsToStringMessageCase(bool reference, int failAt) {
  UsePausedStandIn();
  XLOPER12 range{};
  if (reference) {
    range.xltype = xltypeSRef;
    range.val.sref.count = 1;
    // Rows 3 to 4 and columns 3 to 4. No cell text was set since the reset, so there is nothing to
    // join there.
    range.val.sref.ref = {3, 4, 3, 4};
  } else {
    range.xltype = xltypeNum;
  }
  XLOPER missing{};
  missing.xltype = xltypeMissing;
  FailingAllocStart(failAt);
  // Separator and quote are both passed as missing, so the message exits are reached with the
  // optional arguments left out.
  LPXLOPER12 result = XL_FLDSTOSTRING_UNICODE(&range, &missing, &missing);
  int hit = FailingAllocStop();
  if (hit)
    EXPECT_TRUE(IsValueError12(result));
  else
    EXPECT_EQ(Text12(result), reference ? u"Nothing to join!" : u"No range provided");
  EXPECT_EQ(Stray(!hit), 0);
  EXPECT_EQ(fake_excel::OutstandingAllocations(), 0);
  return hit;
}

int CaseFldsToStringNoRange(int failAt) { return FldsToStringMessageCase(false, failAt); }
int CaseFldsToStringNothing(int failAt) { return FldsToStringMessageCase(true, failAt); }

/* FASTLOOKUP allocates nothing itself; what INDEX gave stays Excel's. */
int CaseFastLookup(int failAt) {
  UsePausedStandIn();
  XLOPER lookup{}, table{}, column{}, ret{};
  lookup.xltype = xltypeNum;
  table.xltype = xltypeSRef;
  table.val.sref.count = 1;
  table.val.sref.ref = {0, 9, 0, 2};
  column.xltype = xltypeMissing;
  ret.xltype = xltypeNum;
  ret.val.num = 2;
  FailingAllocStart(failAt);
  LPXLOPER result = XL_FASTLOOKUP(&lookup, &table, &column, &ret);
  int hit = FailingAllocStop();
  // The xlbitXLFree flag tells Excel that the text is its own to free. ReadReturned4 then plays
  // Excel's part, and only after it can the count of outstanding blocks be 0.
  EXPECT_EQ(result->xltype, xltypeStr | xlbitXLFree);
  fake_excel::ReadReturned4(result);
  EXPECT_EQ(fake_excel::OutstandingAllocations(), 0);
  return hit;
}

int CaseManagerInfo(int failAt) {
  UsePausedStandIn();
  XLOPER12 action{};
  action.xltype = xltypeNum;
  // Action 1 asks for the title, the one answer that needs a text of its own.
  action.val.num = 1;
  FailingAllocStart(failAt);
  LPXLOPER12 result = xlAddInManagerInfo12(&action);
  int hit = FailingAllocStop();
  EXPECT_EQ(result, &ManagerInfoResult);
  if (hit)
    EXPECT_TRUE(IsValueError12(result));
  else
    EXPECT_EQ(Text12(result), u"Quiblon Standalone DLL");
  EXPECT_EQ(Stray(!hit), 0);
  return hit;
}

int CaseAutoAdd(int failAt) {
  UsePausedStandIn();
  FailingAllocStart(failAt);
  int returned = xlAutoAdd();
  int hit = FailingAllocStop();
  // The return value is 1 in both outcomes; a failed allocation shows only in the missing alert.
  EXPECT_EQ(returned, 1);
  std::vector<fake_excel::Call> alerts = fake_excel::CallsOf(RequestAlert);
  if (hit) {
    EXPECT_TRUE(alerts.empty()) << "no alert without its text";
  } else {
    EXPECT_EQ(alerts.size(), 1u);
    // An EXPECT does not stop the function, so the index below needs its own guard against an
    // empty list.
    if (!alerts.empty()) {
      EXPECT_EQ(alerts[0].args[0].text12, u"My first XLL add-in!");
    }
  }
  EXPECT_EQ(FailingAllocLive(), 0) << "the alert text is freed";
  return hit;
}

/* The lifecycle procedures that work in scratch memory only. */
int CaseAutoOpenAndClose(int failAt) {
  // Three procedures share one window, so an allocation failure in any of them would be met in
  // turn. The five registrations and five name requests must be made for whichever allocation
  // number was chosen.
  UsePausedStandIn();
  FailingAllocStart(failAt);
  int opened = xlAutoOpen();
  int closed = xlAutoClose();
  int removed = xlAutoRemove();
  int hit = FailingAllocStop();
  EXPECT_EQ(opened + closed + removed, 3);
  EXPECT_EQ(fake_excel::CallsOf(RequestRegister).size(), 5u);
  EXPECT_EQ(fake_excel::CallsOf(RequestSetName).size(), 5u);
  EXPECT_EQ(fake_excel::OutstandingAllocations(), 0) << "the add-in path went back";
  return hit;
}

// The names become parts of test names, so they must be unique and made of letters, digits or
// underscores. A minimum of 0 marks the cases that are expected to allocate nothing through the
// wrapped functions.
const FaultCase kCases[] = {
    {"MyFirstFunction", CaseMyFirst, 2},
    {"SumrangeMessage", CaseSumrangeMessage, 1},
    {"CircleAreaMessage", CaseCircleAreaMessage, 1},
    {"FldsToString", CaseFldsToString, 3},
    {"FldsToStringNoRange", CaseFldsToStringNoRange, 1},
    {"FldsToStringNothingToJoin", CaseFldsToStringNothing, 1},
    {"FastLookup", CaseFastLookup, 0},
    {"AddInManagerInfo", CaseManagerInfo, 1},
    {"AutoAdd", CaseAutoAdd, 1},
    {"AutoOpenCloseRemove", CaseAutoOpenAndClose, 0},
};

class AddinFaults : public ::testing::TestWithParam<FaultCase> {
 protected:
  /* What the module's attach does before Excel calls anything. */
  static void SetUpTestSuite() { BuildRegistrationTable(); }
  // A successful run leaves its text in the global record, and it stays there until this release
  // at the end of the case.
  void TearDown() override {
    ReleaseResultRecords();
    ReleaseManagerRecords();
    fake_excel::Reset();
  }
};

TEST_P(AddinFaults, EveryAllocationFailureGivesTheDefinedOutcome) {
  int points = ExerciseEveryFailure(GetParam().call);
  // The minimum is a lower bound. Extra allocations pass as long as their failures give the
  // defined outcome too.
  EXPECT_GE(points, GetParam().minimumPoints) << "the failures reached the call";
  RecordProperty("failure_points", points);
}

INSTANTIATE_TEST_SUITE_P(Procedures, AddinFaults, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
