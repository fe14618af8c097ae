// Worksheet calls through the types probe, as tables: what K, K%, O and O%
// arguments arrive as, H both ways, what each pointer result letter shows
// for a null pointer or a bad shape, in-place changes past their room, the
// asynchronous handle, and which calls recalculate as volatile.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/host/capi/support/host_harness.h"
#include "xllhost/bridge/bridge.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook.h"

using namespace xllhost;

namespace {

using probe_test::ValueText;

// One sheet: A1 5, A2 empty, B1 TRUE, the probe loaded and opened.
class TypesTest : public ::testing::Test, public probe_test::ProbeHost {
 protected:
  TypesTest() {
    sheet = book.addSheet(u"Sheet1");
    book.setValue({sheet, 0, 0}, Value::number(5));
    book.setValue({sheet, 0, 1}, Value::boolean(true));
    BridgeOptions o;
    o.check = true;
    open(TYPES_XLL, o);
  }

  Value eval(const std::string &formula) {
    return ev.evaluate(FromUtf8(formula), CellAddress{sheet, 99, 25});
  }

  uint32_t sheet = 0;
};

struct Case {
  const char *formula;
  const char *expected;
};

TEST_F(TypesTest, RegistersEveryProbe) {
  EXPECT_EQ(bridge->refusedRegistrations(), 0u);
  for (const std::string &l : lines) ADD_FAILURE() << l;
}

TEST_F(TypesTest, ArraysArriveAsFpRecordsAndThreeParts) {
  const Case cases[] = {
      {"DescribeK({1,2,3;4,5,6})", "2x3:1,2,3..."},
      {"DescribeK12({1,2;3,4})", "2x2:1,2,3..."},
      {"DescribeO({7;8})", "2x1:7,8"},
      {"DescribeO12({7,8})", "1x2:7,8"},
      {"DescribeK(3)", "1x1:3"},          // a single number: a 1x1 array
      {"DescribeK(\"4\")", "1x1:4"},      // read as B reads it
      {"DescribeK(A1)", "1x1:5"},         // a one-cell reference
      {"DescribeK12(A1:A2)", "#VALUE!"},  // an empty cell is no number
      {"DescribeK({1,TRUE})", "#VALUE!"},
      {"DescribeO({1,\"a\"})", "#VALUE!"},
      {"DescribeK(\"x\")", "#VALUE!"},
      {"DescribeK()", "#VALUE!"},
      {"DescribeK(1/0)", "#DIV/0!"},  // an error argument, as for the scalar letters
      // FP and O count in 16 bits, FP12 and O% in 32.
      {"DescribeK(SEQUENCE(65535))", "65535x1:1,2,3..."},
      {"DescribeK(SEQUENCE(65536))", "#VALUE!"},
      {"DescribeO(SEQUENCE(1,65536))", "#VALUE!"},
      {"DescribeK12(SEQUENCE(65536))", "65536x1:1,2,3..."},
      {"DescribeO12(SEQUENCE(1,70000))", "1x70000:1,2,3..."},
  };
  for (const Case &c : cases) EXPECT_EQ(ValueText(eval(c.formula)), c.expected) << c.formula;
}

TEST_F(TypesTest, UnsignedShortsBothWays) {
  const Case cases[] = {
      {"FromH(0)", "0"},         {"FromH(65535)", "65535"}, {"FromH(65535.9)", "65535"},
      {"FromH(65536)", "#NUM!"}, {"FromH(-1)", "#NUM!"},    {"FromH(\"x\")", "#VALUE!"},
      {"ToH(65535)", "65535"},   {"ToH(40000)", "40000"},  // not read as a signed short
  };
  for (const Case &c : cases) EXPECT_EQ(ValueText(eval(c.formula)), c.expected) << c.formula;
}

TEST_F(TypesTest, BadPointerResults) {
  const Case cases[] = {
      {"NullE(1)", "#NUM!"},
      {"NullL(1)", "#NUM!"},
      {"NullM(1)", "#NUM!"},
      {"NullN(1)", "#NUM!"},
      {"NullK(1)", "#NUM!"},
      {"NullK12(1)", "#NUM!"},
      {"NullC(1)", "#NUM!"},
      {"NullCW(1)", "#NUM!"},
      {"NullD(1)", "#NUM!"},
      {"NullDW(1)", "#NUM!"},
      {"InfiniteE(1)", "#NUM!"},
      {"BadDW(1)", "#VALUE!"},
      {"BadK(0)", "#VALUE!"},  // no rows
      {"BadK(1)", "{1,#NUM!}"},
      {"INDEX(BadK(1),1,2)", "#NUM!"},
      {"INDEX(BadK(2),1,2)", "2"},
      {"BadK12(0)", "#VALUE!"},  // negative rows
      {"INDEX(BadK12(1),1,2)", "#NUM!"},
      {"INDEX(BadK12(2),1,2)", "4"},
  };
  for (const Case &c : cases) EXPECT_EQ(ValueText(eval(c.formula)), c.expected) << c.formula;
}

TEST_F(TypesTest, InPlaceChangesStayInTheirRoom) {
  const Case cases[] = {
      {"GrowK({1,2})", "#VALUE!"},
      {"GrowO12({1,2})", "#VALUE!"},
      {"GrowGW(\"ab\")", "#VALUE!"},
      {"ROWS(FirstColumnO({1,2;3,4;5,6}))", "3"},
      {"COLUMNS(FirstColumnO({1,2;3,4;5,6}))", "1"},
      {"INDEX(FirstColumnO({1,2;3,4;5,6}),3,1)", "5"},
  };
  for (const Case &c : cases) EXPECT_EQ(ValueText(eval(c.formula)), c.expected) << c.formula;
}

// Outside a recalculation nothing waits for the calls: they stay pending.
TEST_F(TypesTest, AsynchronousCallsGetAHandleEachAndStayPending) {
  EXPECT_EQ(ValueText(eval("Async(1)")), "#GETTING_DATA");
  EXPECT_EQ(ValueText(eval("Async(2)")), "#GETTING_DATA");
  EXPECT_EQ(ValueText(eval("Async(3)")), "#GETTING_DATA");
  EXPECT_EQ(ValueText(eval("DistinctHandles()")), "3");
  EXPECT_EQ(ValueText(eval("Async(1,2)")), "#VALUE!");  // X is no formula argument
}

TEST_F(TypesTest, VolatileMarksAndMacroFunctionsWithReferences) {
  const struct {
    const char *formula;
    bool isVolatile;
  } cases[] = {
      {"PlainU(A1)", false},
      {"VolatileU(A1)", true},
      {"MacroU(A1)", true},  // # with a U argument
      {"MacroQ(A1)", false},
  };
  int32_t row = 10;
  for (const auto &c : cases) book.setFormula({sheet, row++, 0}, FromUtf8(c.formula));
  ev.recalculate();
  row = 10;
  for (const auto &c : cases)
    EXPECT_EQ(ev.dependsOnVolatile({sheet, row++, 0}), c.isVolatile) << c.formula;
}

}  // namespace
