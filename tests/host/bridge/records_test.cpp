// Record conversions and registration texts on their own: the XLOPER
// form's limits, record validation, and type text parsing.
#include "xllhost/bridge/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "xllhost/bridge/type_text.h"

using namespace xllhost;

namespace {

TEST(Records, NarrowsToLatin1AndCuts) {
  EXPECT_EQ(NarrowLatin1(u"a\u00e9\u00ff\u0100\u20ac", 255), "a\xE9\xFF??");
  EXPECT_EQ(NarrowLatin1(std::u16string(300, u'x'), 255).size(), 255u);
  EXPECT_EQ(WidenLatin1("\xE9"), u"\u00e9");
}

TEST(Records, KeepsTheXloperGrid) {
  struct {
    Area area;
    bool fits;
  } cases[] = {
      {{0, 65535, 0, 255}, true},
      {{0, 65536, 0, 0}, false},
      {{0, 0, 0, 256}, false},
      {{70000, 70000, 0, 0}, false},
  };
  for (auto &c : cases) {
    Value ref = Value::reference(Reference{1, {c.area}});
    RecordParts p4, p12;
    XLOPER r4;
    XLOPER12 r12;
    EXPECT_EQ(ToRecord(ref, r4, p4), c.fits) << c.area.lastRow << "," << c.area.lastColumn;
    EXPECT_TRUE(ToRecord(ref, r12, p12));
  }
  Array tall;
  tall.rows = 65536;
  tall.columns = 1;
  tall.cells.resize(65536);
  RecordParts parts;
  XLOPER r4;
  EXPECT_FALSE(ToRecord(Value::array(tall), r4, parts));
}

TEST(Records, RejectsRecordsExcelWouldRefuse) {
  XLOPER12 r{};
  const uint32_t invalid[] = {0, xltypeNum | xltypeStr, xltypeFlow, xltypeBigData, 0x8000};
  for (uint32_t t : invalid) {
    r.xltype = t;
    EXPECT_FALSE(FromRecord(r, 1).has_value()) << t;
  }
  r.xltype = xltypeErr;
  r.val.err = 3;
  EXPECT_FALSE(FromRecord(r, 1).has_value());
  r.xltype = xltypeMulti;
  r.val.array.lparray = nullptr;
  EXPECT_FALSE(FromRecord(r, 1).has_value());
  r.xltype = xltypeSRef;
  r.val.sref.count = 1;
  r.val.sref.ref = XLREF12{3, 2, 0, 0};  // inverted rows
  EXPECT_FALSE(FromRecord(r, 1).has_value());
  r.xltype = xltypeNum | xlbitXLFree;  // memory bits do not change the value
  r.val.num = 4;
  ASSERT_TRUE(FromRecord(r, 1).has_value());
  EXPECT_EQ(FromRecord(r, 1)->asNumber(), 4);
}

// No cell holds an infinity or NaN (Excel shows #NUM! for one): an XLL's
// record of one, alone or in an array, reads as #NUM! in both forms.
TEST(Records, NumbersThatAreNotFiniteReadAsNumErrors) {
  for (double n : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
    XLOPER12 r12{};
    r12.xltype = xltypeNum;
    r12.val.num = n;
    XLOPER r4{};
    r4.xltype = xltypeNum;
    r4.val.num = n;
    for (std::optional<Value> v : {FromRecord(r12, 1), FromRecord(r4, 1)}) {
      ASSERT_TRUE(v.has_value()) << n;
      ASSERT_EQ(v->kind(), Value::Kind::Error) << n;
      EXPECT_EQ(v->asError(), ErrorCode::Num) << n;
    }
    XLOPER12 cells[2] = {r12, r12};
    cells[0].val.num = 1;
    XLOPER12 array{};
    array.xltype = xltypeMulti;
    array.val.array.lparray = cells;
    array.val.array.rows = 1;
    array.val.array.columns = 2;
    std::optional<Value> a = FromRecord(array, 1);
    ASSERT_TRUE(a.has_value() && a->kind() == Value::Kind::Array) << n;
    EXPECT_EQ(a->asArray().at(0, 0).asNumber(), 1);
    EXPECT_EQ(a->asArray().at(0, 1).kind(), Value::Kind::Error) << n;
  }
}

// The ledger's small slots keep the rules of its ordinary blocks: one free
// per block, leaks found per call, and ordinary parts once the slots run out.
TEST(Records, LedgerSlotsBehaveAsBlocks) {
  HostMemory memory;
  std::vector<void *> small;
  for (void *p = memory.adoptSmall(sizeof(XLMREF12), 1, "xlfIndex"); p != nullptr;
       p = memory.adoptSmall(sizeof(XLMREF12), 1, "xlfIndex"))
    small.push_back(p);
  ASSERT_FALSE(small.empty());
  EXPECT_EQ(memory.liveBlocks(), small.size());
  EXPECT_EQ(memory.adoptSmall(64, 1, "xlCoerce"), nullptr);  // larger than a slot
  RecordParts parts;
  void *big = parts.allocate(sizeof(XLMREF12));
  memory.adopt(big, parts, 2, "xlCoerce");
  EXPECT_TRUE(memory.owns(big) && memory.owns(small[0]));
  EXPECT_FALSE(memory.owns(static_cast<char *>(small[0]) + 1));

  EXPECT_TRUE(memory.release(small[0]));
  EXPECT_FALSE(memory.release(small[0]));  // a second free of the same block
  void *again = memory.adoptSmall(sizeof(XLMREF), 3, "xlCoerce");
  EXPECT_EQ(again, small[0]);  // a freed slot serves again, zeroed
  EXPECT_EQ(static_cast<unsigned char *>(again)[0], 0);

  std::vector<HostMemory::Block> leaked = memory.takeBlocksOf(1);
  EXPECT_EQ(leaked.size(), small.size() - 1);
  EXPECT_EQ(leaked[0].context, "xlfIndex");
  EXPECT_EQ(memory.liveBlocks(), 2u);
  EXPECT_FALSE(memory.release(small[1]));  // taken out with the leaks
  EXPECT_TRUE(memory.release(again));
  EXPECT_TRUE(memory.release(big));
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

// Each thread hands small blocks out of a pool of its own: a block freed
// on another thread is told apart and goes back to its own thread's pool
// (served again once that thread's free slots run out), the live count
// covers every thread, and the pool of a thread that ended, every block
// back, serves the next thread instead of a new one.
TEST(Records, LedgerSlotsBelongToTheirThread) {
  using Release = HostMemory::Release;
  HostMemory memory;
  void *mine = memory.adoptSmall(sizeof(XLMREF12), 1, "xlCoerce");
  void *theirs = nullptr;
  Release freedThere = Release::kNotOwned;
  std::thread other([&] {
    theirs = memory.adoptSmall(sizeof(XLMREF12), 2, "xlCoerce");
    freedThere = memory.releaseAndTell(mine);
  });
  other.join();
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(freedThere, Release::kFreedFromOtherThread);
  EXPECT_EQ(memory.liveBlocks(), 1u);
  EXPECT_TRUE(memory.owns(theirs));
  EXPECT_FALSE(memory.owns(mine));
  EXPECT_EQ(memory.releaseAndTell(mine), Release::kNotOwned);  // freed already
  EXPECT_EQ(memory.releaseAndTell(theirs), Release::kFreedFromOtherThread);
  EXPECT_EQ(memory.liveBlocks(), 0u);

  std::vector<void *> all;
  for (void *p = memory.adoptSmall(8, 3, "xlCoerce"); p != nullptr;
       p = memory.adoptSmall(8, 3, "xlCoerce"))
    all.push_back(p);
  EXPECT_NE(std::find(all.begin(), all.end(), mine), all.end());
  EXPECT_EQ(memory.liveBlocks(), all.size());
  EXPECT_EQ(memory.takeBlocksOf(3).size(), all.size());

  void *next = nullptr;
  std::thread later([&] {
    next = memory.adoptSmall(8, 4, "xlCoerce");
    EXPECT_EQ(memory.releaseAndTell(next), Release::kFreed);
  });
  later.join();
  EXPECT_EQ(next, theirs);
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

// Argument records come from the parts' own storage first, then the heap;
// both count as the host's argument memory.
TEST(Records, ArgumentRecordsAreTheHosts) {
  RecordParts parts;
  std::vector<XLOPER12 *> records;
  for (int i = 0; i < 12; i++) {
    auto *r = static_cast<XLOPER12 *>(parts.record(sizeof(XLOPER12)));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->xltype, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % alignof(XLOPER12), 0u);
    r->xltype = xltypeNum;
    records.push_back(r);
  }
  for (XLOPER12 *r : records) EXPECT_TRUE(parts.contains(&r->val));
  XLOPER12 outside{};
  EXPECT_FALSE(parts.contains(&outside));
  EXPECT_EQ(records[0]->xltype, unsigned(xltypeNum));  // later records left earlier ones alone
}

TEST(TypeText, ParsesLettersAndMarkers) {
  std::string error;
  std::optional<TypeText> t = ParseTypeText(u"QC%D%BJAIPRU!$", 64, error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->result, Letter::Value12);
  std::vector<Letter> expected = {Letter::WideText, Letter::WideCounted, Letter::Double,
                                  Letter::Int32,    Letter::Bool,        Letter::Int16,
                                  Letter::Value4,   Letter::Ref4,        Letter::Ref12};
  EXPECT_EQ(t->arguments, expected);
  EXPECT_TRUE(t->isVolatile);
  EXPECT_TRUE(t->threadSafe);
  EXPECT_FALSE(t->macroEquivalent);
  EXPECT_FALSE(ParseTypeText(u"BBB", 1, error));
  EXPECT_NE(error.find("more than the 1"), std::string::npos);
  EXPECT_FALSE(ParseTypeText(u"A%", 8, error));
}

TEST(TypeText, ChecksNamesAndArgumentTexts) {
  for (const char16_t *ok : {u"Sumrange", u"_x", u"My.Func2", u"XFE1", u"RC2D", u"ABCD1"})
    EXPECT_TRUE(IsValidFunctionName(ok));
  for (const char16_t *bad :
       {u"", u"1x", u"A1", u"xfd1048576", u"R", u"RC", u"R2C3", u"a b", u"a-b"})
    EXPECT_FALSE(IsValidFunctionName(bad));
  EXPECT_FALSE(IsValidFunctionName(std::u16string(256, u'a')));
  EXPECT_EQ(CountArgumentNames(u""), 0u);
  EXPECT_EQ(CountArgumentNames(u"Range,Separator,[extra Quotes]"), 3u);
}

}  // namespace
