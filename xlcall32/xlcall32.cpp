/*
** The host side of the XLCall32 library that a substitute Excel ships: Excel4,
** Excel4v and XLCallVer, forwarding each request to the "MdCallBack" export
** of the main program (xllhost, or a test's stand-in for Excel). Built as
** libXLCall32.so on Linux and as XLCall32.dll on Windows.
*/
#include <stdarg.h>
#include <string.h>

#include "xlapi/xlcall.h"

#if defined(_WIN32)
#include <windows.h>
#define XLCALL_EXPORT extern "C" __declspec(dllexport)
#else
#include <dlfcn.h>
#define XLCALL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

enum { kMaxArguments = 255 };

/* The host's XLOPER-form callback, once found; looked up again while null. */
static EXCEL4PROC HostCallback = NULL;

/* The host's "MdCallBack" export, or null when the main program has none;
** a failed lookup is not remembered, so a later call tries again. */
static EXCEL4PROC FindHostCallback(void) {
  if (HostCallback != NULL) return HostCallback;
#if defined(_WIN32)
  FARPROC proc = GetProcAddress(GetModuleHandleA(NULL), "MdCallBack");
#else
  void *proc = dlsym(RTLD_DEFAULT, "MdCallBack");
#endif
  static_assert(sizeof HostCallback == sizeof proc, "procedure pointers");
  memcpy(&HostCallback, &proc, sizeof HostCallback);
  return HostCallback;
}

/* Returns the host's code, xlretFailed without a host, xlretInvCount for a
** count outside 0..255 (the host is not called then). */
XLCALL_EXPORT int XLCDECL Excel4(int xlfn, LPXLOPER operRes, int count, ...) {
  EXCEL4PROC host = FindHostCallback();
  if (host == NULL) return xlretFailed;
  if (count < 0 || count > kMaxArguments) return xlretInvCount;
  LPXLOPER args[kMaxArguments];
  va_list list;
  va_start(list, count);
  /* Most requests pass at most three records: read one by one, not in a
  ** loop, their reads cost a few instructions each. */
  int i = 0;
  if (count > 0) args[i++] = va_arg(list, LPXLOPER);
  if (count > 1) args[i++] = va_arg(list, LPXLOPER);
  if (count > 2) args[i++] = va_arg(list, LPXLOPER);
  for (; i < count; i++) args[i] = va_arg(list, LPXLOPER);
  va_end(list);
  return host(xlfn, count, args, operRes);
}

/* As Excel4, with the arguments in the caller's array. */
XLCALL_EXPORT int XLSTDCALL Excel4v(int xlfn, LPXLOPER operRes, int count, LPXLOPER opers[]) {
  EXCEL4PROC host = FindHostCallback();
  if (host == NULL) return xlretFailed;
  if (count < 0 || count > kMaxArguments) return xlretInvCount;
  return host(xlfn, count, opers, operRes);
}

/* The C API version that this library implements. */
XLCALL_EXPORT int XLSTDCALL XLCallVer(void) { return xlCallVersion; }
