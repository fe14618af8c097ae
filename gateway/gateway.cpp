/*
** The Excel12 entry point and the two XLOPER12 call forms. The entry point is
** process-wide and moves one way only: unset at load, set for good by the
** lookup of "MdCallBack12" or by SetExcel12EntryPt.
*/
#include "gateway/gateway.h"

#include <stdarg.h>
#include <string.h>

#include "platform/windows_api.h"

EXCEL12PROC Excel12EntryPoint = NULL;

void ResolveExcel12EntryPoint(void) {
  if (Excel12EntryPoint != NULL) return;
  HMODULE host = GetModuleHandleA(NULL);
  if (host == NULL) return;
  FARPROC proc = GetProcAddress(host, "MdCallBack12");
  EXCEL12PROC callback;
  static_assert(sizeof callback == sizeof proc, "procedure pointers");
  memcpy(&callback, &proc, sizeof callback);
  Excel12EntryPoint = callback;
}

void XLSTDCALL SetExcel12EntryPt(EXCEL12PROC callback) {
  ResolveExcel12EntryPoint();
  if (Excel12EntryPoint == NULL) Excel12EntryPoint = callback;
}

int CallExcel12(int xlfn, LPXLOPER12 result, int count, ...) {
  ResolveExcel12EntryPoint();
  if (Excel12EntryPoint == NULL) return xlretFailed;
  if (count < 0 || count > kMaxExcelArguments) return xlretInvCount;

  LPXLOPER12 args[kMaxExcelArguments];
  va_list list;
  va_start(list, count);
  for (int i = 0; i < count; i++) args[i] = va_arg(list, LPXLOPER12);
  va_end(list);
  return Excel12EntryPoint(xlfn, count, args, result);
}

int CallExcel12Array(int xlfn, LPXLOPER12 result, int count, LPXLOPER12 *args) {
  ResolveExcel12EntryPoint();
  if (Excel12EntryPoint == NULL) return xlretFailed;
  return Excel12EntryPoint(xlfn, count, args, result);
}
