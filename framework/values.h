/*
** Release of values built on the heap, conversions between the two rectangle
** records, conversions between zero-terminated and counted strings in both
** widths, and the large buffer from the Windows global heap.
*/
#ifndef QUIBLON_FRAMEWORK_VALUES_H
#define QUIBLON_FRAMEWORK_VALUES_H

#include <stdint.h>

#include "xlapi/xlcall.h"

/* Static empty texts returned in place of heap copies; never freed. */
extern char SharedEmptyStr[1];
extern XCHAR SharedEmptyWStr[1];

enum { kLargeBufferSize = 61440 };

/* The large buffer: null until the first successful GetLargeBuffer. */
extern void *LargeBuffer;

/* Frees the heap parts of a value (string, rectangle record, array with its
** elements, big data) by its whole type code; other codes and null pointers
** are ignored. The record itself is left unchanged: release it once only. */
void ReleaseValue(LPXLOPER value);
void ReleaseValue12(LPXLOPER12 value);

/* Rectangle conversions: -1 and the target written when the source is in
** order (and, for Ref12ToRef, in the XLOPER form's range), else 0 and the
** target untouched. */
int32_t RefToRef12(const XLREF *source, XLREF12 *target);
int32_t Ref12ToRef(const XLREF12 *source, XLREF *target);

/* A heap byte-counted copy of `text` (count byte, at most 255 bytes, then a
** zero byte), or null for an empty or null text or when memory is short.
** The caller frees the result with free. */
unsigned char *ToCountedStr(const char *text);

/* A heap zero-terminated copy of the counted string of `value` (a string
** XLOPER), or SharedEmptyStr for count 0, or null when memory is short. The
** caller frees the result with free unless it is SharedEmptyStr. */
char *FromCountedStr(const XLOPER *value);

/* A heap counted wide copy of `text` (count unit, the text, a zero unit), or
** null for an empty or null text or when memory is short. The caller frees
** the result with free. */
XCHAR *ToCountedWStr(const XCHAR *text);

/* A heap zero-terminated copy of the counted wide string of `value`, cut at
** its first zero unit, or SharedEmptyWStr for count 0, or null when memory
** is short. The caller frees the result with free unless it is
** SharedEmptyWStr. */
XCHAR *FromCountedWStr(const XLOPER12 *value);

/* Writes the count byte (length modulo 256), the text and a zero byte into
** `buffer`, which must hold length + 2 bytes. Returns `buffer`. */
char *CopyToCountedStr(const char *text, char *buffer);

/* Writes the count unit (length modulo 256), the text and a zero unit into
** `buffer`, which must hold length + 2 units; a length that is a multiple of
** 256 (0 included) writes a single zero unit. Returns `buffer`. */
XCHAR *CopyToCountedWStr(const XCHAR *text, XCHAR *buffer);

/* The process-wide 61440-byte block, taken with GlobalAlloc on first use;
** null when that fails (the next call tries again). The argument is unused.
** The block is never freed. */
void *GetLargeBuffer(int32_t unused);

#endif
