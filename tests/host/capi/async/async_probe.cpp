// A probe XLL of asynchronous functions (an X argument, a > return): one
// answers from a thread it starts (ASYNC_THREAD through MdCallBack12,
// ASYNC_THREAD4 through MdCallBack), one from inside its call (ASYNC_NOW),
// two answer their calls in one batch from a thread (ASYNC_BATCH,
// ASYNC_BATCH4), one never answers (ASYNC_NEVER). STALE_CODE makes
// xlAsyncReturn with a handle that is no longer pending; CALLS_SEEN counts
// its calls; the event
// handlers report the order of the events and answer ASYNC_NEVER's handle
// late.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "xlapi/xlcall.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// The request numbers this probe makes, named apart from xlcall.h's.
constexpr int kRegister = 149, kGetName = 0x4009, kFree = 0x4000, kAsyncReturn = 0x4010,
              kEventRegister = 0x4011, kAlert = 0x8076;
constexpr int kEventEnded = 1, kEventCancelled = 2;
constexpr size_t kTextSize = 512;
// How long a thread takes before it answers: the pass is over by then.
constexpr auto kAnswerDelay = std::chrono::milliseconds(30);
// A handle no call was given: the host counts its handles from 1.
constexpr uintptr_t kMadeUpHandle = 0x7FFF0000;
constexpr int kMaxBatch = 8;

EXCEL12PROC Host12 = nullptr;
EXCEL4PROC Host4 = nullptr;

void FindHost() {
#if defined(_WIN32)
  FARPROC p12 = GetProcAddress(GetModuleHandleA(nullptr), "MdCallBack12");
  FARPROC p4 = GetProcAddress(GetModuleHandleA(nullptr), "MdCallBack");
#else
  void *p12 = dlsym(RTLD_DEFAULT, "MdCallBack12");
  void *p4 = dlsym(RTLD_DEFAULT, "MdCallBack");
#endif
  memcpy(&Host12, &p12, sizeof Host12);
  memcpy(&Host4, &p4, sizeof Host4);
}

XLOPER12 Num12(double n) {
  XLOPER12 x{};
  x.xltype = xltypeNum;
  x.val.num = n;
  return x;
}

XLOPER Num4(double n) {
  XLOPER x{};
  x.xltype = xltypeNum;
  x.val.num = n;
  return x;
}

XLOPER12 Handle12(void *h) {
  XLOPER12 x{};
  x.xltype = xltypeBigData;
  x.val.bigdata.h.hdata = h;
  return x;
}

XLOPER Handle4(void *h) {
  XLOPER x{};
  x.xltype = xltypeBigData;
  x.val.bigdata.h.hdata = h;
  return x;
}

// A counted XLOPER12 text of an ASCII text in one of a few rotating slots
// (main thread only: a registration needs several at once).
LPXLOPER12 Text12(const char *s) {
  static XCHAR units[8][kTextSize];
  static XLOPER12 records[8];
  static int next = 0;
  int slot = next++ % 8;
  size_t n = strlen(s);
  units[slot][0] = XCHAR(n);
  for (size_t i = 0; i < n; i++) units[slot][i + 1] = XCHAR(s[i]);
  records[slot].xltype = xltypeStr;
  records[slot].val.str = units[slot];
  return &records[slot];
}

XCHAR ModuleText[kTextSize];
XLOPER12 Module;

void FindModule() {
  XLOPER12 name{};
  if (Host12(kGetName, 0, nullptr, &name) != xlretSuccess || name.xltype != xltypeStr) return;
  size_t n = size_t(name.val.str[0]) < kTextSize - 1 ? size_t(name.val.str[0]) : kTextSize - 1;
  memcpy(ModuleText, name.val.str, (n + 1) * sizeof(XCHAR));
  ModuleText[0] = XCHAR(n);
  Module.xltype = xltypeStr;
  Module.val.str = ModuleText;
  LPXLOPER12 r = &name;
  Host12(kFree, 1, &r, nullptr);
}

// Registers `procedure` under `function` with `type`; macro type 2 makes a
// command.
void Register(const char *procedure, const char *type, const char *function, int macroType) {
  XLOPER12 macro = Num12(macroType);
  LPXLOPER12 args[] = {&Module,          Text12(procedure), Text12(type),
                       Text12(function), Text12(""),        &macro};
  XLOPER12 id;
  Host12(kRegister, 6, args, &id);
}

void Alert(const char *text) {
  LPXLOPER12 args[] = {Text12(text)};
  XLOPER12 result;
  Host12(kAlert, 1, args, &result);
}

// xlAsyncReturn of one handle and number in either record form; the code.
int Return12(void *h, double n) {
  XLOPER12 handle = Handle12(h), value = Num12(n), result{};
  LPXLOPER12 args[] = {&handle, &value};
  return Host12(kAsyncReturn, 2, args, &result);
}

int Return4(void *h, double n) {
  XLOPER handle = Handle4(h), value = Num4(n), result{};
  LPXLOPER args[] = {&handle, &value};
  return Host4(kAsyncReturn, 2, args, &result);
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

// A batch being gathered: the handles and numbers of its calls so far.
struct Batch {
  void *handles[kMaxBatch];
  double numbers[kMaxBatch];
  int count = 0;
};
Batch Batch12, Batch4;

// Answers a gathered batch with ten times each number, in one request.
void AnswerBatch12(Batch b) {
  std::this_thread::sleep_for(kAnswerDelay);
  XLOPER12 handles[kMaxBatch], values[kMaxBatch];
  for (int i = 0; i < b.count; i++) {
    handles[i] = Handle12(b.handles[i]);
    values[i] = Num12(b.numbers[i] * 10);
  }
  XLOPER12 h{}, v{}, result{};
  h.xltype = v.xltype = xltypeMulti;
  h.val.array.lparray = handles;
  v.val.array.lparray = values;
  h.val.array.rows = v.val.array.columns = 1;  // a row of handles, a column of values
  h.val.array.columns = v.val.array.rows = b.count;
  LPXLOPER12 args[] = {&h, &v};
  Host12(kAsyncReturn, 2, args, &result);
}

void AnswerBatch4(Batch b) {
  std::this_thread::sleep_for(kAnswerDelay);
  XLOPER handles[kMaxBatch], values[kMaxBatch];
  for (int i = 0; i < b.count; i++) {
    handles[i] = Handle4(b.handles[i]);
    values[i] = Num4(b.numbers[i] * 10);
  }
  XLOPER h{}, v{}, result{};
  h.xltype = v.xltype = xltypeMulti;
  h.val.array.lparray = handles;
  v.val.array.lparray = values;
  h.val.array.rows = v.val.array.rows = 1;
  h.val.array.columns = v.val.array.columns = uint16_t(b.count);
  LPXLOPER args[] = {&h, &v};
  Host4(kAsyncReturn, 2, args, &result);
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
  FindHost();
  FindModule();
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
  for (auto [handler, event] : {std::pair{"ASYNC_ON_ENDED", kEventEnded},
                                std::pair{"ASYNC_ON_CANCELLED", kEventCancelled}}) {
    XLOPER12 code{};
    code.xltype = xltypeInt;
    code.val.w = event;
    LPXLOPER12 args[] = {Text12(handler), &code};
    XLOPER12 result;
    Host12(kEventRegister, 2, args, &result);
  }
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

// Twice the number, from a thread, through MdCallBack12 (the argument is
// copied: the host frees it when the call returns).
XLEXPORT void XLSTDCALL ASYNC_THREAD(LPXLOPER12 n, LPXLOPER12 handle) {
  double number = NumberOf(n);
  void *h = handle->val.bigdata.h.hdata;
  Start(std::thread([number, h] {
    std::this_thread::sleep_for(kAnswerDelay);
    Return12(h, number * 2);
  }));
}

// The same through MdCallBack, in XLOPER records.
XLEXPORT void XLSTDCALL ASYNC_THREAD4(LPXLOPER12 n, LPXLOPER12 handle) {
  double number = NumberOf(n);
  void *h = handle->val.bigdata.h.hdata;
  Start(std::thread([number, h] {
    std::this_thread::sleep_for(kAnswerDelay);
    Return4(h, number * 2);
  }));
}

// The number plus one, answered from inside the call.
XLEXPORT void XLSTDCALL ASYNC_NOW(LPXLOPER12 n, LPXLOPER12 handle) {
  NowHandle = handle->val.bigdata.h.hdata;
  Return12(NowHandle, NumberOf(n) + 1);
}

// Ten times the number, once `expected` calls have come, all in one batch.
XLEXPORT void XLSTDCALL ASYNC_BATCH(LPXLOPER12 n, LPXLOPER12 expected, LPXLOPER12 handle) {
  Gather(Batch12, AnswerBatch12, NumberOf(n), NumberOf(expected), handle->val.bigdata.h.hdata);
}

XLEXPORT void XLSTDCALL ASYNC_BATCH4(LPXLOPER12 n, LPXLOPER12 expected, LPXLOPER12 handle) {
  Gather(Batch4, AnswerBatch4, NumberOf(n), NumberOf(expected), handle->val.bigdata.h.hdata);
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
      if (NowHandle != nullptr) code = Return12(NowHandle, 1);
      break;
    case 2:
      code = Return12(reinterpret_cast<void *>(kMadeUpHandle), 1);
      break;
    case 3: {
      XLOPER12 number = Num12(1), value = Num12(1), answer{};
      LPXLOPER12 args[] = {&number, &value};
      code = Host12(kAsyncReturn, 2, args, &answer);
      break;
    }
    case 4:
      code = Return4(reinterpret_cast<void *>(kMadeUpHandle), 1);
      break;
    case 5:
    case 6: {
      // A batch of a made-up handle, or of two handles and one value.
      XLOPER12 handles[] = {Handle12(reinterpret_cast<void *>(kMadeUpHandle)),
                            Handle12(reinterpret_cast<void *>(kMadeUpHandle + 1))};
      XLOPER12 values[] = {Num12(1)};
      XLOPER12 h{}, v{}, answer{};
      h.xltype = v.xltype = xltypeMulti;
      h.val.array.lparray = handles;
      v.val.array.lparray = values;
      h.val.array.rows = h.val.array.columns = v.val.array.rows = v.val.array.columns = 1;
      if (int(NumberOf(kind)) == 6) h.val.array.columns = 2;
      LPXLOPER12 args[] = {&h, &v};
      code = Host12(kAsyncReturn, 2, args, &answer);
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
  Alert(text);
  return 1;
}

XLEXPORT int XLSTDCALL ASYNC_ON_CANCELLED() {
  int late = NeverHandle != nullptr ? Return12(NeverHandle, 1) : -1;
  char text[80];
  snprintf(text, sizeof text, "async: cancelled (%d), late answer %d", ++Cancelled, late);
  Alert(text);
  return 1;
}
