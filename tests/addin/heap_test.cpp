/*
** Every worksheet function and Add-in Manager procedure repeated a million
** times with varied input, results, messages and failures mixed: the live
** heap stays flat, Excel's memory all comes back, and each result record
** owns at most its one current text.
*/
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "addin/manager.h"
#include "functions/Myfirstfunctions.h"
#include "functions/result_text.h"
#include "gateway/requests.h"
#include "tests/addin/addin_values.h"
#include "tests/support/fake_excel.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
/* The sanitizer runtime's count of live heap bytes. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace {

using namespace addin_test;

/* Bytes the process holds in live heap blocks. */
size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
  _HEAPINFO entry{};
  size_t used = 0;
  while (_heapwalk(&entry) == _HEAPOK)
    if (entry._useflag == _USEDENTRY) used += entry._size;
  return used;
#else
  return mallinfo2().uordblks;
#endif
}

/* Texts that the result records own: each may hold its current one only. */
int RecordOwnedTexts() {
  int owned = 0;
  for (const XLOPER12 *r : {&MyFirstResult, &FldsToStringResult, &ManagerInfoResult})
    owned += r->xltype == xltypeStr && r->val.str != EmptyCountedWStr;
  for (const XLOPER *r : {&SumrangeResult, &CircleAreaResult}) owned += r->xltype == xltypeStr;
  return owned;
}

int currentRound = 0;

/* MATCH fails in every fifth round; INDEX gives a text of Excel's. */
int LookupAnswers(int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
  if (xlfn == RequestMatch) {
    *result = Num4(2);
    return currentRound % 5 == 0 ? (int)xlretFailed : (int)xlretSuccess;
  }
  if (xlfn == RequestIndex) {
    fake_excel::SetText4(result, std::string(currentRound % 40, 'r'));
    return (int)xlretSuccess;
  }
  return fake_excel::DefaultAnswer4(xlfn, count, args, result);
}

/* One round of every procedure; `i` varies the input and the outcome. */
void Round(int i) {
  std::u16string text(i % 300, u'a' + i % 26);
  Text12 myFirst(text);
  XCHAR *before = MyFirstResult.val.str;
  XL_MYFIRST(&myFirst);
  if (i % 7 == 0) {
    XLOPER12 number = Num12(i);
    XL_MYFIRST(&number);
  }
  EXPECT_TRUE(MyFirstResult.val.str != before || text.empty() || i == 0);

  std::vector<XLOPER> elements = {Num4(i), Num4(1), Typed4(xltypeNil), Num4(-i)};
  XLOPER array{};
  array.xltype = xltypeMulti;
  array.val.array.lparray = elements.data();
  array.val.array.rows = 2;
  array.val.array.columns = 2;
  XLOPER number = Num4(i % 10);
  XLOPER missing = Typed4(xltypeMissing);
  XL_SUMRANGE(i % 2 ? &array : &number);
  XL_CIRCLEAREA(i % 3 ? &number : &missing);

  Ref4 table(0x51, {XLREF{0, 9, 0, 2}});
  XLOPER column = Num4(i % 4 + 0.5);
  currentRound = i;
  LPXLOPER found = XL_FASTLOOKUP(&number, &table, &column, &number);
  fake_excel::ReadReturned4(found);

  fake_excel::SetCellText(0, 0, std::u16string(i % 50, u'c'));
  fake_excel::SetCellText(0, 1, u"d");
  Ref12 range(0x51, {XLREF12{0, 0, 0, i % 3}});
  Text4 separator(std::string(i % 30, ';'));
  XLOPER12 notRange = Num12(i);
  XL_FLDSTOSTRING_UNICODE(i % 4 == 0 ? &notRange : &range.op, &separator.op, &missing);

  XLOPER12 action = Num12(1 + i % 2);
  xlAddInManagerInfo12(&action);
  if (i % 100 == 0) xlAutoAdd();
}

TEST(Heap, StaysFlatOverAMillionRounds) {
  fake_excel::Reset();
  fake_excel::SetRecording(false);
  fake_excel::SetHandler4(&LookupAnswers);

  const int kBlocks = 1000, kBlockBytes = 1024;
  size_t empty = LiveHeapBytes();
  std::vector<void *> probe;
  for (int b = 0; b < kBlocks; b++) probe.push_back(std::malloc(kBlockBytes));
  ASSERT_GE(LiveHeapBytes() - empty, (size_t)kBlocks * kBlockBytes) << "heap measure is blind";
  for (void *p : probe) std::free(p);

  for (int i = 0; i < 1000; i++) Round(i);
  size_t warm = LiveHeapBytes();
  for (int i = 1000; i < 1000000; i++) Round(i);
  size_t after = LiveHeapBytes();
  EXPECT_LT(after, warm + 64 * 1024) << "warm " << warm << ", after " << after;
  EXPECT_EQ(fake_excel::OutstandingAllocations(), 0);
  EXPECT_LE(RecordOwnedTexts(), 5);

  ReleaseResultRecords();
  ReleaseManagerRecords();
  EXPECT_EQ(RecordOwnedTexts(), 0);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
  fake_excel::Reset();
}

}  // namespace
