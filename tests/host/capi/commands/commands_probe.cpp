// A probe XLL for the command requests (xlSet, xlcAlert and the other xlc
// commands, xlAbort, xlEventRegister). The test stages a request of its own
// records (ProbeStage); the commands RunStaged12 and RunStaged4 make it in
// the XLOPER12 and XLOPER forms, the worksheet functions RunStagedF (and
// RunStagedS, thread-safe) from a cell. Whole runs of xllhost use the fixed commands (SetBlock,
// SetBlock4, Hello, TryUnsupported), the event handlers it registers on opening (OnEnded,
// OnCancelled), and the functions that wait for the user break (UntilBreak) or never return
// (NeverReturns, and the command Stall).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

namespace {

// The requests this probe makes beyond probe_support.h's, named apart from xlcall.h's.
constexpr int kSet = 0x4003, kAbort = 0x4006;
// A command number xllhost does not carry out.
constexpr int kUnsupportedCommand = 0x8057;
constexpr int kMaxStaged = 8;
constexpr int kMaxElements = 16;
constexpr int kMaxAreas = 4;
constexpr size_t kTextSize = 512;

using probe::Alert12;
using probe::Host12;
using probe::Host4;
using probe::kAlert;
using probe::kEventCancelled;
using probe::kEventEnded;
using probe::kFree;
using probe::Num12;
using probe::Register;
using probe::Text12;

int Call12(int xlfn, LPXLOPER12 result, int count, LPXLOPER12 *args) {
  return Host12(xlfn, count, args, result);
}

int Call4(int xlfn, LPXLOPER result, int count, LPXLOPER *args) {
  return Host4(xlfn, count, args, result);
}

// ---- the staged request and its XLOPER-form copy ----

int StagedNumber = 0;
int StagedCount = 0;
LPXLOPER12 Staged[kMaxStaged];
int LastCode = -1;
char LastAnswer[kTextSize];

// The XLOPER form of the staged records.
probe::NarrowedRecords<kMaxStaged, kMaxElements, kMaxAreas> Narrowed;

void NarrowStaged() { Narrowed.narrow(Staged, StagedCount); }

// "Bool 1", "Int 1", "Num 2", "Err 15", "Str": the answers these requests
// give.
template <class R>
void Describe(const R &x) {
  switch (x.xltype & ~(xlbitXLFree | xlbitDLLFree)) {
    case xltypeBool:
      snprintf(LastAnswer, sizeof LastAnswer, "Bool %d", int(x.val.xbool));
      break;
    case xltypeInt:
      snprintf(LastAnswer, sizeof LastAnswer, "Int %d", int(x.val.w));
      break;
    case xltypeNum:
      snprintf(LastAnswer, sizeof LastAnswer, "Num %.17g", x.val.num);
      break;
    case xltypeErr:
      snprintf(LastAnswer, sizeof LastAnswer, "Err %d", int(x.val.err));
      break;
    default:
      snprintf(LastAnswer, sizeof LastAnswer, "type 0x%X", unsigned(x.xltype));
  }
}

// Makes the staged request in the XLOPER12 form; its code and answer are
// kept for ProbeLastCode/ProbeLastText.
void MakeStaged12() {
  XLOPER12 result{};
  LastCode = Call12(StagedNumber, &result, StagedCount, Staged);
  Describe(result);
  LPXLOPER12 r = &result;
  Call12(kFree, nullptr, 1, &r);
}

void MakeStaged4() {
  NarrowStaged();
  LPXLOPER args[kMaxStaged];
  for (int i = 0; i < StagedCount; i++) args[i] = &Narrowed.record[i];
  XLOPER result{};
  LastCode = Call4(StagedNumber, &result, StagedCount, args);
  Describe(result);
  LPXLOPER r = &result;
  Call4(kFree, nullptr, 1, &r);
}

// ---- what the fixed commands write ----

// A 2x2 array {a, b; c, d} of numbers into A1:B2 of the active sheet (SRef).
void SetBlock12(double a, double b, double c, double d) {
  XLOPER12 target{};
  target.xltype = xltypeSRef;
  target.val.sref.count = 1;
  target.val.sref.ref = XLREF12{0, 1, 0, 1};
  XLOPER12 cells[4] = {Num12(a), Num12(b), Num12(c), Num12(d)};
  XLOPER12 block{};
  block.xltype = xltypeMulti;
  block.val.array.lparray = cells;
  block.val.array.rows = 2;
  block.val.array.columns = 2;
  LPXLOPER12 args[] = {&target, &block};
  XLOPER12 result;
  Call12(kSet, &result, 2, args);
}

void SetBlock4(double a, double b, double c, double d) {
  XLOPER target{};
  target.xltype = xltypeSRef;
  target.val.sref.count = 1;
  target.val.sref.ref = XLREF{0, 1, 0, 1};
  XLOPER cells[4];
  double n[4] = {a, b, c, d};
  for (int i = 0; i < 4; i++) {
    memset(&cells[i], 0, sizeof cells[i]);
    cells[i].xltype = xltypeNum;
    cells[i].val.num = n[i];
  }
  XLOPER block{};
  block.xltype = xltypeMulti;
  block.val.array.lparray = cells;
  block.val.array.rows = 2;
  block.val.array.columns = 2;
  LPXLOPER args[] = {&target, &block};
  XLOPER result;
  Call4(kSet, &result, 2, args);
}

// An information alert of `text` in the XLOPER form.
void Alert4(const char *text) {
  unsigned char counted[257];
  size_t n = strlen(text) > 255 ? 255 : strlen(text);
  counted[0] = static_cast<unsigned char>(n);
  memcpy(counted + 1, text, n);
  XLOPER message{};
  message.xltype = xltypeStr;
  message.val.str = counted;
  LPXLOPER args[] = {&message};
  XLOPER result;
  Call4(kAlert, &result, 1, args);
}

// Event counts, for the test to read.
std::atomic<int> Ended{0}, Cancelled{0};

bool BreakPending() {
  XLOPER12 result{};
  return Call12(kAbort, &result, 0, nullptr) == xlretSuccess && result.xltype == xltypeBool &&
         result.val.xbool != 0;
}

}  // namespace

XLEXPORT int XLSTDCALL xlAutoOpen() {
  probe::FindHost();
  probe::FindModule();
  Register("PROBE_RUN12", "J", "RunStaged12", 2);
  Register("PROBE_RUN4", "J", "RunStaged4", 2);
  Register("PROBE_SETBLOCK", "J", "SetBlock", 2);
  Register("PROBE_SETBLOCK4", "J", "SetBlock4", 2);
  Register("PROBE_HELLO", "J", "Hello", 2);
  Register("PROBE_UNSUPPORTED", "J", "TryUnsupported", 2);
  Register("PROBE_ON_ENDED", "J", "OnEnded", 2);
  Register("PROBE_ON_CANCELLED", "J", "OnCancelled", 2);
  Register("PROBE_STALL", "J", "Stall", 2);
  Register("PROBE_RUNF", "Q", "RunStagedF", 1);
  Register("PROBE_RUNF", "Q$", "RunStagedS", 1);
  Register("PROBE_UNTIL_BREAK", "Q", "UntilBreak", 1);
  Register("PROBE_NEVER", "Q", "NeverReturns", 1);
  probe::RegisterEventHandler("OnEnded", kEventEnded);
  probe::RegisterEventHandler("OnCancelled", kEventCancelled);
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoClose() { return 1; }

// ---- the test's handles ----

XLEXPORT void XLSTDCALL ProbeStage(int xlfn, int count, LPXLOPER12 *args) {
  StagedNumber = xlfn;
  StagedCount = count < kMaxStaged ? count : kMaxStaged;
  for (int i = 0; i < StagedCount; i++) Staged[i] = args[i];
}

XLEXPORT int XLSTDCALL ProbeLastCode() { return LastCode; }
XLEXPORT const char *XLSTDCALL ProbeLastText() { return LastAnswer; }
XLEXPORT int XLSTDCALL ProbeEvents(int event) {
  return event == kEventEnded ? Ended.load() : Cancelled.load();
}

// ---- commands ----

XLEXPORT int XLSTDCALL PROBE_RUN12() {
  MakeStaged12();
  return 1;
}

XLEXPORT int XLSTDCALL PROBE_RUN4() {
  MakeStaged4();
  return 1;
}

XLEXPORT int XLSTDCALL PROBE_SETBLOCK() {
  SetBlock12(1, 2, 3, 4);
  return 1;
}

XLEXPORT int XLSTDCALL PROBE_SETBLOCK4() {
  SetBlock4(5, 6, 7, 8);
  return 1;
}

XLEXPORT int XLSTDCALL PROBE_HELLO() {
  Alert4("hello from a command");
  return 1;
}

XLEXPORT int XLSTDCALL PROBE_UNSUPPORTED() {
  XLOPER12 result{};
  int code = Call12(kUnsupportedCommand, &result, 0, nullptr);
  char text[64];
  snprintf(text, sizeof text, "unsupported command answered %d", code);
  Alert12(text);
  return 1;
}

XLEXPORT int XLSTDCALL PROBE_ON_ENDED() {
  char text[64];
  snprintf(text, sizeof text, "calculation ended (%d), break %d", ++Ended, int(BreakPending()));
  Alert12(text);
  return 1;
}

XLEXPORT int XLSTDCALL PROBE_ON_CANCELLED() {
  char text[64];
  snprintf(text, sizeof text, "calculation cancelled (%d)", ++Cancelled);
  Alert12(text);
  return 1;
}

// Never returns.
XLEXPORT int XLSTDCALL PROBE_STALL() {
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// ---- worksheet functions ----

// The staged request made from a cell: its code as a number.
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_RUNF() {
  static XLOPER12 result;
  MakeStaged12();
  result = Num12(LastCode);
  return &result;
}

// Asks xlAbort until it reports the break, then returns "stopped".
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_UNTIL_BREAK() {
  while (!BreakPending()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return Text12("stopped");
}

// Never returns, asking nothing.
XLEXPORT LPXLOPER12 XLSTDCALL PROBE_NEVER() {
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
