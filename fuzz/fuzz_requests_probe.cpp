/*
** The XLL that fuzz_requests loads: it registers a worksheet function, a #
** function and a command, each of which hands its call to the fuzz target's
** hook (FuzzRequestsHook, exported by the fuzz program), so that the target
** makes its requests from inside each caller class.
*/
#include <string.h>

#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

#if defined(_WIN32)
#define PROBE_EXPORT extern "C" __declspec(dllexport)
#else
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// Which procedure the host called: the hook's argument.
enum { kFunction = 1, kMacroFunction = 2, kCommand = 3 };

using Hook = void (*)(int kind);

// The fuzz program's hook, looked up at every call (null: nothing is done).
void RunHook(int kind) {
#if defined(_WIN32)
  FARPROC p = GetProcAddress(GetModuleHandleA(nullptr), "FuzzRequestsHook");
#else
  void *p = dlsym(RTLD_DEFAULT, "FuzzRequestsHook");
#endif
  Hook hook = nullptr;
  memcpy(&hook, &p, sizeof hook);
  if (hook != nullptr) hook(kind);
}

// The functions' answer: an empty cell, inside a zeroed block so that a
// hostile registration reading it by another return letter (a C or D text,
// a K array) finds zero counts and terminators within the block.
struct Answer {
  XLOPER12 record;
  unsigned char zeros[4096];
};
Answer Result;

LPXLOPER12 Answered() {
  memset(&Result, 0, sizeof Result);
  Result.record.xltype = xltypeNil;
  return &Result.record;
}

}  // namespace

// Registers FUZZBODY (class 1), FUZZMACRO (class 2) and FUZZCOMMAND.
PROBE_EXPORT int XLSTDCALL xlAutoOpen() {
  probe::FindHost();
  if (probe::Host12 == nullptr) return 0;
  probe::FindModule();
  probe::Register("FuzzBody", "Q", "FUZZBODY", 1);
  probe::Register("FuzzMacro", "Q#", "FUZZMACRO", 1);
  probe::Register("FuzzCommand", "J", "FUZZCOMMAND", 2);
  return 1;
}

PROBE_EXPORT LPXLOPER12 XLSTDCALL FuzzBody() {
  RunHook(kFunction);
  return Answered();
}

PROBE_EXPORT LPXLOPER12 XLSTDCALL FuzzMacro() {
  RunHook(kMacroFunction);
  return Answered();
}

PROBE_EXPORT int XLSTDCALL FuzzCommand() {
  RunHook(kCommand);
  return 1;
}
