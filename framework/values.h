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

/* Frees the heap parts of a value by its whole type code: the string of
** xltypeStr, the rectangle record of xltypeRef, the big-data block of
** xltypeBigData, and for xltypeMulti each of its rows x columns elements in
** turn (by these same rules) and then the element block. Any other code,
** flag bits included (a DLLFree string is left alone), a null value and null
** pointers are ignored. The record itself is left unchanged: release it once
** only. Meant for parts taken with malloc by this framework; what Excel
** filled goes back to Excel with xlFree. */
void ReleaseValue(LPXLOPER value);
void ReleaseValue12(LPXLOPER12 value);

/* Rectangle conversions: -1 and the target written when the source is in
** order (last row not before first row, last column not before first
** column) and, for Ref12ToRef, fits the XLOPER form (first bounds not
** negative, last row below 65536, last column below 256); else 0 with the
** target untouched. A null source or target gives 0. */
int32_t RefToRef12(const XLREF *source, XLREF12 *target);
int32_t Ref12ToRef(const XLREF12 *source, XLREF *target);

/* A heap byte-counted copy of `text`: a block of c + 2 bytes holding the
** count byte c, the first c bytes of the text and a zero byte, where c is
** the text's length cut to 255 without notice. Null for an empty or null
** text, or when memory is short. The caller frees the result with free. */
unsigned char *ToCountedStr(const char *text);

/* A heap zero-terminated copy of the counted string of `value`, which the
** caller has checked to be a string: the count bytes behind the count byte
** (inner zero bytes copied too) and a zero byte, in a block of count + 2
** bytes. SharedEmptyStr for count 0, a null value or a null string pointer;
** null when memory is short. The caller frees the result with free unless
** it is SharedEmptyStr. */
char *FromCountedStr(const XLOPER *value);

/* A heap counted wide copy of `text`: a block of 2n + 4 bytes (n = the
** length) holding the count unit (the low 16 bits of n), the n units and a
** zero unit. The length is not capped; callers pass at most 32767 units.
** Null for an empty or null text, or when memory is short. The caller frees
** the result with free. */
XCHAR *ToCountedWStr(const XCHAR *text);

/* A heap zero-terminated copy of the counted wide string of `value`, in a
** block of 2c + 4 bytes (c = the count): the units behind the count up to
** the first zero unit, the rest of the block zero. SharedEmptyWStr for count
** 0, a null value or a null string pointer; null when memory is short. The
** caller frees the result with free unless it is SharedEmptyWStr. */
XCHAR *FromCountedWStr(const XLOPER12 *value);

/* Writes the count byte (the low eight bits of the length n), the n bytes of
** the text and a zero byte into `buffer`. No capacity is taken: as for
** strcpy, the caller's buffer must hold n + 2 bytes. A null text writes two
** zero bytes. Returns `buffer`; a null buffer is not written and gives
** null. */
char *CopyToCountedStr(const char *text, char *buffer);

/* Writes the count unit (the length n modulo 256), the n units of the text
** and a zero unit into `buffer`; a length that is a multiple of 256 (0 and a
** null text included) writes a single zero unit and no text. No capacity is
** taken: as for strcpy, the caller's buffer must hold n + 2 units. The count
** holds the length only for texts shorter than 256 units. Returns `buffer`;
** a null buffer is not written and gives null. */
XCHAR *CopyToCountedWStr(const XCHAR *text, XCHAR *buffer);

/* The process-wide 61440-byte block, taken with GlobalAlloc on first use;
** null when that fails (the next call tries again). The argument is unused.
** The block is never freed. */
void *GetLargeBuffer(int32_t unused);

#endif
