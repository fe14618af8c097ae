// A hostile XLL for the host's robustness runs: Garbage(n) returns record n
// of a table of malformed results (no type, null pointers, absurd array
// counts, unknown error codes, over-long texts), NullText() a null text
// pointer, and the Crash* functions die inside the call in different ways.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "xlapi/xlcall.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

static EXCEL12PROC Host12 = NULL;

static void FindHost(void) {
#if defined(_WIN32)
  FARPROC p = GetProcAddress(GetModuleHandleA(NULL), "MdCallBack12");
#else
  void *p = dlsym(RTLD_DEFAULT, "MdCallBack12");
#endif
  memcpy(&Host12, &p, sizeof Host12);
}

enum { kLongText = 40000, kHugeCount = 0x7FFFFFFF };

static XLOPER12 Result;
static XLOPER12 Elements[2];
static XLOPER12 Inner;
static XLMREF12 Rects;
static XCHAR LongText[kLongText + 1];
static XCHAR Okay[] = {2, 'o', 'k'};

static void Num(XLOPER12 *x, double v) {
  memset(x, 0, sizeof *x);
  x->xltype = xltypeNum;
  x->val.num = v;
}

static void Multi(int32_t rows, int32_t columns, XLOPER12 *elements) {
  Result.xltype = xltypeMulti;
  Result.val.array.rows = rows;
  Result.val.array.columns = columns;
  Result.val.array.lparray = elements;
}

/* The malformed records; every other number gives a plain 1. */
XLEXPORT LPXLOPER12 XLSTDCALL GARBAGE(int32_t which) {
  memset(&Result, 0, sizeof Result);
  Num(&Elements[0], 1);
  Num(&Elements[1], 2);
  switch (which) {
    case 1: /* no type at all */
      break;
    case 2: /* every type bit */
      Result.xltype = 0x7FFF;
      break;
    case 3:
      Result.xltype = xltypeStr;
      Result.val.str = NULL;
      break;
    case 4:
      Multi(1, 2, NULL);
      break;
    case 5: /* counts far past any sheet, over a two-element array */
      Multi(kHugeCount, kHugeCount, Elements);
      break;
    case 6: /* a whole sheet's worth of elements, over a two-element array */
      Multi(1048576, 16384, Elements);
      break;
    case 7:
      Multi(-1, 2, Elements);
      break;
    case 8:
      Result.xltype = xltypeErr;
      Result.val.err = 99;
      break;
    case 9:
      Result.xltype = xltypeRef;
      Result.val.mref.lpmref = NULL;
      break;
    case 10:
      Rects.count = 0;
      Result.xltype = xltypeRef;
      Result.val.mref.lpmref = &Rects;
      break;
    case 11: /* a rectangle upside down */
      Result.xltype = xltypeSRef;
      Result.val.sref.count = 1;
      Result.val.sref.ref.rwFirst = 5;
      Result.val.sref.ref.rwLast = 2;
      break;
    case 12: /* longer than a cell holds */
      LongText[0] = (XCHAR)kLongText;
      for (int i = 1; i <= kLongText; i++) LongText[i] = 'z';
      Result.xltype = xltypeStr;
      Result.val.str = LongText;
      break;
    case 13: /* an array inside an array */
      Multi(1, 1, &Inner);
      Inner.xltype = xltypeMulti;
      Inner.val.array.rows = Inner.val.array.columns = 1;
      Inner.val.array.lparray = Elements;
      break;
    case 14: /* an element of no type */
      Elements[1].xltype = 0x4000;
      Multi(1, 2, Elements);
      break;
    case 15: /* both memory bits */
      Result.xltype = xltypeStr | xlbitXLFree | xlbitDLLFree;
      Result.val.str = Okay;
      break;
    default:
      Num(&Result, 1);
  }
  return &Result;
}

XLEXPORT XCHAR *XLSTDCALL GARBAGE_NULLTEXT(void) { return NULL; }

/* A store to an unmapped page (not null, which the sanitizers would catch
** before the processor does). */
XLEXPORT double XLSTDCALL GARBAGE_SEGV(void) {
  volatile uintptr_t nowhere = 64;
  *(volatile int *)nowhere = 1;
  return 1;
}

/* What a failed assert does. */
XLEXPORT double XLSTDCALL GARBAGE_ABORT(void) {
  abort();
  return 1;
}

static const char *const Functions[][4] = {
    /* procedure, type text, function text, argument text */
    {"GARBAGE", "QJ", "Garbage", "which"},
    {"GARBAGE_NULLTEXT", "C%", "NullText", ""},
    {"GARBAGE_SEGV", "B", "CrashSegv", ""},
    {"GARBAGE_ABORT", "B", "CrashAbort", ""},
};

static XLOPER12 Text(XCHAR *buffer, const char *s) {
  size_t n = strlen(s);
  XLOPER12 x;
  buffer[0] = (XCHAR)n;
  for (size_t i = 0; i < n; i++) buffer[i + 1] = (XCHAR)s[i];
  memset(&x, 0, sizeof x);
  x.xltype = xltypeStr;
  x.val.str = buffer;
  return x;
}

XLEXPORT int XLSTDCALL xlAutoOpen(void) {
  static XCHAR buffers[4][64];
  XLOPER12 module, texts[5];
  LPXLOPER12 args[5];
  FindHost();
  if (Host12 == NULL) return 0;
  Host12(xlGetName, 0, NULL, &module);
  for (size_t i = 0; i < sizeof Functions / sizeof Functions[0]; i++) {
    texts[0] = module;
    for (int k = 0; k < 4; k++) texts[k + 1] = Text(buffers[k], Functions[i][k]);
    for (int k = 0; k < 5; k++) args[k] = &texts[k];
    Host12(xlfRegister, 5, args, NULL);
  }
  args[0] = &module;
  Host12(xlFree, 1, args, NULL);
  return 1;
}
