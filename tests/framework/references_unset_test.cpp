/*
** The XLOPER12 operations of the scratch and reference helpers in a host
** that exports no Excel12 callback: the gateway refuses every request, so
** coercions and sheet-id requests fail as Excel's refusals do. The XLOPER
** form, through Excel4, still works.
*/
#include <gtest/gtest.h>

#include "framework/references.h"
#include "framework/scratch.h"
#include "gateway/gateway.h"
#include "tests/support/fake_excel.h"

namespace {

constexpr int32_t kUnset = 0x5EED;

// Every test here rests on the XLOPER12 callback being absent, which TearDown confirms after the
// test has run.
class NoExcel12 : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_excel::Reset();
    ScratchReset();
  }
  void TearDown() override {
    // If the entry point had been found after all, the failures seen in the test would have had
    // another cause.
    EXPECT_EQ(Excel12EntryPoint, nullptr);
    EXPECT_EQ(fake_excel::OutstandingAllocations(), 0);
  }
};

/* A single-sheet reference to C5, which only Excel12 could coerce. */
XLOPER12 SingleSheetC5() {
  XLOPER12 value = {};
  value.xltype = xltypeSRef;
  value.val.sref.count = 1;
  // Zero-based: row 4 and column 2.
  value.val.sref.ref = {4, 4, 2, 2};
  return value;
}

TEST_F(NoExcel12, ReadersOfASingleSheetReferenceFailAndWriteNothing) {
  XLOPER12 value = SingleSheetC5();
  int32_t b[4] = {kUnset, kUnset, kUnset, kUnset};
  // Both readers write into the same array, so the loop below checks the untouched outputs of both
  // at once.
  EXPECT_EQ(RefFirstCell12(&value, &b[0], &b[2]), 0);
  EXPECT_EQ(RefBounds12(&value, &b[0], &b[1], &b[2], &b[3]), 0);
  for (int32_t bound : b) EXPECT_EQ(bound, kUnset);
  EXPECT_TRUE(fake_excel::Calls().empty());
}

// An xltypeRef value already names its sheet and points to its rectangle, so reading it involves
// no coercion and works without Excel12.
TEST_F(NoExcel12, ReadersOfAFullReferenceNeedNoCallback) {
  XLMREF12 rects = {1, {{0, 9, 0, 2}}};
  XLOPER12 value = {};
  value.xltype = xltypeRef;
  value.val.mref.idSheet = 7;
  value.val.mref.lpmref = &rects;
  int32_t b[4] = {kUnset, kUnset, kUnset, kUnset};
  EXPECT_EQ(RefBounds12(&value, &b[0], &b[1], &b[2], &b[3]), 7);
  EXPECT_EQ(b[1], 9);
  EXPECT_EQ(b[3], 2);
}

// With nothing readable the base is row 0 and column 0, so column number 3 gives index 0 + 3 - 1 =
// 2. The caller can tell the case by sheet id 0.
TEST_F(NoExcel12, RefColumn12OfASingleSheetReferenceFallsBackToSheetZero) {
  XLOPER12 value = SingleSheetC5();
  XLOPER12 target;
  const int32_t column = 3;
  RefColumn12(&value, &target, &column);
  EXPECT_EQ(target.xltype, (uint32_t)xltypeRef);
  EXPECT_EQ(target.val.mref.idSheet, 0u);
  const XLREF12 &r = target.val.mref.lpmref->reftbl[0];
  EXPECT_EQ(r.rwFirst, 0);
  EXPECT_EQ(r.rwLast, 0);
  EXPECT_EQ(r.colFirst, 2);
  EXPECT_EQ(r.colLast, 2);
}

// Each maker takes 32 bytes for the record and 20 for the rectangle before it asks for the sheet
// id, and a refusal does not give them back. Four failed calls therefore use 208 bytes.
TEST_F(NoExcel12, ActiveReferencesGiveNullAndKeepTheirScratchBytesUsed) {
  LPXLOPER12(*const makers[])
  (void) = {[] { return NewTempActiveRef12(0, 1, 2, 3); }, [] { return NewTempActiveCell12(4, 2); },
            [] { return NewTempActiveRow12(7); }, [] { return NewTempActiveColumn12(3); }};
  int32_t expected = 0;
  for (auto make : makers) {
    EXPECT_EQ(make(), nullptr);
    expected += (int32_t)(sizeof(XLOPER12) + sizeof(XLMREF12));
    EXPECT_EQ(ScratchOffset, expected);
  }
  EXPECT_EQ(ScratchOffset, 4 * 52);
}

// The two forms depend on separate callbacks: a missing Excel12 must affect neither the sheet-id
// request nor the coercion made through Excel4.
TEST_F(NoExcel12, TheXloperFormStillReachesExcel) {
  LPXLOPER record = NewTempActiveCell(4, 2);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->val.mref.idSheet, fake_excel::kActiveSheetId);
  XLOPER value = {};
  value.xltype = xltypeSRef;
  value.val.sref.count = 1;
  value.val.sref.ref = {4, 4, 2, 2};
  int32_t row = kUnset, column = kUnset;
  EXPECT_EQ(RefFirstCell(&value, &row, &column), (int32_t)fake_excel::kActiveSheetId);
  EXPECT_EQ(row, 4);
  EXPECT_EQ(column, 2);
}

}  // namespace
