/*
** The gateway in a host whose main program exports "MdCallBack12": the
** lookup finds it, every request reaches it, and a handed-over address is
** ignored. Also the XLOPER form through XLCall32's Excel4.
*/
#include <gtest/gtest.h>

#include "gateway/gateway.h"
#include "tests/support/fake_excel.h"

namespace {

/* A callback other than the stand-in's, told apart by its answer 99. */
int XLSTDCALL OtherCallback(int, int, LPXLOPER12 *, LPXLOPER12) { return 99; }

// The tests count the recorded calls exactly and read Calls()[0] as their own request, so they
// depend on SetUp clearing what the test before left behind.
class GatewayLookup : public ::testing::Test {
 protected:
  void SetUp() override { fake_excel::Reset(); }
};

// Each argument carries its own index as its value, so a dropped, doubled or swapped one shows up
// at its position. 255 is the largest count CallExcel12 takes; the next test shows 256 refused.
TEST_F(GatewayLookup, PassesAll255ArgumentsInOrder) {
  XLOPER12 values[255];
  for (int i = 0; i < 255; i++) {
    values[i].xltype = xltypeInt;
    values[i].val.w = i;
  }
  LPXLOPER12 p[255];
  for (int i = 0; i < 255; i++) p[i] = &values[i];
  // A variadic call cannot spread an array, so the pointers are written out one by one; the count
  // 255 has to agree with p[0] to p[254].
  int rc = CallExcel12(
      0x1234, nullptr, 255, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10],
      p[11], p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19], p[20], p[21], p[22], p[23],
      p[24], p[25], p[26], p[27], p[28], p[29], p[30], p[31], p[32], p[33], p[34], p[35], p[36],
      p[37], p[38], p[39], p[40], p[41], p[42], p[43], p[44], p[45], p[46], p[47], p[48], p[49],
      p[50], p[51], p[52], p[53], p[54], p[55], p[56], p[57], p[58], p[59], p[60], p[61], p[62],
      p[63], p[64], p[65], p[66], p[67], p[68], p[69], p[70], p[71], p[72], p[73], p[74], p[75],
      p[76], p[77], p[78], p[79], p[80], p[81], p[82], p[83], p[84], p[85], p[86], p[87], p[88],
      p[89], p[90], p[91], p[92], p[93], p[94], p[95], p[96], p[97], p[98], p[99], p[100], p[101],
      p[102], p[103], p[104], p[105], p[106], p[107], p[108], p[109], p[110], p[111], p[112],
      p[113], p[114], p[115], p[116], p[117], p[118], p[119], p[120], p[121], p[122], p[123],
      p[124], p[125], p[126], p[127], p[128], p[129], p[130], p[131], p[132], p[133], p[134],
      p[135], p[136], p[137], p[138], p[139], p[140], p[141], p[142], p[143], p[144], p[145],
      p[146], p[147], p[148], p[149], p[150], p[151], p[152], p[153], p[154], p[155], p[156],
      p[157], p[158], p[159], p[160], p[161], p[162], p[163], p[164], p[165], p[166], p[167],
      p[168], p[169], p[170], p[171], p[172], p[173], p[174], p[175], p[176], p[177], p[178],
      p[179], p[180], p[181], p[182], p[183], p[184], p[185], p[186], p[187], p[188], p[189],
      p[190], p[191], p[192], p[193], p[194], p[195], p[196], p[197], p[198], p[199], p[200],
      p[201], p[202], p[203], p[204], p[205], p[206], p[207], p[208], p[209], p[210], p[211],
      p[212], p[213], p[214], p[215], p[216], p[217], p[218], p[219], p[220], p[221], p[222],
      p[223], p[224], p[225], p[226], p[227], p[228], p[229], p[230], p[231], p[232], p[233],
      p[234], p[235], p[236], p[237], p[238], p[239], p[240], p[241], p[242], p[243], p[244],
      p[245], p[246], p[247], p[248], p[249], p[250], p[251], p[252], p[253], p[254]);
  EXPECT_EQ(rc, xlretSuccess);
  // This one asserts rather than expects, because reading Calls()[0] from an empty list would be
  // undefined.
  ASSERT_EQ(fake_excel::Calls().size(), 1u);
  const fake_excel::Call &call = fake_excel::Calls()[0];
  EXPECT_EQ(call.xlfn, 0x1234);
  // The loop below reads args up to index 254, so a wrong count has to stop the test here.
  ASSERT_EQ(call.count, 255);
  for (int i = 0; i < 255; i++) EXPECT_EQ(call.args[i].number, i) << "argument " << i;
}

// No argument follows the bad counts, so the refusal has to come before the gateway reads its
// variadic list. The Num 7 put in beforehand shows that the result record is left untouched as
// well.
TEST_F(GatewayLookup, RejectsCountsOutsideTheRangeWithoutCallingExcel) {
  XLOPER12 result;
  result.xltype = xltypeNum;
  result.val.num = 7.0;
  // 256 and -1 lie just outside the two ends of the accepted range 0 to 255.
  for (int count : {256, -1, 300}) {
    EXPECT_EQ(CallExcel12(0x4004, &result, count), xlretInvCount) << count;
  }
  EXPECT_TRUE(fake_excel::Calls().empty());
  EXPECT_EQ(result.xltype, (uint32_t)xltypeNum);
  EXPECT_EQ(result.val.num, 7.0);
}

// With no arguments the callback still gets a usable array pointer, while a null result travels on
// as null instead of being replaced by a record of the gateway's own.
TEST_F(GatewayLookup, CountZeroStillPassesAnArrayAndANullResult) {
  EXPECT_EQ(CallExcel12(0x4004, nullptr, 0), xlretSuccess);
  ASSERT_EQ(fake_excel::Calls().size(), 1u);
  EXPECT_EQ(fake_excel::Calls()[0].count, 0);
  EXPECT_NE(fake_excel::Calls()[0].argsPointer, nullptr);
  EXPECT_FALSE(fake_excel::Calls()[0].resultGiven);
}

TEST_F(GatewayLookup, ReturnsExcelsCodeUnchangedAndLeavesItsResult) {
  // The handler writes through result without testing it, so the request below must hand over a
  // record. 77 comes back as it is, not mapped to another code.
  fake_excel::SetHandler12([](int, int, LPXLOPER12 *, LPXLOPER12 result) {
    result->xltype = xltypeErr;
    result->val.err = xlerrNA;
    return 77;
  });
  XLOPER12 result{};
  EXPECT_EQ(CallExcel12(0x2040, &result, 0), 77);
  EXPECT_EQ(result.xltype, (uint32_t)xltypeErr);
  EXPECT_EQ(result.val.err, xlerrNA);
}

// Unlike CallExcel12, which refuses 300, the array form does no range check. The handler returns
// the count it was given, so the return value itself proves what arrived.
TEST_F(GatewayLookup, ArrayFormHandsAnyCountOver) {
  XLOPER12 one{};
  LPXLOPER12 args[300];
  // All 300 slots point at one record, so a reader that follows the whole array still finds valid
  // pointers.
  for (LPXLOPER12 &arg : args) arg = &one;
  fake_excel::SetHandler12([](int, int count, LPXLOPER12 *, LPXLOPER12) { return count; });
  EXPECT_EQ(CallExcel12Array(0x1, nullptr, 300, args), 300);
  EXPECT_EQ(fake_excel::Calls()[0].count, 300);
}

// OtherCallback answers 99 and records nothing; xlretSuccess together with one recorded call
// therefore shows that the request went to the host's own callback.
TEST_F(GatewayLookup, LookedUpAddressStaysWhenAnotherIsHandedOver) {
  SetExcel12EntryPt(&OtherCallback);
  EXPECT_NE(Excel12EntryPoint, &OtherCallback);
  EXPECT_EQ(CallExcel12(0x4004, nullptr, 0), xlretSuccess);
  EXPECT_EQ(fake_excel::Calls().size(), 1u);
}

TEST_F(GatewayLookup, Excel4ForwardsToTheHostsXloperCallback) {
  XLOPER a{}, b{};
  a.xltype = xltypeInt;
  a.val.w = 11;
  b.xltype = xltypeInt;
  b.val.w = 22;
  XLOPER result{};
  EXPECT_EQ(Excel4(0x4004, &result, 2, &a, &b), xlretSuccess);
  ASSERT_EQ(fake_excel::Calls().size(), 1u);
  const fake_excel::Call &call = fake_excel::Calls()[0];
  // The record notes which callback was used: false means the request came in through the XLOPER
  // one.
  EXPECT_FALSE(call.form12);
  ASSERT_EQ(call.count, 2);
  EXPECT_EQ(call.args[0].number, 11);
  EXPECT_EQ(call.args[1].number, 22);
  EXPECT_EQ(result.xltype, (uint16_t)xltypeRef);
}

// The limits are those of CallExcel12, 0 to 255, and the host sees neither request.
TEST_F(GatewayLookup, Excel4RejectsCountsOutsideTheRange) {
  EXPECT_EQ(Excel4(0x4004, nullptr, 256), xlretInvCount);
  EXPECT_EQ(Excel4(0x4004, nullptr, -1), xlretInvCount);
  EXPECT_TRUE(fake_excel::Calls().empty());
}

TEST_F(GatewayLookup, Excel4vAndXLCallVer) {
  XLOPER a{};
  a.xltype = xltypeInt;
  a.val.w = 5;
  LPXLOPER args[1] = {&a};
  EXPECT_EQ(Excel4v(0x4004, nullptr, 1, args), xlretSuccess);
  EXPECT_EQ(fake_excel::Calls()[0].args[0].number, 5);
  // Excel4v keeps the limit of 255 although it takes an array, where CallExcel12Array does not.
  // args holds a single pointer, so the refusal must come before the array is read.
  EXPECT_EQ(Excel4v(0x4004, nullptr, 256, args), xlretInvCount);
  EXPECT_EQ(XLCallVer(), 0x0C00);
}

}  // namespace
