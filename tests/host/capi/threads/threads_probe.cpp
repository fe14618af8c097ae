// A probe XLL for multi-threaded recalculation: thread-safe ($) functions
// that show they ran (their values), check what the host tells them on
// whatever thread they run (xlfCaller, xlGetName), return records the host
// hands back through xlAutoFree12, make requests Excel refuses to $
// functions, free host memory from a thread of their own, return one
// static record from calls kept in flight together, or crash; and
// functions without $ that tell whether they run on the thread that
// opened the XLL.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

namespace {

// The requests this probe makes beyond probe_support.h's, named apart
// from xlcall.h's.
constexpr int kCaller = 89, kUdf = 255, kIndirect = 148, kSetName = 88, kAbort = 0x4006,
              kCoerce = 0x4002;
// What MAIN_ONLY answers when it runs off the thread that opened the XLL.
constexpr double kOffMainThread = -1;
// What STATIC_RESULT's record holds.
constexpr double kStaticValue = 42;
// How long a STATIC_RESULT call waits for another to start: a host that
// runs one call at a time only loses this once.
constexpr auto kOverlapWait = std::chrono::seconds(3);
// The room of a text answer.
constexpr size_t kAnswerUnits = 128;

using probe::Host12;
using probe::Num12;

std::thread::id g_openThread;  // the thread of xlAutoOpen

// A text answer of the calling thread: a record of its own on each
// thread, so that concurrent calls never share one.
LPXLOPER12 TextAnswer(const char *s) {
  thread_local XCHAR units[kAnswerUnits];
  thread_local XLOPER12 record;
  size_t n = strlen(s);
  if (n >= kAnswerUnits) n = kAnswerUnits - 1;
  record = probe::CountedText12(units, s, n);
  return &record;
}

// ---- owned results: freed on the thread that received them, before it
// does anything else ----

// A record handed to the host with xlbitDLLFree, and the thread it went to.
struct Owned {
  XLOPER12 record;
  std::thread::id thread;
};

// The owned record the calling thread handed out and the host has not yet
// freed; null when none is.
thread_local Owned *t_unfreed = nullptr;
// Owned records freed on another thread than the one that returned them,
// or after that thread had made a call again; and those not freed yet.
std::atomic<int> g_ownedFaults{0};
std::atomic<int> g_ownedOutstanding{0};

// Notes a call starting on this thread: an owned record still unfreed
// means the host went on before xlAutoFree12.
void CallStarts() {
  if (t_unfreed != nullptr) {
    g_ownedFaults++;
    t_unfreed = nullptr;
  }
}

// ---- STATIC_RESULT: two calls in flight at once ----

XLOPER12 g_static;                  // written in xlAutoOpen only
std::atomic<int> g_staticCalls{0};  // calls started so far

// Waits, at most kOverlapWait, until a call other than this one has started.
void AwaitAnotherCall() {
  int me = g_staticCalls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (me > 1) return;
  auto until = std::chrono::steady_clock::now() + kOverlapWait;
  while (g_staticCalls.load(std::memory_order_relaxed) < 2 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

// ---- requests ----

// Frees the host's memory in a result record.
void FreeResult(XLOPER12 &r) {
  LPXLOPER12 args[] = {&r};
  Host12(probe::kFree, 1, args, nullptr);
}

// Whether xlGetName names the module that xlAutoOpen saw (probe::Module).
bool NameIsModule() {
  XLOPER12 name{};
  if (Host12(probe::kGetName, 0, nullptr, &name) != xlretSuccess || name.xltype != xltypeStr)
    return false;
  bool same = name.val.str[0] == probe::ModuleText[0] &&
              memcmp(name.val.str, probe::ModuleText, (name.val.str[0] + 1) * sizeof(XCHAR)) == 0;
  FreeResult(name);
  return same;
}

const struct {
  const char *procedure, *type, *function;
} kFunctions[] = {
    {"TS_SQUARE", "BB$", "TS_SQUARE"},      {"MAIN_ONLY", "BB", "MAIN_ONLY"},
    {"WHO_CALLS", "QJJ$", "WHO_CALLS"},     {"TS_OWNED", "QB$", "TS_OWNED"},
    {"OWNED_FAULTS", "BB", "OWNED_FAULTS"}, {"TS_REFUSED", "QJ$", "TS_REFUSED"},
    {"CROSS_FREE", "QJ$", "CROSS_FREE"},    {"STATIC_RESULT", "QJ$", "STATIC_RESULT"},
    {"TS_CRASH", "BB$", "TS_CRASH"},
};

}  // namespace

// TS_SQUARE(x): x squared.
XLEXPORT double XLSTDCALL TS_SQUARE(double x) {
  CallStarts();
  return x * x;
}

// MAIN_ONLY(x): x + 1000 on the thread that opened the XLL, else
// kOffMainThread.
XLEXPORT double XLSTDCALL MAIN_ONLY(double x) {
  CallStarts();
  return std::this_thread::get_id() == g_openThread ? x + 1000 : kOffMainThread;
}

// WHO_CALLS(row, column): "ok" when xlfCaller names the one cell at the
// 1-based row and column and xlGetName the probe, else what was wrong.
XLEXPORT LPXLOPER12 XLSTDCALL WHO_CALLS(int32_t row, int32_t column) {
  CallStarts();
  XLOPER12 caller{};
  int code = Host12(kCaller, 0, nullptr, &caller);
  char text[kAnswerUnits];
  if (code != xlretSuccess || caller.xltype != xltypeSRef) {
    snprintf(text, sizeof text, "xlfCaller code %d type 0x%X", code, unsigned(caller.xltype));
  } else {
    const XLREF12 &r = caller.val.sref.ref;
    bool here = r.rwFirst == row - 1 && r.rwLast == row - 1 && r.colFirst == column - 1 &&
                r.colLast == column - 1;
    if (!here)
      snprintf(text, sizeof text, "xlfCaller R%dC%d", r.rwFirst + 1, r.colFirst + 1);
    else
      snprintf(text, sizeof text, "%s", NameIsModule() ? "ok" : "xlGetName differs");
  }
  FreeResult(caller);
  return TextAnswer(text);
}

// TS_OWNED(x): x * 10 in a heap record flagged xlbitDLLFree.
XLEXPORT LPXLOPER12 XLSTDCALL TS_OWNED(double x) {
  CallStarts();
  Owned *o = new Owned;
  o->record = Num12(x * 10);
  o->record.xltype |= xlbitDLLFree;
  o->thread = std::this_thread::get_id();
  t_unfreed = o;
  g_ownedOutstanding++;
  return &o->record;
}

// xlAutoFree12: TS_OWNED's records, on the thread that received them, as
// the first thing after the call.
XLEXPORT void XLSTDCALL xlAutoFree12(LPXLOPER12 p) {
  Owned *o = reinterpret_cast<Owned *>(p);
  static_assert(offsetof(Owned, record) == 0, "the record starts its block");
  if (o->thread != std::this_thread::get_id() || t_unfreed != o) g_ownedFaults++;
  if (t_unfreed == o) t_unfreed = nullptr;
  g_ownedOutstanding--;
  delete o;
}

// OWNED_FAULTS(after): the owned records freed late, on another thread or
// not at all so far; `after` only orders it behind the cells it names.
XLEXPORT double XLSTDCALL OWNED_FAULTS(double) {
  CallStarts();
  return g_ownedFaults.load() + g_ownedOutstanding.load();
}

// TS_REFUSED(n): the codes of four requests that Excel refuses to $
// functions: xlfSetName, xlUDF of MAIN_ONLY (no $), INDIRECT by number,
// and xlAbort(FALSE), which clears the break.
XLEXPORT LPXLOPER12 XLSTDCALL TS_REFUSED(int32_t n) {
  CallStarts();
  XCHAR nameUnits[16], calleeUnits[16], refUnits[8];
  XLOPER12 name = probe::Text12In(nameUnits, "TsName"), value = Num12(n), result{};
  LPXLOPER12 setName[] = {&name, &value};
  int set = Host12(kSetName, 2, setName, &result);
  XLOPER12 callee = probe::Text12In(calleeUnits, "MAIN_ONLY");
  LPXLOPER12 udf[] = {&callee, &value};
  int call = Host12(kUdf, 2, udf, &result);
  XLOPER12 ref = probe::Text12In(refUnits, "A1");
  LPXLOPER12 indirect[] = {&ref};
  int read = Host12(kIndirect, 1, indirect, &result);
  XLOPER12 clear{};
  clear.xltype = xltypeBool;
  clear.val.xbool = 0;
  LPXLOPER12 abort[] = {&clear};
  int cleared = Host12(kAbort, 1, abort, &result);
  char text[kAnswerUnits];
  snprintf(text, sizeof text, "%d %d %d %d", set, call, read, cleared);
  return TextAnswer(text);
}

// CROSS_FREE(n): n as text through xlCoerce, its memory handed back with
// xlFree from a thread of the probe's own; "freed", or the codes.
XLEXPORT LPXLOPER12 XLSTDCALL CROSS_FREE(int32_t n) {
  CallStarts();
  XLOPER12 source = Num12(n), mask = probe::Int12(xltypeStr), text{};
  LPXLOPER12 coerce[] = {&source, &mask};
  int code = Host12(kCoerce, 2, coerce, &text);
  if (code != xlretSuccess) return TextAnswer("xlCoerce refused");
  std::thread other([&text] { FreeResult(text); });
  other.join();
  return TextAnswer(text.val.str == nullptr ? "freed" : "not freed");
}

// STATIC_RESULT(n): the one static record kStaticValue, returned by calls
// kept in flight together: the first waits until a second has started.
XLEXPORT LPXLOPER12 XLSTDCALL STATIC_RESULT(int32_t) {
  CallStarts();
  AwaitAnotherCall();
  return &g_static;
}

// TS_CRASH(x): x, but a write to an address no process maps when x is 0.
XLEXPORT double XLSTDCALL TS_CRASH(double x) {
  CallStarts();
  if (x == 0) {
    volatile uintptr_t nowhere = 64;
    *(volatile int *)nowhere = 1;
  }
  return x;
}

XLEXPORT int XLSTDCALL xlAutoOpen() {
  g_openThread = std::this_thread::get_id();
  g_static = Num12(kStaticValue);
  probe::FindHost();
  if (Host12 == nullptr) return 0;
  probe::FindModule();
  for (const auto &f : kFunctions) probe::Register(f.procedure, f.type, f.function, 1);
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoClose() { return 1; }
