/*
** Results in the worksheet procedures' static records: a record of type
** exactly xltypeStr owns its heap text, and storing the next result frees
** that text first, so no result text outlives its successor.
*/
#ifndef QUIBLON_FUNCTIONS_RESULT_TEXT_H
#define QUIBLON_FUNCTIONS_RESULT_TEXT_H

#include "xlapi/xlcall.h"

/* The counted wide string of length 0, in static storage: the empty text
** result. Records may point at it; it is never freed. */
extern XCHAR EmptyCountedWStr[2];

/* Frees the heap text that `record` owns, if any, and zeroes the record. */
void ClearResult(LPXLOPER record);
void ClearResult12(LPXLOPER12 record);

/* Makes `record` the text `text`, a heap counted string made with malloc
** that the record takes over; the text the record owned before is freed.
** A null `text` (memory short) makes the record #VALUE!. */
void StoreResultText(LPXLOPER record, unsigned char *text);
void StoreResultText12(LPXLOPER12 record, XCHAR *text);

/* Makes `record` the number, or the error value `code`, freeing the text it
** owned before. */
void StoreResultNum(LPXLOPER record, double number);
void StoreResultError(LPXLOPER record, int code);
void StoreResultError12(LPXLOPER12 record, int code);

#endif
