// A probe XLL whose worksheet functions are all thread-safe (`$`) and are,
// as Excel asks of such functions: results in thread-local or heap records,
// no shared state but atomics. Each makes the C API requests a `$` function
// may make (xlCoerce of a reference, xlFree, xlfCaller, a thread-safe
// built-in, a heap result handed back with xlAutoFree12), so that a
// recalculation on many threads shows any race in the host's side of them.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>
#include <thread>

#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

namespace {

// The requests this probe makes beyond probe_support.h's, named apart from
// xlcall.h's.
constexpr int kCoerce = 0x4002, kSum = 4, kCaller = 89;

// The most units SAFE_TEXT makes.
constexpr int kMaxTextUnits = 255;

using probe::Host12;
using probe::Num12;

// The result record of the Q functions: one per thread, as Excel asks.
thread_local XLOPER12 Result;

// A record of the type `type` with its value zeroed.
XLOPER12 Typed(uint32_t type) {
  XLOPER12 x;
  memset(&x, 0, sizeof x);
  x.xltype = type;
  return x;
}

// Hands x, filled by the host, back to it (xlFree) on the calling thread.
void Free(XLOPER12 &x) {
  LPXLOPER12 args[] = {&x};
  Host12(probe::kFree, 1, args, nullptr);
}

// A heap result of SAFE_TEXT and the thread that made it.
struct HeapText {
  XLOPER12 record;  // first: xlAutoFree12 gets its address
  std::thread::id maker;
  XCHAR units[kMaxTextUnits + 1];
};
static_assert(offsetof(HeapText, record) == 0, "xlAutoFree12 finds the block by its record");

// Results handed back with xlAutoFree12, and those of them handed back on
// another thread than the call that made them.
std::atomic<int> Freed{0};
std::atomic<int> FreedElsewhere{0};

}  // namespace

// SAFE_TWICE(x): 2x.
XLEXPORT double XLSTDCALL SAFE_TWICE(double x) { return 2 * x; }

// SAFE_READ(ref): the value of the cell ref, coerced to a number, plus 1;
// the negated request code when xlCoerce fails.
XLEXPORT LPXLOPER12 XLSTDCALL SAFE_READ(LPXLOPER12 ref) {
  XLOPER12 type = probe::Int12(xltypeNum);
  LPXLOPER12 args[] = {ref, &type};
  XLOPER12 value = Typed(xltypeNil);
  int code = Host12(kCoerce, 2, args, &value);
  Result = Num12(code == xlretSuccess && value.xltype == xltypeNum ? value.val.num + 1 : -code);
  return &Result;
}

// SAFE_LEN(ref): the length of the value of ref coerced to text (the text
// comes from the host and goes back with xlFree on this thread); the
// negated request code when xlCoerce fails.
XLEXPORT double XLSTDCALL SAFE_LEN(LPXLOPER12 ref) {
  XLOPER12 type = probe::Int12(xltypeStr);
  LPXLOPER12 args[] = {ref, &type};
  XLOPER12 text = Typed(xltypeNil);
  int code = Host12(kCoerce, 2, args, &text);
  if (code != xlretSuccess) return -code;
  double length = text.xltype == xltypeStr ? text.val.str[0] : -1;
  Free(text);
  return length;
}

// SAFE_ROW(): the row number of the calling cell (xlfCaller's reference,
// 1-based); the negated request code when xlfCaller fails, 0 when it
// answers no reference.
XLEXPORT LPXLOPER12 XLSTDCALL SAFE_ROW() {
  XLOPER12 caller = Typed(xltypeNil);
  int code = Host12(kCaller, 0, nullptr, &caller);
  double row = 0;
  if (code != xlretSuccess)
    row = -code;
  else if (caller.xltype == xltypeSRef)
    row = caller.val.sref.ref.rwFirst + 1;
  else if (caller.xltype == xltypeRef && caller.val.mref.lpmref != nullptr)
    row = caller.val.mref.lpmref->reftbl[0].rwFirst + 1;
  Free(caller);
  Result = Num12(row);
  return &Result;
}

// SAFE_SUM(a, b): the built-in SUM of a and b, asked of the host; the
// negated request code when the request fails.
XLEXPORT double XLSTDCALL SAFE_SUM(double a, double b) {
  XLOPER12 x = Num12(a), y = Num12(b);
  LPXLOPER12 args[] = {&x, &y};
  XLOPER12 sum = Typed(xltypeNil);
  int code = Host12(kSum, 2, args, &sum);
  if (code != xlretSuccess) return -code;
  double total = sum.xltype == xltypeNum ? sum.val.num : -1;
  Free(sum);
  return total;
}

// SAFE_TEXT(n): a text of n letters "a" (n cut to 0 .. 255) in a heap
// record flagged xlbitDLLFree, which the host hands back to xlAutoFree12;
// #NUM! when the heap has no room.
XLEXPORT LPXLOPER12 XLSTDCALL SAFE_TEXT(double n) {
  int count = n < 0 ? 0 : n > kMaxTextUnits ? kMaxTextUnits : int(n);
  HeapText *block = new (std::nothrow) HeapText;
  if (block == nullptr) {
    Result = Typed(xltypeErr);
    Result.val.err = xlerrNum;
    return &Result;
  }
  block->maker = std::this_thread::get_id();
  block->units[0] = XCHAR(count);
  for (int i = 1; i <= count; i++) block->units[i] = 'a';
  block->record = Typed(xltypeStr | xlbitDLLFree);
  block->record.val.str = block->units;
  return &block->record;
}

// Takes back a SAFE_TEXT result, counting it, and counting it apart when
// this is not the thread that made it.
XLEXPORT void XLSTDCALL xlAutoFree12(LPXLOPER12 record) {
  HeapText *block = reinterpret_cast<HeapText *>(record);
  Freed.fetch_add(1, std::memory_order_relaxed);
  if (block->maker != std::this_thread::get_id())
    FreedElsewhere.fetch_add(1, std::memory_order_relaxed);
  delete block;
}

XLEXPORT int XLSTDCALL xlAutoOpen() {
  probe::FindHost();
  probe::FindModule();
  probe::Register("SAFE_TWICE", "BB$", "SAFE_TWICE", 1);
  probe::Register("SAFE_READ", "QU$", "SAFE_READ", 1);
  probe::Register("SAFE_LEN", "BU$", "SAFE_LEN", 1);
  probe::Register("SAFE_ROW", "Q$", "SAFE_ROW", 1);
  probe::Register("SAFE_SUM", "BBB$", "SAFE_SUM", 1);
  probe::Register("SAFE_TEXT", "QB$", "SAFE_TEXT", 1);
  return 1;
}

// Says how many results came back through xlAutoFree12, and how many of
// them on another thread than their call's.
XLEXPORT int XLSTDCALL xlAutoClose() {
  fprintf(stderr, "tsan_safe_probe: %d results freed by xlAutoFree12, %d on another thread\n",
          Freed.load(), FreedElsewhere.load());
  return 1;
}
