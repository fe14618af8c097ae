// xlCoerce, xlStack and xlFree as Excel answers them, in both record forms:
// from worksheet functions of the memory probe (caller class 1), and
// straight through the bridge as a command of the probe (class 3), with
// their return codes, and what each leaves in the host's ledger.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/host/capi/support/host_harness.h"
#include "xllhost/bridge/bridge.h"
#include "xllhost/bridge/memory_ledger.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {
namespace {

std::string Text(const Value &v) {
  if (v.kind() == Value::Kind::Text) return ToUtf8(v.asText());
  if (v.kind() == Value::Kind::Number) return NumberToText(v.asNumber());
  if (v.kind() == Value::Kind::Error) return ToUtf8(ErrorText(v.asError()));
  return "?";
}

// Sheet1 and Sheet2 with the cells the cases read, the probe loaded.
class MemoryTest : public ::testing::Test, public probe_test::ProbeHost {
 protected:
  explicit MemoryTest(bool check = false, bool trace = false) {
    sheet1 = book.addSheet(u"Sheet1");
    uint32_t sheet2 = book.addSheet(u"Sheet2");
    auto set = [&](int32_t row, int32_t column, Value v) {
      book.setValue({sheet1, row, column}, std::move(v));
    };
    set(0, 0, Value::number(5));                      // A1
    set(0, 1, Value::text(u"x"));                     // B1
    set(1, 1, Value::boolean(true));                  // B2
    book.setFormula({sheet1, 2, 0}, u"A1*2");         // A3
    set(3, 0, Value::text(u"\u00e9\u20acx"));         // A4
    set(0, 2, Value::text(u"12"));                    // C1
    set(1, 2, Value::error(ErrorCode::NA));           // C2
    set(0, 3, Value::number(2.5));                    // D1
    set(1, 3, Value::number(-2.5));                   // D2
    set(2, 3, Value::number(32767.4));                // D3
    set(3, 3, Value::number(32768));                  // D4
    set(4, 3, Value::number(2147483648.0));           // D5
    set(0, 4, Value::text(u"TRUE"));                  // E1
    set(1, 4, Value::text(u"abc"));                   // E2
    set(2, 4, Value::number(1e16));                   // E3
    set(3, 4, Value::number(1.0 / 3));                // E4
    book.setValue({sheet2, 0, 0}, Value::number(7));  // Sheet2!A1
    BridgeOptions o;
    o.check = check;
    o.trace = trace;
    open(MEMORY_PROBE_XLL, o);
  }

  std::string eval(const std::string &formula) {
    return Text(ev.evaluate(FromUtf8(formula), CellAddress{sheet1, 99, 25}));
  }

  // G1 = SEQUENCE(3), not calculated yet, walked over G1:G4 (the probe's
  // scenario 17) from each form.
  void expectSpillWalk() {
    FormulaForm spills;
    spills.isDynamic = true;
    spills.sizedByResult = true;
    book.setFormula({sheet1, 0, 6}, u"SEQUENCE(3)", spills);
    for (const char *function : {"Free12", "Free4"}) {
      std::string formula = std::string(function) + "(17)";
      EXPECT_EQ(eval(formula),
                "0 Str '1' 0 nulled Str '2' 0 nulled Str '3' 0 nulled Str '' 0 nulled")
          << formula;
      EXPECT_EQ(bridge->checkFindings(), 0u) << formula;
      EXPECT_EQ(bridge->hostBlocks(), 0u) << formula;
    }
  }

  uint32_t sheet1 = 0;
};

class MemoryCheckTest : public MemoryTest {
 protected:
  MemoryCheckTest() : MemoryTest(true) {}
};

// Mask bits as the cases write them.
constexpr int kNum = xltypeNum, kStr = xltypeStr, kBool = xltypeBool, kRef = xltypeRef,
              kErr = xltypeErr, kMulti = xltypeMulti, kNil = xltypeNil, kSRef = xltypeSRef,
              kInt = xltypeInt;

struct CoerceCase {
  const char *source;  // a formula operand; "" for an omitted one
  int mask;            // -1: none
  const char *expected;
};

// The same answer in both forms. A refused conversion is xlretInvXloper (8)
// with #VALUE! (Err 15) as its result.
const CoerceCase kBothForms[] = {
    // No mask: a reference's value, an array for a larger area.
    {"A1", -1, "0 Num 5"},
    {"Z50", -1, "0 Nil"},
    {"A1:B2", -1, "0 Multi 2x2 [Num 5, Str 'x', Nil, Bool 1]"},
    {"C2", -1, "0 Err 42"},
    {"(A1,B1)", -1, "8 Err 15"},
    {"7", -1, "0 Num 7"},
    // A formula cell not calculated yet: the call is made again once it is.
    {"A3", kNum, "0 Num 10"},
    // Arrays and multi-cell references to one value: the top-left one.
    {"A1:B2", kNum, "0 Num 5"},
    {"A1:B2", kStr, "0 Str '5'"},
    {"{1,2;3,4}", kNum, "0 Num 1"},
    {"{1,2;3,4}", kMulti, "0 Multi 2x2 [Num 1, Num 2, Num 3, Num 4]"},
    {"(A1,B1)", kNum, "0 Num 5"},
    {"(A1,B1)", kMulti, "8 Err 15"},
    // Numbers, logicals and empty cells to text, in Excel's form.
    {"12.5", kStr, "0 Str '12.5'"},
    {"E3", kStr, "0 Str '1E+16'"},
    {"E4", kStr, "0 Str '0.333333333333333'"},
    {"TRUE", kStr, "0 Str 'TRUE'"},
    {"Z50", kStr, "0 Str ''"},
    // Texts, logicals and empty cells to numbers and logicals.
    {"C1", kNum, "0 Num 12"},
    {"E2", kNum, "8 Err 15"},
    {"TRUE", kNum, "0 Num 1"},
    {"FALSE", kNum, "0 Num 0"},
    {"Z50", kNum, "0 Num 0"},
    {"E1", kBool, "0 Bool 1"},
    {"E2", kBool, "8 Err 15"},
    {"0", kBool, "0 Bool 0"},
    {"3", kBool, "0 Bool 1"},
    {"Z50", kBool, "0 Bool 0"},
    {"Z50", kNil, "0 Nil"},
    {"Z50", kStr | kBool, "0 Str ''"},
    {"Z50", kBool | kInt, "0 Bool 0"},
    {"Z50", kInt, "0 Int 0"},
    {"Z50", kNil | kStr, "0 Nil"},
    {"Z50", kErr, "8 Err 15"},
    {"", kNum, "0 Num 0"},
    {"", kStr, "0 Str ''"},
    // Errors stay errors.
    {"C2", kNum, "0 Err 42"},
    {"NA()", kStr, "0 Err 42"},
    {"C2", kErr, "0 Err 42"},
    {"5", kErr, "8 Err 15"},
    // Int rounds half away from zero.
    {"D1", kInt, "0 Int 3"},
    {"D2", kInt, "0 Int -3"},
    {"2.4", kInt, "0 Int 2"},
    {"D3", kInt, "0 Int 32767"},
    {"TRUE", kInt, "0 Int 1"},
    {"C1", kInt, "0 Int 12"},
    {"E2", kInt, "8 Err 15"},
    // Several bits: the source's own type if asked for, else the lowest.
    {"TRUE", kNum | kStr, "0 Num 1"},
    {"E2", kNum | kStr, "0 Str 'abc'"},
    {"C1", kNum | kStr, "0 Str '12'"},
    {"A1", kNum | kMulti, "0 Num 5"},
    {"A1:B1", kNum | kMulti, "0 Multi 1x2 [Num 5, Str 'x']"},
    // Multi alone makes an array of any source.
    {"A1", kMulti, "0 Multi 1x1 [Num 5]"},
    {"5", kMulti, "0 Multi 1x1 [Num 5]"},
    // References: SRef to Ref with the sheet's id, SRef on the calling sheet.
    {"A1", kRef, "0 Ref this R0:0 C0:0"},
    {"Sheet2!A1:A2", kRef, "0 Ref other R0:1 C0:0"},
    {"A1", kSRef, "0 SRef R0:0 C0:0"},
    {"Sheet2!A1", kSRef, "8 Err 15"},
    {"5", kRef, "8 Err 15"},
    {"5", kSRef, "8 Err 15"},
    // A mask that asks for nothing, or is no number.
    {"A1", 0, "8 Err 15"},
};

std::string CoerceFormula(const char *function, const CoerceCase &c) {
  std::string f = std::string(function) + "(" + c.source;
  if (c.mask >= 0) f += "," + std::to_string(c.mask);
  return f + ")";
}

TEST_F(MemoryTest, CoercesInBothForms) {
  for (const char *function : {"Coerce12", "Coerce4"}) {
    for (const CoerceCase &c : kBothForms) {
      std::string formula = CoerceFormula(function, c);
      EXPECT_EQ(eval(formula), c.expected) << formula;
    }
  }
  EXPECT_EQ(eval("Coerce12(A1,\"x\")"), "8 Err 15");
  EXPECT_EQ(bridge->hostBlocks(), 0u);
}

// With --trace every request takes the general path, not the fast ones
// that serve xlCoerce and xlFree otherwise: the same answers, each
// request traced, nothing left in the ledger.
class MemoryTraceTest : public MemoryTest {
 protected:
  MemoryTraceTest() : MemoryTest(false, true) {}
};

TEST_F(MemoryTraceTest, CoercesAsWithoutTrace) {
  for (const char *function : {"Coerce12", "Coerce4"}) {
    for (const CoerceCase &c : kBothForms) {
      std::string formula = CoerceFormula(function, c);
      lines.clear();
      EXPECT_EQ(eval(formula), c.expected) << formula;
      EXPECT_TRUE(reported(" xlCoerce 0x4002 (")) << formula;
    }
  }
  EXPECT_EQ(bridge->hostBlocks(), 0u);
}

// Where the forms differ: the width of Int, the characters of a text.
TEST_F(MemoryTest, CoercesWithinEachFormsLimits) {
  const struct {
    const char *formula, *expected;
  } cases[] = {
      {"Coerce12(D4,2048)", "0 Int 32768"},
      {"Coerce4(D4,2048)", "8 Err 15"},
      {"Coerce4(-32768.4,2048)", "0 Int -32768"},
      {"Coerce12(D5,2048)", "8 Err 15"},
      {"Coerce12(-2147483648.4,2048)", "0 Int -2147483648"},
      {"Coerce12(A4,2)", "0 Str '\\u00E9\\u20ACx'"},
      {"Coerce4(A4,2)", "0 Str '\\xE9?x'"},
      // An array past the engine's budget (2^20 cells): out of memory.
      {"Coerce12(A:B)", "32 Err 15"},
      {"Coerce12(A:B,64)", "32 Err 15"},
      {"Coerce12(A:B,1)", "0 Num 5"},
  };
  for (const auto &c : cases) EXPECT_EQ(eval(c.formula), c.expected) << c.formula;
  EXPECT_EQ(bridge->hostBlocks(), 0u);
}

// From a command: an Int mask, a Nil mask (none), records that never
// convert (BigData, Flow) and bad counts, each with its code.
TEST_F(MemoryTest, AnswersCommandsWithTheirCodes) {
  XLOPER12 a1{}, toText{}, nil{}, big{}, flow{}, out{};
  a1.xltype = xltypeSRef;
  a1.val.sref.count = 1;
  toText.xltype = xltypeInt;
  toText.val.w = xltypeStr;
  nil.xltype = xltypeNil;
  big.xltype = xltypeBigData;
  flow.xltype = xltypeFlow;
  const struct {
    std::vector<LPXLOPER12> args;
    int code;
    uint32_t type;
  } cases[] = {
      {{&a1, &toText}, xlretSuccess, xltypeStr},
      {{&a1, &nil}, xlretSuccess, xltypeNum},
      {{&big, &toText}, xlretInvXloper, xltypeErr},
      {{&flow, &toText}, xlretInvXloper, xltypeErr},
      {{}, xlretInvCount, xltypeErr},
      {{&a1, &toText, &toText}, xlretInvCount, xltypeErr},
  };
  for (const auto &c : cases) {
    out.xltype = xltypeNum;
    EXPECT_EQ(request(xlCoerce, c.args, &out), c.code) << c.args.size();
    EXPECT_EQ(out.xltype, c.type) << c.args.size();
    EXPECT_EQ(request(xlFree, {&out}, nullptr), xlretSuccess);
  }
  // The result record may be null.
  EXPECT_EQ(request(xlCoerce, {&a1, &toText}, nullptr), xlretSuccess);
  EXPECT_EQ(bridge->hostBlocks(), 0u);
}

// xlStack: the free stack, at most 64 KB in the XLOPER12 form; in the
// XLOPER form the 16 bits read as signed (65535 shows as -1).
TEST_F(MemoryTest, TellsTheFreeStackInEachForm) {
  EXPECT_EQ(eval("Stack12()"), "0 Int 65536");
  EXPECT_EQ(eval("Stack4()"), "0 Int -1");
  XLOPER12 out{}, one{};
  one.xltype = xltypeNum;
  ASSERT_EQ(request(xlStack | xlIntl, {}, &out), xlretSuccess);
  EXPECT_EQ(out.xltype, unsigned(xltypeInt));
  EXPECT_EQ(out.val.w, 65536);
  XLOPER out4{};
  ASSERT_EQ(request4(xlStack, {}, &out4), xlretSuccess);
  EXPECT_EQ(out4.xltype, unsigned(xltypeInt));
  EXPECT_EQ(uint16_t(out4.val.w), 65535);
  EXPECT_EQ(request(xlStack, {&one}, &out), xlretInvCount);
  EXPECT_EQ(bridge->request12(xlStack, 0, nullptr, &out), xlretFailed);  // outside any call
}

struct FreeCase {
  int scenario;
  const char *expected;
  const char *finding;  // null: none
};

// The scenarios of the memory probe's Free12 and Free4: the codes of
// their xlFree requests, whether pointers were nulled, the --check finding
// each makes.
const FreeCase kFreeCases[] = {
    {1, "0 nulled 0", nullptr},
    {2, "0 0", "xlFree of Str memory the host does not own"},
    {3, "0", "xlFree of Str memory the host does not own"},
    {4, "0", nullptr},
    {5, "0", nullptr},
    {6, "8 nulled", nullptr},
    {7, "0 nulled", nullptr},
    {8, "kept", "leak: the result of xlCoerce was never handed back with xlFree"},
    {9, "0 nulled nulled nulled", nullptr},
    {10, "0", nullptr},
    {11, "0 nulled 0", nullptr},
    // xlfCaller's answer from a cell holds no memory: nothing leaks.
    {12, "SRef R99:99 C25:25", nullptr},
    {13, "Str 'abc'", "leak: the result of xlfEvaluate was never handed back"},
    {14, "0 BigData 3 1 0 nulled 0", nullptr},
    // An empty cell's text holds no block; more texts held at once than
    // the ledger has small blocks, each handed back.
    {15, "Str '' 0 nulled 0 300 300", nullptr},
    // A one-cell reference walked over A1:B2 and an empty cell: each
    // value as text, each answer handed back, the empty text twice.
    {16,
     "0 Str '5' 0 nulled Str 'x' 0 nulled Str '' 0 nulled Str 'TRUE' 0 nulled Str '' 0 nulled 0",
     nullptr},
};

bool IsLeak(const FreeCase &c) {
  return c.finding != nullptr && std::string(c.finding).find("leak:") == 0;
}

// Each scenario in both forms, with no host memory left behind.
TEST_F(MemoryCheckTest, FreesEveryKindOnceAndHarmlesslyAgain) {
  for (const char *function : {"Free12", "Free4"}) {
    for (const FreeCase &c : kFreeCases) {
      std::string formula = std::string(function) + "(" + std::to_string(c.scenario) + ")";
      lines.clear();
      size_t before = bridge->checkFindings();
      EXPECT_EQ(eval(formula), c.expected) << formula;
      EXPECT_EQ(bridge->checkFindings(), before + (c.finding ? 1 : 0)) << formula;
      if (c.finding) {
        EXPECT_TRUE(reported(c.finding)) << formula;
        EXPECT_TRUE(reported(std::string(function) + " at 'Sheet1'!Z100")) << formula;
      }
      EXPECT_EQ(bridge->hostBlocks(), 0u) << formula;
    }
  }
}

// Without --check the requests take the fast paths of xlCoerce and
// xlFree: the same codes and nulled pointers, no findings, and only the
// results never handed back left in the ledger.
TEST_F(MemoryTest, FreesAsUnderCheck) {
  size_t leaks = 0;
  for (const char *function : {"Free12", "Free4"}) {
    for (const FreeCase &c : kFreeCases) {
      std::string formula = std::string(function) + "(" + std::to_string(c.scenario) + ")";
      EXPECT_EQ(eval(formula), c.expected) << formula;
      leaks += IsLeak(c);
      EXPECT_EQ(bridge->hostBlocks(), leaks) << formula;
    }
  }
  EXPECT_EQ(bridge->checkFindings(), 0u);
}

// A walk over a dynamic array's cells, as FldsToString makes it, before
// the array was calculated: the values it spills, and the empty cell past
// them, in both forms, with and without --check.
TEST_F(MemoryTest, WalksTheCellsOfASpill) { expectSpillWalk(); }
TEST_F(MemoryCheckTest, WalksTheCellsOfASpill) { expectSpillWalk(); }

// The ledger's BigData blocks (xlGetBinaryName's data): owned until
// released once, released again harmlessly refused.
TEST(HostMemoryTest, KeepsBigDataBlocksUntilReleased) {
  HostMemory memory;
  void *block = memory.adoptBigData(16, 1, "xlGetBinaryName");
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(memory.owns(block));
  EXPECT_EQ(memory.liveBlocks(), 1u);
  EXPECT_TRUE(memory.release(block));
  EXPECT_FALSE(memory.release(block));
  EXPECT_EQ(memory.liveBlocks(), 0u);
  void *leaked = memory.adoptBigData(0, 2, "xlGetBinaryName");
  ASSERT_NE(leaked, nullptr);
  std::vector<HostMemory::Block> left = memory.takeBlocksOf(2);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].context, "xlGetBinaryName");
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

}  // namespace
}  // namespace xllhost
