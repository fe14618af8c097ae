/*
** Release of heap values, the two rectangle conversions, the counted-string
** conversions in both widths and the large buffer. Heap blocks come from
** malloc and belong to the caller; the shared empty texts are static.
*/
#include "framework/values.h"

#include <stdlib.h>
#include <string.h>

#include "platform/windows_api.h"

/* The most a count byte can hold, and the modulus of CopyToCountedWStr's
** count unit. */
static const size_t kMaxCountByte = 255;
static const int kCountUnitModulus = 256;

/* Bounds that the XLOPER form's rectangle record can hold. */
static const int32_t kRefRowLimit = 0x10000;
// Both limits are exclusive, so row 65535 and column 255 still pass; they are the largest values
// the uint16_t and uint8_t fields can take.
static const int32_t kRefColumnLimit = 0x100;

// Callers recognise these two by address, as XL_MYFIRST does before its free, so they must never
// reach free or be written to.
char SharedEmptyStr[1] = {0};
XCHAR SharedEmptyWStr[1] = {0};
void *LargeBuffer = NULL;

/* The element count of an array of rows x columns; 0 or less means none.
** Taken in 64 bits so that no product overflows. */
static int64_t ElementCount(int64_t rows, int64_t columns) { return rows * columns; }

void ReleaseValue(LPXLOPER value) {
  if (value == NULL) return;
  switch (value->xltype) {
    case xltypeStr:
      free(value->val.str);
      break;
    case xltypeRef:
      free(value->val.mref.lpmref);
      break;
    case xltypeMulti:
      // free accepts null, so the other cases need no test; here the loop reads through the
      // pointer first.
      if (value->val.array.lparray != NULL) {
        int64_t count = ElementCount(value->val.array.rows, value->val.array.columns);
        // Elements live inside the block, so their own parts must go before it does. The recursion
        // also covers an array nested in an element. A count of 0 skips the loop, yet the block is
        // still freed.
        for (int64_t i = 0; i < count; i++) ReleaseValue(&value->val.array.lparray[i]);
        free(value->val.array.lparray);
      }
      break;
    case xltypeBigData:
      free(value->val.bigdata.h.lpbData);
      break;
    default:
      break;
  }
}

void ReleaseValue12(LPXLOPER12 value) {
  if (value == NULL) return;
  switch (value->xltype) {
    case xltypeStr:
      free(value->val.str);
      break;
    case xltypeRef:
      free(value->val.mref.lpmref);
      break;
    case xltypeMulti:
      if (value->val.array.lparray != NULL) {
        int64_t count = ElementCount(value->val.array.rows, value->val.array.columns);
        // Same order as in ReleaseValue: the elements' parts first, then the block that holds
        // them.
        for (int64_t i = 0; i < count; i++) ReleaseValue12(&value->val.array.lparray[i]);
        free(value->val.array.lparray);
      }
      break;
    case xltypeBigData:
      free(value->val.bigdata.h.lpbData);
      break;
    default:
      break;
  }
}

int32_t RefToRef12(const XLREF *source, XLREF12 *target) {
  if (source == NULL || target == NULL) return 0;
  // Equal bounds pass: a single cell has the same first and last row and column.
  if (source->rwLast < source->rwFirst || source->colLast < source->colFirst) return 0;
  // The narrow unsigned fields always fit in the 32-bit ones, so no range test is needed in this
  // direction.
  target->rwFirst = source->rwFirst;
  target->rwLast = source->rwLast;
  target->colFirst = source->colFirst;
  target->colLast = source->colLast;
  return -1;
}

int32_t Ref12ToRef(const XLREF12 *source, XLREF *target) {
  if (source == NULL || target == NULL) return 0;
  if (source->rwLast < source->rwFirst || source->colLast < source->colFirst) return 0;
  // Testing the first bounds is enough, because the order test above has put the last ones at or
  // after them.
  if (source->rwFirst < 0 || source->colFirst < 0) return 0;
  // Likewise only the last bounds need the upper test. Without it the casts below would wrap: row
  // 65536 would become row 0.
  if (source->rwLast >= kRefRowLimit || source->colLast >= kRefColumnLimit) return 0;
  target->rwFirst = (uint16_t)source->rwFirst;
  target->rwLast = (uint16_t)source->rwLast;
  target->colFirst = (uint8_t)source->colFirst;
  target->colLast = (uint8_t)source->colLast;
  return -1;
}

unsigned char *ToCountedStr(const char *text) {
  size_t n = text == NULL ? 0 : strlen(text);
  if (n == 0) return NULL;
  // A text of 300 bytes gives c = 255 and a block of 257 bytes.
  size_t c = n < kMaxCountByte ? n : kMaxCountByte;
  unsigned char *block = (unsigned char *)malloc(c + 2);
  if (block == NULL) return NULL;
  block[0] = (unsigned char)c;
  memcpy(block + 1, text, c);
  block[c + 1] = 0;
  return block;
}

char *FromCountedStr(const XLOPER *value) {
  if (value == NULL || value->val.str == NULL) return SharedEmptyStr;
  const unsigned char *counted = value->val.str;
  // The count is read as an unsigned byte, so 200 stays 200 and does not turn negative.
  size_t c = counted[0];
  if (c == 0) return SharedEmptyStr;
  char *text = (char *)malloc(c + 2);
  if (text == NULL) return NULL;
  memcpy(text, counted + 1, c);
  text[c] = 0;
  text[c + 1] = 0;
  return text;
}

XCHAR *ToCountedWStr(const XCHAR *text) {
  int n = WideTextLength(text);
  if (n <= 0) return NULL;
  size_t units = (size_t)n;
  XCHAR *block = (XCHAR *)malloc((units + 2) * sizeof(XCHAR));
  if (block == NULL) return NULL;
  block[0] = (XCHAR)(units & 0xFFFF);
  memcpy(block + 1, text, units * sizeof(XCHAR));
  block[units + 1] = 0;
  return block;
}

XCHAR *FromCountedWStr(const XLOPER12 *value) {
  if (value == NULL || value->val.str == NULL) return SharedEmptyWStr;
  const XCHAR *counted = value->val.str;
  size_t c = counted[0];
  if (c == 0) return SharedEmptyWStr;
  XCHAR *text = (XCHAR *)malloc((c + 2) * sizeof(XCHAR));
  if (text == NULL) return NULL;
  size_t i = 0;
  // An inner zero ends the copy here, unlike in FromCountedStr. With count 5 and units A, B, 0, C,
  // D, the loop stops at i = 2 and the next one writes five zeros, filling all seven units.
  for (; i < c && counted[i + 1] != 0; i++) text[i] = counted[i + 1];
  for (; i < c + 2; i++) text[i] = 0;
  return text;
}

char *CopyToCountedStr(const char *text, char *buffer) {
  if (buffer == NULL) return NULL;
  size_t n = text == NULL ? 0 : strlen(text);
  // The count wraps but the copy does not: 300 bytes store a count of 44, and the buffer must
  // still hold 302 bytes.
  buffer[0] = (char)(unsigned char)(n & 0xFF);
  if (n > 0) memcpy(buffer + 1, text, n);
  buffer[n + 1] = 0;
  return buffer;
}

XCHAR *CopyToCountedWStr(const XCHAR *text, XCHAR *buffer) {
  if (buffer == NULL) return NULL;
  int n = WideTextLength(text);
  // This early return leaves everything behind buffer[0] as it was, so readers must go by the
  // count.
  if (n <= 0 || n % kCountUnitModulus == 0) {
    buffer[0] = 0;
    return buffer;
  }
  size_t units = (size_t)n;
  // Although the unit has 16 bits, the count wraps at 256, unlike in ToCountedWStr: 300 units
  // store 44 here and 300 there.
  buffer[0] = (XCHAR)(units % kCountUnitModulus);
  memcpy(buffer + 1, text, units * sizeof(XCHAR));
  buffer[units + 1] = 0;
  return buffer;
}

void *GetLargeBuffer(int32_t unused) {
  (void)unused;
  // GMEM_FIXED makes the returned value a usable pointer without GlobalLock. The block is not
  // cleared, and later calls return the same one, so it still holds what the previous user wrote.
  if (LargeBuffer == NULL) LargeBuffer = GlobalAlloc(GMEM_FIXED, kLargeBufferSize);
  return LargeBuffer;
}
