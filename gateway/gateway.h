/*
** The gateway to Excel's callbacks: the XLOPER12 form through the Excel12
** callback that the host exports as "MdCallBack12" or hands over through
** SetExcel12EntryPt. The XLOPER form is Excel4 itself (xlapi/xlcall.h).
*/
#ifndef QUIBLON_GATEWAY_GATEWAY_H
#define QUIBLON_GATEWAY_GATEWAY_H

#include "xlapi/xlcall.h"

/* Most arguments one CallExcel12 request can carry. */
enum { kMaxExcelArguments = 255 };

/* The host's Excel12 callback: null at load, set at most once, never
** replaced or cleared. */
extern EXCEL12PROC Excel12EntryPoint;

/* Looks up "MdCallBack12" in the host's main module while the entry point is
** unset. A failed lookup is not remembered, so the next call tries again. */
void ResolveExcel12EntryPoint(void);

/* Hands over the host's Excel12 callback. Ignored when a callback is known
** already (found by the lookup or handed over before) or when null. */
XLEXPORT void XLSTDCALL SetExcel12EntryPt(EXCEL12PROC callback);

/* Sends request `xlfn` with `count` XLOPER12 pointers, given one by one, to
** the host. Returns xlretFailed (32) when no callback is known, xlretInvCount
** (4) for a count outside 0..255 without calling the host, otherwise the
** host's code. `result` may be null; the host fills it and the caller owns
** what the host put there (release with xlFree). */
int CallExcel12(int xlfn, LPXLOPER12 result, int count, ...);

/* As CallExcel12 with the arguments already in an array. The count is passed
** to the host unchecked. Returns xlretFailed when no callback is known. */
int CallExcel12Array(int xlfn, LPXLOPER12 result, int count, LPXLOPER12 *args);

#endif
