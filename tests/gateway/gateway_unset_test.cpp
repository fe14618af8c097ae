/*
** The gateway in a host with no Excel12 callback at all, and XLCall32's
** Excel4 in a host with no "MdCallBack": every request fails with
** xlretFailed, whatever the count, and every call repeats the lookup.
*/
#include <gtest/gtest.h>

#include "gateway/gateway.h"

namespace {

TEST(GatewayUnset, EveryXloper12RequestFailsWhateverTheCount) {
  XLOPER12 result;
  result.xltype = xltypeNum;
  result.val.num = 3.0;
  LPXLOPER12 args[1] = {&result};
  for (int attempt = 0; attempt < 3; attempt++) {
    for (int count : {0, 1, 255, 256, -1, 300}) {
      EXPECT_EQ(CallExcel12(0x4004, &result, count), xlretFailed) << count;
      EXPECT_EQ(CallExcel12Array(0x4004, &result, count, args), xlretFailed) << count;
    }
    EXPECT_EQ(Excel12EntryPoint, nullptr);
  }
  EXPECT_EQ(result.xltype, (uint32_t)xltypeNum);
  EXPECT_EQ(result.val.num, 3.0);
}

TEST(GatewayUnset, Excel4WithoutAHostFails) {
  EXPECT_EQ(Excel4(0x4004, nullptr, 0), xlretFailed);
  EXPECT_EQ(Excel4(0x4004, nullptr, 300), xlretFailed);
  EXPECT_EQ(XLCallVer(), 0x0C00);
}

}  // namespace
