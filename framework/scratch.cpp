/*
** Scratch memory and the temporary-value constructors. Requests are served
** from one static block by a moving offset; a request that does not fit
** behind the offset is served from the block's start again, so temporaries
** are recycled without ever being freed.
*/
#include "framework/scratch.h"

#include <assert.h>
#include <string.h>

#include "gateway/gateway.h"
#include "gateway/requests.h"
#include "platform/console.h"
#include "platform/windows_api.h"

/* Where a copied string sits in its request: the count directly behind the
** record, the characters directly behind the count, no terminator. */
static const int32_t kStrCountAt = sizeof(XLOPER);
static const int32_t kStrCharsAt = sizeof(XLOPER) + 1;
static const int32_t kWStrCountAt = sizeof(XLOPER12);
static const int32_t kWStrCharsAt = sizeof(XLOPER12) + sizeof(XCHAR);
static const int32_t kWStrUnitBytes = sizeof(XCHAR);

/* Longest texts whose request still fits in the block. */
static const int32_t kMaxStrLength = kScratchBlockSize - kStrCharsAt;
static const int32_t kMaxWStrLength = (kScratchBlockSize - kWStrCharsAt) / kWStrUnitBytes;

/* Bounds of the convenience forms of the active reference. */
static const uint8_t kLastColumn = 0xFF;
static const uint16_t kLastRow = 0xFFFF;
static const int32_t kLastColumn12 = 0x3FFF;
static const int32_t kLastRow12 = 0xFFFFF;

/* The console echo of a counted string: at most the count byte and 255
** characters, then a carriage return and a line feed. */
enum { kMaxEchoBytes = 1 + 255, kLineEndBytes = 2 };

static_assert(kWStrCharsAt <= kScratchBlockSize, "an empty string fits in the block");

alignas(8) unsigned char ScratchBlock[kScratchBlockSize];
int32_t ScratchOffset = 0;

/* Serves in place when the request fits behind the offset, else from the
** block's start. The fit test also holds for an offset that someone set
** outside the block: such an offset wraps instead of reaching outside. */
void *ScratchAlloc(int32_t size) {
  if (size < 0 || size > kScratchBlockSize) return NULL;
  if (ScratchOffset >= 0 && ScratchOffset <= kScratchBlockSize - size) {
    unsigned char *at = ScratchBlock + ScratchOffset;
    ScratchOffset += size;
    if (ScratchOffset % 2 != 0) ScratchOffset++;
    return at;
  }
  ScratchOffset = size;
  return ScratchBlock;
}

void ScratchReset(void) { ScratchOffset = 0; }

void FrameworkStart(void) { ScratchReset(); }

void FrameworkStop(void) { ScratchReset(); }

/* A record of either form from the block. Requests of a record's size are
** never refused, so these never return null. */
static LPXLOPER TakeRecord(void) {
  LPXLOPER record = (LPXLOPER)ScratchAlloc(sizeof(XLOPER));
  assert(record != NULL);
  return record;
}

static LPXLOPER12 TakeRecord12(void) {
  LPXLOPER12 record = (LPXLOPER12)ScratchAlloc(sizeof(XLOPER12));
  assert(record != NULL);
  return record;
}

LPXLOPER NewTempNum(double number) {
  LPXLOPER record = TakeRecord();
  record->xltype = xltypeNum;
  record->val.num = number;
  return record;
}

LPXLOPER12 NewTempNum12(double number) {
  LPXLOPER12 record = TakeRecord12();
  record->xltype = xltypeNum;
  record->val.num = number;
  return record;
}

/* The length of a narrow text, counted no further than `limit` + 1 bytes:
** any result above `limit` means "too long". 0 for a null text. */
static size_t BoundedLength(const char *text, size_t limit) {
  size_t n = 0;
  if (text == NULL) return 0;
  while (n <= limit && text[n] != 0) n++;
  return n;
}

/* Text: zero-terminated, or null for the empty text. Result: the record with
** the counted copy behind it (count byte = length modulo 256), or null when
** the copy does not fit in the block (length above kMaxStrLength). */
LPXLOPER NewTempStr(const char *text) {
  size_t n = BoundedLength(text, (size_t)kMaxStrLength);
  if (n > (size_t)kMaxStrLength) return NULL;
  unsigned char *at = (unsigned char *)ScratchAlloc((int32_t)(kStrCharsAt + n));
  if (at == NULL) return NULL;
  LPXLOPER record = (LPXLOPER)at;
  at[kStrCountAt] = (unsigned char)n; /* the low eight bits */
  if (n > 0) memcpy(at + kStrCharsAt, text, n);
  record->xltype = xltypeStr;
  record->val.str = at + kStrCountAt;
  return record;
}

/* Copies the counted string's count byte and characters, stopping early at a
** zero byte, so that nothing beyond the string is read. A null pointer echoes
** as the empty string. */
static void EchoCountedText(const unsigned char *countedText) {
  char line[kMaxEchoBytes + kLineEndBytes];
  size_t n = 0;
  if (countedText != NULL) {
    size_t limit = 1 + (size_t)countedText[0];
    while (n < limit && countedText[n] != 0) {
      line[n] = (char)countedText[n];
      n++;
    }
  }
  line[n++] = '\r';
  line[n++] = '\n';
  ConsoleWrite(line, n);
}

/* The record points at the caller's string, which it does not own. */
LPXLOPER NewTempStrNoCopy(const unsigned char *countedText) {
  LPXLOPER record = TakeRecord();
  record->xltype = xltypeStr;
  record->val.str = (unsigned char *)countedText;
  EchoCountedText(countedText);
  return record;
}

/* Text: zero-terminated, or null for the empty text; counted as lstrlenW
** counts. Result: the record with the counted copy behind it, or null when
** the copy does not fit in the block (length above kMaxWStrLength). */
LPXLOPER12 NewTempWStr12(const XCHAR *text) {
  int n = text == NULL ? 0 : WideTextLength(text);
  if (n < 0 || n > kMaxWStrLength) return NULL;
  unsigned char *at = (unsigned char *)ScratchAlloc(kWStrCharsAt + n * kWStrUnitBytes);
  if (at == NULL) return NULL;
  LPXLOPER12 record = (LPXLOPER12)at;
  XCHAR count = (XCHAR)n;
  memcpy(at + kWStrCountAt, &count, sizeof count);
  if (n > 0) memcpy(at + kWStrCharsAt, text, (size_t)n * sizeof(XCHAR));
  record->xltype = xltypeStr;
  record->val.str = (XCHAR *)(at + kWStrCountAt);
  return record;
}

/* `value` must point at the caller's integer; it is only read. */
LPXLOPER NewTempBool(const int32_t *value) {
  assert(value != NULL);
  LPXLOPER record = TakeRecord();
  record->xltype = xltypeBool;
  record->val.xbool = *value != 0 ? 1 : 0;
  return record;
}

LPXLOPER12 NewTempBool12(int32_t value) {
  LPXLOPER12 record = TakeRecord12();
  record->xltype = xltypeBool;
  record->val.xbool = value != 0 ? 1 : 0;
  return record;
}

LPXLOPER NewTempInt(int16_t value) {
  LPXLOPER record = TakeRecord();
  record->xltype = xltypeInt;
  record->val.w = value;
  return record;
}

LPXLOPER12 NewTempInt12(int32_t value) {
  LPXLOPER12 record = TakeRecord12();
  record->xltype = xltypeInt;
  record->val.w = value;
  return record;
}

LPXLOPER NewTempErr(uint16_t code) {
  LPXLOPER record = TakeRecord();
  record->xltype = xltypeErr;
  record->val.err = code;
  return record;
}

LPXLOPER12 NewTempErr12(int32_t code) {
  LPXLOPER12 record = TakeRecord12();
  record->xltype = xltypeErr;
  record->val.err = code;
  return record;
}

LPXLOPER NewTempMissing(void) {
  LPXLOPER record = TakeRecord();
  record->xltype = xltypeMissing;
  return record;
}

LPXLOPER12 NewTempMissing12(void) {
  LPXLOPER12 record = TakeRecord12();
  record->xltype = xltypeMissing;
  return record;
}

/* Takes the record, then its rectangle record, and lets Excel write the
** active sheet's id into the record. On refusal both requests stay used and
** the record keeps what Excel wrote. Bounds are not validated. */
LPXLOPER NewTempActiveRef(uint16_t firstRow, uint16_t lastRow, uint8_t firstColumn,
                          uint8_t lastColumn) {
  LPXLOPER record = TakeRecord();
  LPXLMREF rect = (LPXLMREF)ScratchAlloc(sizeof(XLMREF));
  assert(rect != NULL);
  if (Excel4(RequestSheetId, record, 0) != xlretSuccess) return NULL;
  record->xltype = xltypeRef;
  record->val.mref.lpmref = rect;
  rect->count = 1;
  rect->reftbl[0].rwFirst = firstRow;
  rect->reftbl[0].rwLast = lastRow;
  rect->reftbl[0].colFirst = firstColumn;
  rect->reftbl[0].colLast = lastColumn;
  return record;
}

/* As NewTempActiveRef through CallExcel12; null too when the gateway has no
** Excel12 callback. */
LPXLOPER12 NewTempActiveRef12(int32_t firstRow, int32_t lastRow, int32_t firstColumn,
                              int32_t lastColumn) {
  LPXLOPER12 record = TakeRecord12();
  LPXLMREF12 rect = (LPXLMREF12)ScratchAlloc(sizeof(XLMREF12));
  assert(rect != NULL);
  if (CallExcel12(RequestSheetId, record, 0) != xlretSuccess) return NULL;
  record->xltype = xltypeRef;
  record->val.mref.lpmref = rect;
  rect->count = 1;
  rect->reftbl[0].rwFirst = firstRow;
  rect->reftbl[0].rwLast = lastRow;
  rect->reftbl[0].colFirst = firstColumn;
  rect->reftbl[0].colLast = lastColumn;
  return record;
}

LPXLOPER NewTempActiveCell(uint16_t row, uint8_t column) {
  return NewTempActiveRef(row, row, column, column);
}

LPXLOPER12 NewTempActiveCell12(int32_t row, int32_t column) {
  return NewTempActiveRef12(row, row, column, column);
}

LPXLOPER NewTempActiveRow(uint16_t row) { return NewTempActiveRef(row, row, 0, kLastColumn); }

LPXLOPER12 NewTempActiveRow12(int32_t row) {
  return NewTempActiveRef12(row, row, 0, kLastColumn12);
}

LPXLOPER NewTempActiveColumn(uint8_t column) {
  return NewTempActiveRef(0, kLastRow, column, column);
}

LPXLOPER12 NewTempActiveColumn12(int32_t column) {
  return NewTempActiveRef12(0, kLastRow12, column, column);
}
