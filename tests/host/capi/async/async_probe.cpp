// A probe XLL of asynchronous functions (an X argument, a > return): one
// answers from a thread it starts (ASYNC_THREAD through MdCallBack12,
// ASYNC_THREAD4 through MdCallBack), one from inside its call (ASYNC_NOW),
// two answer their calls in one batch from a thread (ASYNC_BATCH,
// ASYNC_BATCH4), one never answers (ASYNC_NEVER). STALE_CODE makes
// xlAsyncReturn with a handle that is no longer pending; CALLS_SEEN counts
// its calls; the event handlers report the order of the events and answer
// ASYNC_NEVER's handle late.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

namespace {

// The request this probe makes beyond probe_support.h's, named apart from xlcall.h's.
constexpr int kAsyncReturn = 0x4010;
// How long a thread takes before it answers: the pass is over by then.
constexpr auto kAnswerDelay = std::chrono::milliseconds(30);
// A handle no call was given: the host counts its handles from 1.
constexpr uintptr_t kMadeUpHandle = 0x7FFF0000;
// The most calls one batch gathers.
constexpr int kMaxBatch = 8;

using probe::Alert12;
using probe::Host12;
using probe::Host4;
using probe::Num;
using probe::Num12;
using probe::Register;

// An asynchronous handle record of h in the record form R.
template <class R>
R Handle(void *h) {
  R x;
  memset(&x, 0, sizeof x);
  x.xltype = xltypeBigData;
  x.val.bigdata.h.hdata = h;
  return x;
}

// How an array record lays out its elements: one row, or one column.
enum class Shape { kRow, kColumn };

// An array record of the n records at elements laid out as shape, in the
// record form R; the caller keeps elements alive as long as the record.
template <class R>
R Array(R *elements, int n, Shape shape) {
  bool column = shape == Shape::kColumn;
  R x;
  memset(&x, 0, sizeof x);
  x.xltype = xltypeMulti;
  x.val.array.lparray = elements;
  x.val.array.rows = decltype(x.val.array.rows)(column ? n : 1);
  x.val.array.columns = decltype(x.val.array.columns)(column ? 1 : n);
  return x;
}

// xlAsyncReturn of handle and value, through MdCallBack12 for XLOPER12
// records and MdCallBack for XLOPER ones. Result: the request's code.
int AsyncReturn(XLOPER12 &handle, XLOPER12 &value) {
  LPXLOPER12 args[] = {&handle, &value};
  XLOPER12 result{};
  return Host12(kAsyncReturn, 2, args, &result);
}

int AsyncReturn(XLOPER &handle, XLOPER &value) {
  LPXLOPER args[] = {&handle, &value};
  XLOPER result{};
  return Host4(kAsyncReturn, 2, args, &result);
}

// xlAsyncReturn of the handle h and the number n in the record form R; the code.
template <class R>
int ReturnOne(void *h, double n) {
  R handle = Handle<R>(h), value = Num<R>(n);
  return AsyncReturn(handle, value);
}

// The number a Q argument holds, else -1.
double NumberOf(LPXLOPER12 x) { return x->xltype == xltypeNum ? x->val.num : -1; }

// The threads the probe started, joined when it closes.
std::mutex Lock;
std::vector<std::thread> Threads;

void Start(std::thread t) {
  std::lock_guard<std::mutex> hold(Lock);
  Threads.push_back(std::move(t));
}

// Answers the call of handle with twice the number n holds, from a thread
// it starts, kAnswerDelay later, in the record form R. The number is read
// now: the host frees the arguments when the call returns.
template <class R>
void AnswerFromThread(LPXLOPER12 n, LPXLOPER12 handle) {
  double number = NumberOf(n);
  void *h = handle->val.bigdata.h.hdata;
  Start(std::thread([number, h] {
    std::this_thread::sleep_for(kAnswerDelay);
    ReturnOne<R>(h, number * 2);
  }));
}

// A batch being gathered: the handles and numbers of its calls so far.
struct Batch {
  void *handles[kMaxBatch];
  double numbers[kMaxBatch];
  int count = 0;
};
Batch Batch12, Batch4;

// Answers a gathered batch with ten times each number, in one request in
// the record form R: a row of handles, the values laid out as kValues.
template <class R, Shape kValues>
void AnswerBatch(Batch b) {
  std::this_thread::sleep_for(kAnswerDelay);
  R handles[kMaxBatch], values[kMaxBatch];
  for (int i = 0; i < b.count; i++) {
    handles[i] = Handle<R>(b.handles[i]);
    values[i] = Num<R>(b.numbers[i] * 10);
  }
  R h = Array(handles, b.count, Shape::kRow), v = Array(values, b.count, kValues);
  AsyncReturn(h, v);
}

// Adds a call to `batch`; the call that completes `expected` calls sends
// them all.
void Gather(Batch &batch, void (*answer)(Batch), double n, double expected, void *h) {
  std::lock_guard<std::mutex> hold(Lock);
  if (batch.count < kMaxBatch) {
    batch.handles[batch.count] = h;
    batch.numbers[batch.count] = n;
    batch.count++;
  }
  if (batch.count < int(expected)) return;
  Threads.emplace_back(answer, batch);
  batch.count = 0;
}

void *NowHandle = nullptr;    // ASYNC_NOW's last handle, answered at once
void *NeverHandle = nullptr;  // ASYNC_NEVER's last handle, never answered
int Ended = 0, Cancelled = 0;

}  // namespace

XLEXPORT int XLSTDCALL xlAutoOpen() {
  probe::FindHost();
  probe::FindModule();
  Register("ASYNC_THREAD", ">QX", "ASYNC_THREAD", 1);
  Register("ASYNC_THREAD4", ">QX", "ASYNC_THREAD4", 1);
  Register("ASYNC_NOW", ">QX", "ASYNC_NOW", 1);
  Register("ASYNC_BATCH", ">QQX", "ASYNC_BATCH", 1);
  Register("ASYNC_BATCH4", ">QQX", "ASYNC_BATCH4", 1);
  Register("ASYNC_NEVER", ">QX", "ASYNC_NEVER", 1);
  Register("STALE_CODE", "QQ", "STALE_CODE", 1);
  Register("CALLS_SEEN", "QQ", "CALLS_SEEN", 1);
  Register("ASYNC_ON_ENDED", "J", "ASYNC_ON_ENDED", 2);
  Register("ASYNC_ON_CANCELLED", "J", "ASYNC_ON_CANCELLED", 2);
  probe::RegisterEventHandler("ASYNC_ON_ENDED", probe::kEventEnded);
  probe::RegisterEventHandler("ASYNC_ON_CANCELLED", probe::kEventCancelled);
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoClose() {
  std::vector<std::thread> running;
  {
    std::lock_guard<std::mutex> hold(Lock);
    running.swap(Threads);
  }
  for (std::thread &t : running) t.join();
  return 1;
}

// Twice the number, from a thread, through MdCallBack12.
XLEXPORT void XLSTDCALL ASYNC_THREAD(LPXLOPER12 n, LPXLOPER12 handle) {
  AnswerFromThread<XLOPER12>(n, handle);
}

// The same through MdCallBack, in XLOPER records.
XLEXPORT void XLSTDCALL ASYNC_THREAD4(LPXLOPER12 n, LPXLOPER12 handle) {
  AnswerFromThread<XLOPER>(n, handle);
}

// The number plus one, answered from inside the call.
XLEXPORT void XLSTDCALL ASYNC_NOW(LPXLOPER12 n, LPXLOPER12 handle) {
  NowHandle = handle->val.bigdata.h.hdata;
  ReturnOne<XLOPER12>(NowHandle, NumberOf(n) + 1);
}

// Ten times the number, once `expected` calls have come, all in one batch.
XLEXPORT void XLSTDCALL ASYNC_BATCH(LPXLOPER12 n, LPXLOPER12 expected, LPXLOPER12 handle) {
  Gather(Batch12, AnswerBatch<XLOPER12, Shape::kColumn>, NumberOf(n), NumberOf(expected),
         handle->val.bigdata.h.hdata);
}

XLEXPORT void XLSTDCALL ASYNC_BATCH4(LPXLOPER12 n, LPXLOPER12 expected, LPXLOPER12 handle) {
  Gather(Batch4, AnswerBatch<XLOPER, Shape::kRow>, NumberOf(n), NumberOf(expected),
         handle->val.bigdata.h.hdata);
}

XLEXPORT void XLSTDCALL ASYNC_NEVER(LPXLOPER12, LPXLOPER12 handle) {
  NeverHandle = handle->val.bigdata.h.hdata;
}

// xlAsyncReturn's code for a handle that is not pending: 1 ASYNC_NOW's
// last (answered already, or in an earlier recalculation), 2 one no call
// had, 3 no handle but a number, 4 kind 2 through MdCallBack, 5 a batch of
// kind 2, 6 a batch of two handles and one value.
XLEXPORT LPXLOPER12 XLSTDCALL STALE_CODE(LPXLOPER12 kind) {
  static XLOPER12 result;
  int code = -1;
  switch (int(NumberOf(kind))) {
    case 1:
      if (NowHandle != nullptr) code = ReturnOne<XLOPER12>(NowHandle, 1);
      break;
    case 2:
      code = ReturnOne<XLOPER12>(reinterpret_cast<void *>(kMadeUpHandle), 1);
      break;
    case 3: {
      XLOPER12 number = Num12(1), value = Num12(1);
      code = AsyncReturn(number, value);
      break;
    }
    case 4:
      code = ReturnOne<XLOPER>(reinterpret_cast<void *>(kMadeUpHandle), 1);
      break;
    case 5:
    case 6: {
      // A batch of a made-up handle, or of two handles and one value.
      XLOPER12 handles[] = {Handle<XLOPER12>(reinterpret_cast<void *>(kMadeUpHandle)),
                            Handle<XLOPER12>(reinterpret_cast<void *>(kMadeUpHandle + 1))};
      XLOPER12 values[] = {Num12(1)};
      XLOPER12 h = Array(handles, int(NumberOf(kind)) == 6 ? 2 : 1, Shape::kRow),
               v = Array(values, 1, Shape::kRow);
      code = AsyncReturn(h, v);
      break;
    }
  }
  result = Num12(code);
  return &result;
}

// How many times it was called in this process: a formula that reads an
// asynchronous cell is calculated once, with the value.
XLEXPORT LPXLOPER12 XLSTDCALL CALLS_SEEN(LPXLOPER12) {
  static XLOPER12 result;
  static int calls = 0;
  result = Num12(++calls);
  return &result;
}

// The order of the events: each ended event counts the cancelled ones
// before it; a cancelled event answers ASYNC_NEVER's handle, too late.
XLEXPORT int XLSTDCALL ASYNC_ON_ENDED() {
  char text[80];
  snprintf(text, sizeof text, "async: ended (%d), cancelled before it %d", ++Ended, Cancelled);
  Alert12(text);
  return 1;
}

XLEXPORT int XLSTDCALL ASYNC_ON_CANCELLED() {
  int late = NeverHandle != nullptr ? ReturnOne<XLOPER12>(NeverHandle, 1) : -1;
  char text[80];
  snprintf(text, sizeof text, "async: cancelled (%d), late answer %d", ++Cancelled, late);
  Alert12(text);
  return 1;
}
