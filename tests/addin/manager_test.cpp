/*
** The Add-in Manager procedures against the recording stand-in for Excel:
** the requests they make, in order, with their argument counts and texts,
** what they do when Excel refuses, and the title record's ownership.
*/
#include "addin/manager.h"

#include <gtest/gtest.h>

#include <string>

#include "addin/registration.h"
#include "gateway/requests.h"
#include "tests/addin/addin_values.h"
#include "tests/support/fake_excel.h"

namespace {

using addin_test::Num12;
using addin_test::TextOf;
using fake_excel::Call;

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_excel::Reset();
    BuildRegistrationTable();
  }
  void TearDown() override {
    ReleaseManagerRecords();
    EXPECT_EQ(fake_excel::OutstandingAllocations(), 0);
  }
};

// The nine texts that follow the add-in path in one registration call, in argument order: texts[0]
// is compared with args[1], texts[8] with args[9].
struct ExpectedRow {
  const char16_t *texts[9];
};

// The row order is the order of the calls, since row r is compared with the r-th registration. An
// empty text is still expected as an xltypeStr argument of length zero, not as a missing one.
const ExpectedRow kRows[] = {
    {{u"XL_MYFIRST", u"UQ", u"MyFirstFunction", u"inString", u"1", u"My first xll functions", u"",
      u"", u"Returns simple text "}},
    {{u"XL_SUMRANGE", u"RP", u"Sumrange", u"Range", u"1", u"My first xll functions", u"", u"",
      u"Sums numbers in a range "}},
    {{u"XL_FLDSTOSTRING_UNICODE", u"UUPP", u"FldsToString", u"Range,Separator,[extra Quotes]", u"1",
      u"Text", u"", u"",
      u"Joins converted cells into one string with separator and/or exstra string literals  "}},
    {{u"XL_FASTLOOKUP", u"RRRPR", u"FASTLOOKUP",
      u"Lookup_Value,TableArray,[SearchColumn],ReturnColumn", u"1", u"Lookup & Reference", u"", u"",
      u"ala VLOOKUP, but a combination of Excel' MATCH and INDEX function. Defaults to search in "
      u"column 1 in tablearray.  "}},
    {{u"XL_CIRCLEAREA", u"RP", u"CircleArea", u"Radius", u"1", u"Math & Trig", u"", u"",
      u"Calculates area of a circle  "}},
};

/* Checks the five registrations that xlAutoOpen made. */
void ExpectRegistrations(const std::u16string &path) {
  // An ASSERT in this helper ends only the helper; the calling test runs on after it.
  std::vector<Call> registers = fake_excel::CallsOf(RequestRegister);
  ASSERT_EQ(registers.size(), 5u);
  for (int r = 0; r < 5; r++) {
    SCOPED_TRACE(r);
    const Call &call = registers[r];
    EXPECT_TRUE(call.form12);
    EXPECT_FALSE(call.resultGiven);
    // Ten arguments are the path and nine texts. This must hold before the loop below reads up to
    // args[9].
    ASSERT_EQ(call.count, 10);
    EXPECT_EQ(call.args[0].text12, path);
    for (int c = 0; c < 9; c++) {
      EXPECT_EQ(call.args[1 + c].xltype, (uint32_t)xltypeStr) << c;
      EXPECT_EQ(call.args[1 + c].text12, kRows[r].texts[c]) << c;
    }
  }
}

// The expected sequence is one request for the name, five registrations and one free, seven calls
// in all. The request numbers are written as literals, which pins the values that reach Excel and
// not just the names of the constants.
TEST_F(Manager, AutoOpenAsksTheNameRegistersFiveRowsAndFreesTheName) {
  EXPECT_EQ(xlAutoOpen(), 1);
  const std::vector<Call> &calls = fake_excel::Calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].xlfn, 0x6009);
  EXPECT_EQ(calls[0].count, 0);
  EXPECT_TRUE(calls[0].resultGiven);
  for (int r = 1; r <= 5; r++) EXPECT_EQ(calls[r].xlfn, 0x2095);
  ExpectRegistrations(fake_excel::kAddinPath);
  EXPECT_EQ(calls[6].xlfn, 0x6000);
  EXPECT_EQ(calls[6].count, 1);
  // The free comes last and carries the same path text that the name request answered, because the
  // five registrations before it still use that text.
  EXPECT_EQ(calls[6].args[0].text12, fake_excel::kAddinPath);
  // A type of 0 marks the record as holding nothing, so the release in TearDown does not meet the
  // returned path again.
  EXPECT_EQ(LibraryNameRecord.xltype, 0u);
}

TEST_F(Manager, AutoOpenGoesOnWhenExcelRefuses) {
  struct Case {
    const char *what;
    int refused;
  } cases[] = {{"first registration", RequestRegister}, {"name request", RequestGetName}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_excel::Reset();
    // Counts the refusals within one case, so that only the first matching request fails. With
    // registration refused, call one fails and the other four get the default answer, yet five
    // registrations must still be logged.
    int refusals = 0;
    fake_excel::SetHandler12([&](int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
      // The cast keeps both returns of one type, which a lambda without a declared return type
      // needs.
      if (xlfn == c.refused && refusals++ == 0) return (int)xlretFailed;
      return fake_excel::DefaultAnswer12(xlfn, count, args, result);
    });
    EXPECT_EQ(xlAutoOpen(), 1);
    EXPECT_EQ(fake_excel::CallsOf(RequestRegister).size(), 5u);
    // One free is expected even in the case where the name request itself was refused.
    ASSERT_EQ(fake_excel::CallsOf(RequestFree).size(), 1u);
    // The path can be compared only when Excel gave one, so the refused name request is left out
    // here.
    if (c.refused == RequestRegister) ExpectRegistrations(fake_excel::kAddinPath);
  }
}

TEST_F(Manager, AutoCloseDeletesTheFiveNamesInOrder) {
  EXPECT_EQ(xlAutoClose(), 1);
  // These are the function texts of the registration rows, not the procedure names:
  // MyFirstFunction, for example, and not XL_MYFIRST.
  const char16_t *names[] = {u"MyFirstFunction", u"Sumrange", u"FldsToString", u"FASTLOOKUP",
                             u"CircleArea"};
  const std::vector<Call> &calls = fake_excel::Calls();
  ASSERT_EQ(calls.size(), 5u);
  for (int r = 0; r < 5; r++) {
    EXPECT_EQ(calls[r].xlfn, 0x2058);
    EXPECT_FALSE(calls[r].resultGiven);
    // The single argument is the name alone; no value or reference goes with it.
    ASSERT_EQ(calls[r].count, 1);
    EXPECT_EQ(calls[r].args[0].text12, names[r]);
  }
}

TEST_F(Manager, AlertsShowTheirTextsAsInformation) {
  struct Case {
    // The pointer type carries XLSTDCALL because it has to match the calling convention of the
    // procedures it points to.
    int(XLSTDCALL *procedure)(void);
    const char16_t *text;
  } cases[] = {{&xlAutoAdd, u"My first XLL add-in!"},
               {&xlAutoRemove, u"Thank you for removing QUIBLON.XLL!"}};
  for (const Case &c : cases) {
    // The return value of 1 and the single alert must be the same whether Excel accepts or refuses
    // the alert.
    for (int answer : {(int)xlretSuccess, (int)xlretFailed}) {
      fake_excel::Reset();
      fake_excel::SetHandler12([&](int, int, LPXLOPER12 *, LPXLOPER12) { return answer; });
      EXPECT_EQ(c.procedure(), 1);
      const std::vector<Call> &calls = fake_excel::Calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].xlfn, 0x8076);
      EXPECT_FALSE(calls[0].resultGiven);
      ASSERT_EQ(calls[0].count, 2);
      EXPECT_EQ(calls[0].args[0].xltype, (uint32_t)xltypeStr);
      EXPECT_EQ(calls[0].args[0].text12, c.text);
      EXPECT_EQ(calls[0].args[1].xltype, (uint32_t)xltypeInt);
      EXPECT_EQ(calls[0].args[1].number, 2);
    }
  }
}

// The order of the cases matters, because all of them write the same result record: it goes from
// title to error, back to title, and from one title straight to the next. The action 1.2 counts as
// action one because it is coerced to an integer first.
TEST_F(Manager, TitleForActionOneAndValueErrorOtherwise) {
  struct Case {
    double action;
    bool title;
  } cases[] = {{1, true}, {2, false}, {0, false}, {1, true}, {1.2, true}, {2, false}};
  // Holds the title block of the preceding case. For 1 followed by 1.2 the new block must have
  // another address, so the old one is still held while the new one is taken. After an error it
  // goes back to null, since a freed address may properly come up again.
  XCHAR *previous = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.action);
    fake_excel::Reset();
    XLOPER12 action = Num12(c.action);
    LPXLOPER12 result = xlAddInManagerInfo12(&action);
    EXPECT_EQ(result, &ManagerInfoResult);
    ASSERT_EQ(fake_excel::Calls().size(), 1u);
    const Call &coerce = fake_excel::Calls()[0];
    EXPECT_EQ(coerce.xlfn, 0x4002);
    EXPECT_TRUE(coerce.resultGiven);
    ASSERT_EQ(coerce.count, 2);
    EXPECT_EQ(coerce.args[0].xltype, (uint32_t)xltypeNum);
    // 2048 is xltypeInt, the type that the coercion asks for.
    EXPECT_EQ(coerce.args[1].number, 2048);
    if (c.title) {
      ASSERT_EQ(result->xltype, (uint32_t)xltypeStr);
      // The title has 22 characters, so its count sits at index 0, its text at 1 to 22 and the
      // closing zero at 23.
      EXPECT_EQ(result->val.str[0], 22);
      EXPECT_EQ(TextOf(*result), u"Quiblon Standalone DLL");
      EXPECT_EQ(result->val.str[23], 0);
      EXPECT_NE(result->val.str, previous);
      previous = result->val.str;
    } else {
      EXPECT_EQ(result->xltype, (uint32_t)xltypeErr);
      EXPECT_EQ(result->val.err, 15);
      previous = nullptr;
    }
  }
  ReleaseManagerRecords();
  EXPECT_EQ(ManagerInfoResult.xltype, 0u);
}

// When the coercion fails, ManagerActionRecord keeps what it held before, and that decides the
// answer. The argument is 1 in both calls, yet the cleared record gives the error and the record
// holding the integer 1 gives the title.
TEST_F(Manager, RefusedCoercionDecidesByTheHeldInteger) {
  fake_excel::SetHandler12([](int, int, LPXLOPER12 *, LPXLOPER12) { return (int)xlretFailed; });
  ManagerActionRecord = XLOPER12{};
  XLOPER12 action = Num12(1);
  EXPECT_EQ(xlAddInManagerInfo12(&action)->xltype, (uint32_t)xltypeErr);
  ManagerActionRecord.xltype = xltypeInt;
  ManagerActionRecord.val.w = 1;
  EXPECT_EQ(xlAddInManagerInfo12(&action)->xltype, (uint32_t)xltypeStr);
}

}  // namespace
