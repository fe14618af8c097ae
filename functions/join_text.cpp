/*
** Growable byte text, narrowing and widening for FldsToString. The bytes
** come from realloc and belong to the JoinText until JoinRelease; a failed
** growth leaves the text as it was.
*/
#include "functions/join_text.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

enum {
  kFirstJoinCapacity = 256,
  kHighestNarrowUnit = 0x00FF,
  kFirstNonAsciiUnit = 0x0080,
  kHighSurrogateFirst = 0xD800,
  kHighSurrogateLast = 0xDBFF,
  kMaxCountedUnits = 32767
};

static const char kReplacementByte = '?';

/* Makes room for `extra` more bytes. Returns -1, or 0 when memory is short or
** the length would pass INT32_MAX; the text is unchanged then. */
static int32_t JoinReserve(JoinText *text, int32_t extra) {
  assert(extra >= 0 && text->length >= 0);
  if (extra > INT32_MAX - text->length) return 0;
  int32_t need = text->length + extra;
  if (need <= text->capacity) return -1;
  int32_t room = text->capacity < kFirstJoinCapacity ? kFirstJoinCapacity : text->capacity;
  while (room < need) room = room > INT32_MAX / 2 ? need : room * 2;
  char *grown = (char *)realloc(text->bytes, (size_t)room);
  if (grown == NULL) return 0;
  text->bytes = grown;
  text->capacity = room;
  return -1;
}

int32_t JoinAppend(JoinText *text, const char *bytes, int32_t count) {
  if (count == 0) return -1;
  if (!JoinReserve(text, count)) return 0;
  memcpy(text->bytes + text->length, bytes, (size_t)count);
  text->length += count;
  return -1;
}

/* The units before the first zero unit among the first `count`. */
static int32_t UnitsBeforeZero(const XCHAR *units, int32_t count) {
  int32_t n = 0;
  while (n < count && units[n] != 0) n++;
  return n;
}

/* Whether any of the `count` units lies above U+00FF, i.e. whether the
** text needs the lossy narrowing. */
static int HasWideUnit(const XCHAR *units, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    if (units[i] > kHighestNarrowUnit) return 1;
  return 0;
}

/* Whether `unit` opens a surrogate pair. */
static int IsHighSurrogate(XCHAR unit) {
  return unit >= kHighSurrogateFirst && unit <= kHighSurrogateLast;
}

/* Narrows `count` units (no zero among them) into `out`, which has room for
** `count` bytes: every unit gives at most one byte. Returns the bytes
** written, at least one for a non-empty text. */
static int32_t NarrowUnits(const XCHAR *units, int32_t count, char *out) {
  int32_t written = 0;
  if (!HasWideUnit(units, count)) {
    for (int32_t i = 0; i < count; i++) out[written++] = (char)(unsigned char)units[i];
    return written;
  }
  for (int32_t i = 0; i < count; i++) {
    if (units[i] < kFirstNonAsciiUnit) {
      out[written++] = (char)units[i];
    } else {
      if (IsHighSurrogate(units[i]) && i + 1 < count) i++;
      out[written++] = kReplacementByte;
    }
  }
  return written;
}

int32_t JoinAppendNarrowed(JoinText *text, const XCHAR *units, int32_t count) {
  int32_t n = UnitsBeforeZero(units, count);
  if (n == 0) return -1;
  if (!JoinReserve(text, n)) return 0;
  text->length += NarrowUnits(units, n, text->bytes + text->length);
  return -1;
}

void JoinRelease(JoinText *text) {
  free(text->bytes);
  memset(text, 0, sizeof *text);
}

XCHAR *JoinWidenToCounted(const JoinText *text, int32_t maxUnits) {
  assert(maxUnits >= 0 && maxUnits <= kMaxCountedUnits);
  int32_t n = text->length < maxUnits ? text->length : maxUnits;
  XCHAR *counted = (XCHAR *)malloc(((size_t)n + 2) * sizeof(XCHAR));
  if (counted == NULL) return NULL;
  counted[0] = (XCHAR)n;
  for (int32_t i = 0; i < n; i++) counted[i + 1] = (XCHAR)(unsigned char)text->bytes[i];
  counted[n + 1] = 0;
  return counted;
}
