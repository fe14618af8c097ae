/*
** The worksheet procedures MyFirstFunction, Sumrange, CircleArea, FASTLOOKUP
** and FldsToString, their static result records and the message-text
** failure exit that Sumrange, CircleArea and FldsToString share.
*/
#include "functions/Myfirstfunctions.h"

#include <assert.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "framework/references.h"
#include "framework/scratch.h"
#include "framework/values.h"
#include "functions/join_text.h"
#include "functions/result_text.h"
#include "gateway/gateway.h"
#include "gateway/requests.h"

XLOPER12 MyFirstResult;
XLOPER SumrangeResult;
XLOPER12 FldsToStringResult;
XLOPER FastLookupResult;
XLOPER CircleAreaResult;

enum {
  kMessageUnits = kMessageCharacters + 1, /* message and working buffers */
  kFieldBytes = 24,                       /* separator, quote, combined separator */
  kJoinedCharactersMax = 32766,           /* FldsToString result */
  kMatchExact = 0
};

static const double kPi = 3.141592653589793;

/* The 32-bit signed range, open at both ends by one: a double strictly
** inside it rounds to a value that can still pass INT32_MAX by one. */
static const double kBelowInt32 = -2147483649.0;
static const double kAboveInt32 = 2147483648.0;

/* Copies at most capacity - 1 bytes of `text`, up to its first zero, into
** `buffer` and terminates it. */
static void CopyNarrow(char *buffer, int32_t capacity, const char *text) {
  int32_t n = 0;
  while (n < capacity - 1 && text[n] != 0) buffer[n] = text[n], n++;
  buffer[n] = 0;
}

/* As CopyNarrow, for a wide text: at most capacity - 1 units. */
static void CopyWide(XCHAR *buffer, int32_t capacity, const XCHAR *text) {
  int32_t n = 0;
  while (n < capacity - 1 && text[n] != 0) buffer[n] = text[n], n++;
  buffer[n] = 0;
}

LPXLOPER ReturnMessageText(LPXLOPER record, const char *message) {
  char buffer[kMessageUnits];
  CopyNarrow(buffer, kMessageUnits, message);
  assert(buffer[0] != 0);
  StoreResultText(record, ToCountedStr(buffer));
  return record;
}

LPXLOPER12 ReturnMessageText(LPXLOPER12 record, const XCHAR *message) {
  XCHAR buffer[kMessageUnits];
  CopyWide(buffer, kMessageUnits, message);
  assert(buffer[0] != 0);
  StoreResultText12(record, ToCountedWStr(buffer));
  return record;
}

LPXLOPER12 XLSTDCALL XL_MYFIRST(LPXLOPER12 inString) {
  if (inString->xltype != xltypeStr) return NULL;
  XCHAR *copy = FromCountedWStr(inString);
  if (copy == NULL) {
    StoreResultError12(&MyFirstResult, xlerrValue);
    return &MyFirstResult;
  }
  XCHAR working[kMessageUnits];
  CopyWide(working, kMessageUnits, copy);
  if (copy != SharedEmptyWStr) free(copy);
  /* ToCountedWStr gives no string for an empty text: the static empty one
  ** keeps the record a valid text. */
  StoreResultText12(&MyFirstResult, working[0] == 0 ? EmptyCountedWStr : ToCountedWStr(working));
  return &MyFirstResult;
}

LPXLOPER XLSTDCALL XL_SUMRANGE(LPXLOPER range) {
  char message[kMessageUnits];
  CopyNarrow(message, kMessageUnits, "Need array as input");
  if (range->xltype != xltypeMulti) return ReturnMessageText(&SumrangeResult, message);

  const XLOPER *elements = range->val.array.lparray;
  size_t rows = elements == NULL ? 0 : range->val.array.rows;
  size_t columns = range->val.array.columns;
  double sum = 0.0;
  for (size_t row = 0; row < rows; row++)
    for (size_t column = 0; column < columns; column++) {
      const XLOPER *element = &elements[row * columns + column];
      if (element->xltype == xltypeNum) sum = element->val.num + sum;
    }
  StoreResultNum(&SumrangeResult, sum);
  return &SumrangeResult;
}

LPXLOPER XLSTDCALL XL_CIRCLEAREA(LPXLOPER radius) {
  char message[kMessageUnits];
  CopyNarrow(message, kMessageUnits, "Need a number");
  if (radius->xltype != xltypeNum) return ReturnMessageText(&CircleAreaResult, message);
  double r = radius->val.num;
  StoreResultNum(&CircleAreaResult, (r * r) * kPi);
  return &CircleAreaResult;
}

/* `x` rounded to the nearest integer, exact halves to the even neighbour;
** INT32_MIN when the rounded value (or NaN) lies outside the 32-bit signed
** range. The range is checked before converting. */
static int32_t RoundHalfEvenToInt32(double x) {
  if (!(x > kBelowInt32 && x < kAboveInt32)) return INT32_MIN;
  double below = floor(x);
  double fraction = x - below;
  double rounded = below;
  if (fraction > 0.5 || (fraction == 0.5 && fmod(below, 2.0) != 0.0)) rounded = below + 1.0;
  if (rounded < (double)INT32_MIN || rounded > (double)INT32_MAX) return INT32_MIN;
  return (int32_t)rounded;
}

/* The search column of FASTLOOKUP: 1 unless the argument is exactly a
** number. */
static int32_t SearchColumnNumber(const XLOPER *searchColumn) {
  if (searchColumn->xltype != xltypeNum) return 1;
  return RoundHalfEvenToInt32(searchColumn->val.num);
}

/* Whether a type code, compared whole, is a value that Excel may read. */
static int IsValue(uint16_t type) {
  switch (type) {
    case xltypeNum:
    case xltypeStr:
    case xltypeBool:
    case xltypeRef:
    case xltypeErr:
    case xltypeMulti:
    case xltypeMissing:
    case xltypeNil:
    case xltypeSRef:
    case xltypeInt:
      return 1;
    default:
      return 0;
  }
}

/* Whether a value of this type holds memory that Excel allocated. */
static int HoldsExcelMemory(uint16_t type) {
  return type == xltypeStr || type == xltypeRef || type == xltypeMulti;
}

/* Hands a record that Excel filled back to Excel with xlFree; a record that
** holds no value is never passed to Excel. */
static void FreeExcelValue(LPXLOPER value) {
  if (IsValue(value->xltype)) Excel4(RequestFree, NULL, 1, value);
}

/* Makes FastLookupResult #VALUE! (nothing in it is Excel's any longer) and
** returns its address. */
static LPXLOPER LookupError(void) {
  memset(&FastLookupResult, 0, sizeof FastLookupResult);
  FastLookupResult.xltype = xltypeErr;
  FastLookupResult.val.err = xlerrValue;
  return &FastLookupResult;
}

/* Makes the INDEX output the result. Memory that Excel allocated in it stays
** Excel's: xlbitXLFree tells Excel to free it once it has read the result. */
static void TakeIndexOutput(const XLOPER *indexOutput) {
  FastLookupResult = *indexOutput;
  if (HoldsExcelMemory(indexOutput->xltype)) FastLookupResult.xltype |= xlbitXLFree;
}

LPXLOPER XLSTDCALL XL_FASTLOOKUP(LPXLOPER lookupValue, LPXLOPER tableArray, LPXLOPER searchColumn,
                                 LPXLOPER returnColumn) {
  int32_t column = SearchColumnNumber(searchColumn);
  if (tableArray->xltype != xltypeRef && tableArray->xltype != xltypeSRef) return LookupError();

  XLOPER columnRef, matchOutput, indexOutput;
  memset(&columnRef, 0, sizeof columnRef);
  memset(&matchOutput, 0, sizeof matchOutput);
  memset(&indexOutput, 0, sizeof indexOutput);
  /* The column's rectangle record lies in scratch memory; the one request
  ** below cannot wrap over it before MATCH has returned. */
  RefColumn(tableArray, &columnRef, &column);
  LPXLOPER matchType = NewTempInt(kMatchExact);
  assert(matchType != NULL);

  int rc = Excel4(RequestMatch, &matchOutput, 3, lookupValue, &columnRef, matchType);
  if (rc == xlretSuccess && IsValue(matchOutput.xltype)) {
    rc = Excel4(RequestIndex, &indexOutput, 3, tableArray, &matchOutput, returnColumn);
    if (rc == xlretSuccess && IsValue(indexOutput.xltype)) {
      TakeIndexOutput(&indexOutput);
    } else {
      FreeExcelValue(&indexOutput);
      LookupError();
    }
  } else {
    LookupError();
  }
  FreeExcelValue(&matchOutput);
  return &FastLookupResult;
}

/* Copies a byte-counted string into a field buffer of kFieldBytes + 1:
** at most kFieldBytes bytes, up to its first zero byte. */
static void CopyCountedField(char *field, const unsigned char *counted) {
  int32_t n = 0;
  if (counted != NULL)
    while (n < counted[0] && n < kFieldBytes && counted[1 + n] != 0)
      field[n] = (char)counted[1 + n], n++;
  field[n] = 0;
}

/* Replaces the separator by quote, separator, quote, cut to kFieldBytes. */
static void QuoteSeparator(char *separator, const char *quote) {
  char combined[kFieldBytes + 1];
  int32_t n = 0;
  const char *parts[3] = {quote, separator, quote};
  for (int part = 0; part < 3; part++)
    for (const char *c = parts[part]; *c != 0 && n < kFieldBytes; c++) combined[n++] = *c;
  combined[n] = 0;
  memcpy(separator, combined, (size_t)n + 1);
}

/* What one FldsToString call has gathered: the join text (leading quote,
** entries and separators so far) and the count of entries. */
typedef struct Gathering {
  JoinText join;
  int32_t entries;
  const char *separator;
} Gathering;

/* Adds the coerced text of one cell, if it narrows to a non-empty text,
** after a separator when it is not the first. Returns -1, or 0 when memory
** is short. */
static int32_t GatherText(Gathering *g, const XCHAR *counted) {
  if (counted == NULL || counted[0] == 0 || counted[1] == 0) return -1;
  if (g->entries > 0 && !JoinAppend(&g->join, g->separator, (int32_t)strlen(g->separator)))
    return 0;
  if (!JoinAppendNarrowed(&g->join, counted + 1, counted[0])) return 0;
  g->entries++;
  return -1;
}

/* Coerces the cell that `cell` refers to into text and gathers it. Returns
** -1, or 0 when memory is short. */
static int32_t GatherCell(Gathering *g, LPXLOPER12 cell) {
  XLOPER12 coerced;
  memset(&coerced, 0, sizeof coerced);
  LPXLOPER12 target = NewTempInt12(xltypeStr);
  assert(target != NULL);
  if (CallExcel12(RequestCoerce, &coerced, 2, cell, target) != xlretSuccess) return -1;
  int32_t ok = coerced.xltype == xltypeStr ? GatherText(g, coerced.val.str) : -1;
  CallExcel12(RequestFree, NULL, 1, &coerced);
  return ok;
}

/* Visits the cells of the bounds row by row through one heap reference whose
** rectangle moves from cell to cell. Stops once the join text is longer than
** the result can hold: later cells cannot change the result. Returns -1, or
** 0 when memory is short. */
static int32_t GatherCells(Gathering *g, int32_t sheet, int32_t firstRow, int32_t lastRow,
                           int32_t firstColumn, int32_t lastColumn) {
  /* Bounds out of order name no cells; without this test the row loop would
  ** still run through every row of an empty column span. */
  if (lastRow < firstRow || lastColumn < firstColumn) return -1;
  XLOPER12 cell;
  int32_t valid = 0;
  memset(&cell, 0, sizeof cell);
  BuildRef12(&cell, &sheet, &firstRow, &firstRow, &firstColumn, &firstColumn, &valid);
  if (cell.xltype != xltypeRef) return 0;
  XLREF12 *rect = &cell.val.mref.lpmref->reftbl[0];
  int32_t ok = -1;
  int full = 0;
  for (int64_t row = firstRow; ok && !full && row <= lastRow; row++)
    for (int64_t column = firstColumn; ok && !full && column <= lastColumn; column++) {
      rect->rwFirst = rect->rwLast = (int32_t)row;
      rect->colFirst = rect->colLast = (int32_t)column;
      ok = GatherCell(g, &cell);
      full = g->join.length > kJoinedCharactersMax;
    }
  ReleaseValue12(&cell);
  return ok;
}

/* Ends a FldsToString call with a message text, the gathered text released. */
static LPXLOPER12 JoinMessage(Gathering *g, const XCHAR *text) {
  XCHAR message[kMessageUnits];
  JoinRelease(&g->join);
  CopyWide(message, kMessageUnits, text);
  return ReturnMessageText(&FldsToStringResult, message);
}

/* Ends a FldsToString call that ran short of memory: the gathered text
** released, the result #VALUE!. */
static LPXLOPER12 JoinOutOfMemory(Gathering *g) {
  JoinRelease(&g->join);
  StoreResultError12(&FldsToStringResult, xlerrValue);
  return &FldsToStringResult;
}

LPXLOPER12 XLSTDCALL XL_FLDSTOSTRING_UNICODE(LPXLOPER12 range, LPXLOPER separatorArg,
                                             LPXLOPER quotesArg) {
  char separator[kFieldBytes + 1] = ",";
  char quote[kFieldBytes + 1] = "";
  int quotesGiven = 0;
  Gathering g;
  memset(&g, 0, sizeof g);
  g.separator = separator;

  if (range->xltype != xltypeRef && range->xltype != xltypeSRef)
    return JoinMessage(&g, u"No range provided");
  if (range->xltype == xltypeRef &&
      (range->val.mref.lpmref == NULL || range->val.mref.lpmref->count == 0))
    return JoinMessage(&g, u"No range provided");
  int32_t firstRow = 0, lastRow = 0, firstColumn = 0, lastColumn = 0;
  int32_t sheet = RefBounds12(range, &firstRow, &lastRow, &firstColumn, &lastColumn);
  /* A single-sheet reference that Excel will not resolve names no cells. */
  if (sheet == 0) return JoinMessage(&g, u"No range provided");

  if (separatorArg->xltype == xltypeStr) CopyCountedField(separator, separatorArg->val.str);
  if (quotesArg->xltype == xltypeStr) {
    CopyCountedField(quote, quotesArg->val.str);
    quotesGiven = 1;
  }
  if (quotesGiven) QuoteSeparator(separator, quote);

  int32_t quoteLength = (int32_t)strlen(quote);
  if (!JoinAppend(&g.join, quote, quoteLength)) return JoinOutOfMemory(&g);
  if (!GatherCells(&g, sheet, firstRow, lastRow, firstColumn, lastColumn))
    return JoinOutOfMemory(&g);
  if (g.entries == 0) return JoinMessage(&g, u"Nothing to join!");
  if (!JoinAppend(&g.join, quote, quoteLength)) return JoinOutOfMemory(&g);

  XCHAR *text = JoinWidenToCounted(&g.join, kJoinedCharactersMax);
  JoinRelease(&g.join);
  StoreResultText12(&FldsToStringResult, text);
  return &FldsToStringResult;
}

void ReleaseResultRecords(void) {
  ClearResult12(&MyFirstResult);
  ClearResult(&SumrangeResult);
  ClearResult12(&FldsToStringResult);
  ClearResult(&CircleAreaResult);
  /* What INDEX gave belongs to Excel, which frees it after reading. */
  memset(&FastLookupResult, 0, sizeof FastLookupResult);
}
