/*
** The gateway in a host that exports no "MdCallBack12": unset until
** SetExcel12EntryPt hands a callback over, then set for good. The steps run
** in one test because the entry point moves one way only.
*/
#include <gtest/gtest.h>

#include "gateway/gateway.h"
#include "tests/support/fake_excel.h"

namespace {

/* A callback other than the stand-in's, told apart by its answer 99. */
int XLSTDCALL OtherCallback(int, int, LPXLOPER12 *, LPXLOPER12) { return 99; }

TEST(GatewayHandover, FirstNonNullAddressWinsForGood) {
  fake_excel::Reset();
  EXPECT_EQ(CallExcel12(0x4004, nullptr, 0), xlretFailed);

  SetExcel12EntryPt(nullptr);
  EXPECT_EQ(Excel12EntryPoint, nullptr);
  EXPECT_EQ(CallExcel12(0x4004, nullptr, 0), xlretFailed);

  SetExcel12EntryPt(&fake_excel::Callback12);
  EXPECT_EQ(Excel12EntryPoint, &fake_excel::Callback12);
  EXPECT_EQ(CallExcel12(0x4004, nullptr, 0), xlretSuccess);

  SetExcel12EntryPt(&OtherCallback);
  EXPECT_EQ(Excel12EntryPoint, &fake_excel::Callback12);
  EXPECT_EQ(CallExcel12(0x4004, nullptr, 0), xlretSuccess);
  EXPECT_EQ(fake_excel::Calls().size(), 2u);
  EXPECT_EQ(CallExcel12(0x4004, nullptr, 256), xlretInvCount);
}

}  // namespace
