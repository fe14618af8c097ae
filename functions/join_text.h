/*
** The growable 8-bit text on which FldsToString joins cell texts, with the
** narrowing of UTF-16 cell texts to bytes and the widening of the joined
** bytes back to a counted wide string.
*/
#ifndef QUIBLON_FUNCTIONS_JOIN_TEXT_H
#define QUIBLON_FUNCTIONS_JOIN_TEXT_H

#include <stdint.h>

#include "xlapi/xlcall.h"

/* Bytes on the heap (no terminator), their count and the room taken. The
** room doubles when it runs out, so appending n bytes in all costs O(n).
** Start from all zero; release with JoinRelease. */
typedef struct JoinText {
  char *bytes;
  int32_t length;
  int32_t capacity;
} JoinText;

/* Appends `count` bytes. Returns -1, or 0 when memory is short (the text is
** unchanged). */
int32_t JoinAppend(JoinText *text, const char *bytes, int32_t count);

/* Appends the narrowed form of `units`, cut at its first zero unit: when no
** unit is above U+00FF each unit becomes the byte of its value; otherwise
** units below U+0080 become their byte, a high surrogate together with the
** unit after it becomes one "?", and every other unit becomes "?". Returns
** -1, or 0 when memory is short (the text is unchanged). */
int32_t JoinAppendNarrowed(JoinText *text, const XCHAR *units, int32_t count);

/* Frees the bytes and leaves the text empty. */
void JoinRelease(JoinText *text);

/* A heap counted wide string (count unit, the units, a zero unit) of the
** first min(length, maxUnits) bytes of `text`, each byte widened to the unit
** of its value. The caller frees the result with free. Null when memory is
** short. `maxUnits` is at most 32767. */
XCHAR *JoinWidenToCounted(const JoinText *text, int32_t maxUnits);

#endif
