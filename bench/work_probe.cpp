// The threads benchmark's probe XLL: one thread-safe (`$`) worksheet
// function that does about a microsecond of arithmetic and touches nothing
// shared, so that a recalculation of many calls of it shows what the host's
// pool gains, not what the function waits for.
#include <cstring>

#include "xlapi/xlcall.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// Steps of WORK's dependent multiply-add chain: about a microsecond on a
// current x86-64 core (the benchmark prints the time it measures).
constexpr int kWorkSteps = 500;

// xlfRegister, xlFree and xlGetName, named apart from xlcall.h's.
constexpr int kRegister = 149, kFree = 0x4000, kGetName = 0x4009;

// The host's XLOPER12 callback, found by xlAutoOpen.
EXCEL12PROC Host12 = nullptr;

// A record of the type `type` with its value zeroed.
XLOPER12 Typed(uint32_t type) {
  XLOPER12 r;
  std::memset(&r, 0, sizeof r);
  r.xltype = type;
  return r;
}

// A counted text record of the NUL-ended ASCII text s in units (room for
// the text and its count); the caller keeps units alive as long as it.
XLOPER12 Text(XCHAR *units, const char *s) {
  size_t n = std::strlen(s);
  units[0] = XCHAR(n);
  for (size_t i = 0; i < n; i++) units[i + 1] = XCHAR(s[i]);
  XLOPER12 x = Typed(xltypeStr);
  x.val.str = units;
  return x;
}

}  // namespace

// WORK(x): the end of a chain of kWorkSteps multiply-adds from x; each step
// waits for the one before, so the compiler cannot shorten it.
XLEXPORT double XLSTDCALL WORK(double x) {
  double y = x;
  for (int i = 0; i < kWorkSteps; i++) y = y * 0.999 + 1.0;
  return y;
}

// Finds the host's MdCallBack12 and registers WORK; 0 when there is no
// such callback or the host does not name this module.
XLEXPORT int XLSTDCALL xlAutoOpen() {
#if defined(_WIN32)
  FARPROC p = GetProcAddress(GetModuleHandleA(nullptr), "MdCallBack12");
#else
  void *p = dlsym(RTLD_DEFAULT, "MdCallBack12");
#endif
  std::memcpy(&Host12, &p, sizeof Host12);
  if (Host12 == nullptr) return 0;
  XLOPER12 module = Typed(xltypeNil);
  if (Host12(kGetName, 0, nullptr, &module) != xlretSuccess) return 0;
  XCHAR units[4][8];
  XLOPER12 function = Typed(xltypeNum);
  function.val.num = 1;  // macro type 1: a worksheet function
  XLOPER12 texts[6] = {module,
                       Text(units[0], "WORK"),
                       Text(units[1], "BB$"),
                       Text(units[2], "WORK"),
                       Text(units[3], "x"),
                       function};
  LPXLOPER12 args[6];
  for (int k = 0; k < 6; k++) args[k] = &texts[k];
  XLOPER12 id = Typed(xltypeNil);
  Host12(kRegister, 6, args, &id);
  LPXLOPER12 name[] = {&module};
  Host12(kFree, 1, name, nullptr);
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoClose() { return 1; }
