/*
** Reference helpers in both record forms: resolving a value to the sheet id
** and first rectangle of a reference (asking Excel to coerce a single-sheet
** reference), reading bounds, building heap references and narrowing a
** reference to one column.
*/
#include "framework/references.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "framework/scratch.h"
#include "gateway/gateway.h"
#include "gateway/requests.h"

enum { kTruthYes = -1, kTruthNo = 0 };

/* The low eight bits of a column in the XLOPER form. */
enum { kColumnMask = 0xFF };

/* A reference resolved to what the operations read: the sheet id and the
** first rectangle, bounds widened to 32 bits. */
typedef struct ResolvedRef {
  int32_t sheetId;
  int32_t firstRow, lastRow, firstColumn, lastColumn;
} ResolvedRef;

/* Widens a rectangle of either form, with its sheet id, into `out`. */
static void TakeRect(ResolvedRef *out, uint32_t sheetId, const XLREF *rect) {
  out->sheetId = (int32_t)sheetId;
  out->firstRow = rect->rwFirst;
  out->lastRow = rect->rwLast;
  out->firstColumn = rect->colFirst;
  out->lastColumn = rect->colLast;
}

static void TakeRect12(ResolvedRef *out, uintptr_t sheetId, const XLREF12 *rect) {
  out->sheetId = (int32_t)(uint32_t)sheetId;
  out->firstRow = rect->rwFirst;
  out->lastRow = rect->rwLast;
  out->firstColumn = rect->colFirst;
  out->lastColumn = rect->colLast;
}

/* Fills `out` from an xltypeRef (its own sheet id and first rectangle) or an
** xltypeSRef (coerced by Excel into a zeroed local record, read, then handed
** back with xlFree). Returns -1, or 0 with `out` unchanged for any other type
** (compared whole), a reference without a rectangle record, or a refused
** coercion. */
static int ResolveRef(LPXLOPER value, ResolvedRef *out) {
  if (value == NULL) return kTruthNo;
  if (value->xltype == xltypeRef) {
    if (value->val.mref.lpmref == NULL) return kTruthNo;
    TakeRect(out, value->val.mref.idSheet, &value->val.mref.lpmref->reftbl[0]);
    return kTruthYes;
  }
  if (value->xltype != xltypeSRef) return kTruthNo;

  XLOPER coerced;
  memset(&coerced, 0, sizeof coerced);
  if (Excel4(RequestCoerce, &coerced, 2, value, NewTempInt(xltypeRef)) != xlretSuccess)
    return kTruthNo;
  int found = coerced.xltype == xltypeRef && coerced.val.mref.lpmref != NULL;
  if (found) TakeRect(out, coerced.val.mref.idSheet, &coerced.val.mref.lpmref->reftbl[0]);
  Excel4(RequestFree, NULL, 1, &coerced);
  return found ? kTruthYes : kTruthNo;
}

/* ResolveRef in the XLOPER12 form, through CallExcel12: a gateway without an
** Excel12 callback refuses the coercion. */
static int ResolveRef12(LPXLOPER12 value, ResolvedRef *out) {
  if (value == NULL) return kTruthNo;
  if (value->xltype == xltypeRef) {
    if (value->val.mref.lpmref == NULL) return kTruthNo;
    TakeRect12(out, value->val.mref.idSheet, &value->val.mref.lpmref->reftbl[0]);
    return kTruthYes;
  }
  if (value->xltype != xltypeSRef) return kTruthNo;

  XLOPER12 coerced;
  memset(&coerced, 0, sizeof coerced);
  if (CallExcel12(RequestCoerce, &coerced, 2, value, NewTempInt12(xltypeRef)) != xlretSuccess)
    return kTruthNo;
  int found = coerced.xltype == xltypeRef && coerced.val.mref.lpmref != NULL;
  if (found) TakeRect12(out, coerced.val.mref.idSheet, &coerced.val.mref.lpmref->reftbl[0]);
  CallExcel12(RequestFree, NULL, 1, &coerced);
  return found ? kTruthYes : kTruthNo;
}

/* The last row as the readers report it: at most `cap`. */
static int32_t CapRow(int32_t row, int32_t cap) { return row > cap ? cap : row; }

int32_t RefFirstCell(LPXLOPER value, int32_t *firstRow, int32_t *firstColumn) {
  ResolvedRef ref;
  if (!ResolveRef(value, &ref)) return 0;
  *firstRow = ref.firstRow;
  *firstColumn = ref.firstColumn;
  return ref.sheetId;
}

int32_t RefFirstCell12(LPXLOPER12 value, int32_t *firstRow, int32_t *firstColumn) {
  ResolvedRef ref;
  if (!ResolveRef12(value, &ref)) return 0;
  *firstRow = ref.firstRow;
  *firstColumn = ref.firstColumn;
  return ref.sheetId;
}

int32_t RefBounds(LPXLOPER value, int32_t *firstRow, int32_t *lastRow, int32_t *firstColumn,
                  int32_t *lastColumn) {
  ResolvedRef ref;
  if (!ResolveRef(value, &ref)) return 0;
  *firstRow = ref.firstRow;
  *firstColumn = ref.firstColumn;
  *lastRow = CapRow(ref.lastRow, kRefLastRowCap);
  *lastColumn = ref.lastColumn;
  return ref.sheetId;
}

int32_t RefBounds12(LPXLOPER12 value, int32_t *firstRow, int32_t *lastRow, int32_t *firstColumn,
                    int32_t *lastColumn) {
  ResolvedRef ref;
  if (!ResolveRef12(value, &ref)) return 0;
  *firstRow = ref.firstRow;
  *firstColumn = ref.firstColumn;
  *lastRow = CapRow(ref.lastRow, kRefLastRowCap12);
  *lastColumn = ref.lastColumn;
  return ref.sheetId;
}

void RefBoundsEx(LPXLOPER value, int32_t *sheetId, int32_t *firstRow, int32_t *lastRow,
                 int32_t *firstColumn, int32_t *lastColumn, int32_t *ok) {
  ResolvedRef ref;
  *ok = kTruthNo;
  if (!ResolveRef(value, &ref)) return;
  *sheetId = ref.sheetId;
  *firstRow = ref.firstRow;
  *firstColumn = ref.firstColumn;
  *lastRow = CapRow(ref.lastRow, kRefLastRowCap);
  *lastColumn = ref.lastColumn;
  *ok = kTruthYes;
}

/* Every input is read before anything is written, so inputs that live in the
** target or in the flag give the same result as separate ones. */
void BuildRef(LPXLOPER target, const int32_t *sheetId, const uint16_t *firstRow,
              const uint16_t *lastRow, const uint8_t *firstColumn, const uint8_t *lastColumn,
              int32_t *valid) {
  XLREF bounds = {*firstRow, *lastRow, *firstColumn, *lastColumn};
  uint32_t sheet = (uint32_t)*sheetId;
  LPXLMREF rect = (LPXLMREF)malloc(sizeof(XLMREF));
  if (rect == NULL) {
    *valid = kTruthNo;
    return;
  }
  rect->count = 1;
  rect->reftbl[0] = bounds;
  target->xltype = xltypeRef;
  target->val.mref.idSheet = sheet;
  target->val.mref.lpmref = rect;
  *valid =
      bounds.rwLast > kRefLastRowCap || bounds.colLast > kBuildRefMaxColumn ? kTruthNo : kTruthYes;
}

void BuildRef12(LPXLOPER12 target, const int32_t *sheetId, const int32_t *firstRow,
                const int32_t *lastRow, const int32_t *firstColumn, const int32_t *lastColumn,
                int32_t *valid) {
  XLREF12 bounds = {*firstRow, *lastRow, *firstColumn, *lastColumn};
  uint32_t sheet = (uint32_t)*sheetId;
  LPXLMREF12 rect = (LPXLMREF12)malloc(sizeof(XLMREF12));
  if (rect == NULL) {
    *valid = kTruthNo;
    return;
  }
  rect->count = 1;
  rect->reftbl[0] = bounds;
  target->xltype = xltypeRef;
  target->val.mref.idSheet = sheet;
  target->val.mref.lpmref = rect;
  *valid = bounds.rwLast > kRefLastRowCap12 || bounds.colLast > kBuildRefMaxColumn12 ? kTruthNo
                                                                                     : kTruthYes;
}

void InitRef(LPXLOPER target, const int32_t *sheetId, const uint16_t *firstRow,
             const uint16_t *lastRow, const uint8_t *firstColumn, const uint8_t *lastColumn,
             int32_t *valid) {
  BuildRef(target, sheetId, firstRow, lastRow, firstColumn, lastColumn, valid);
}

void InitRef12(LPXLOPER12 target, const int32_t *sheetId, const int32_t *firstRow,
               const int32_t *lastRow, const int32_t *firstColumn, const int32_t *lastColumn,
               int32_t *valid) {
  BuildRef12(target, sheetId, firstRow, lastRow, firstColumn, lastColumn, valid);
}

/* The source is copied into the target first (the two may be one record)
** and the target is what gets coerced, so the source is never changed. The
** column is computed in unsigned arithmetic: column numbers of any size are
** defined. */
void RefColumn(LPXLOPER source, LPXLOPER target, const int32_t *column) {
  ResolvedRef ref = {0, 0, 0, 0, 0};
  int32_t n = *column;
  memmove(target, source, sizeof *target);
  if (ResolveRef(target, &ref)) ref.lastRow = CapRow(ref.lastRow, kRefLastRowCap);
  LPXLMREF rect = (LPXLMREF)ScratchAlloc(sizeof(XLMREF));
  assert(rect != NULL);
  uint8_t picked = (uint8_t)(((uint32_t)ref.firstColumn + (uint32_t)n - 1u) & kColumnMask);
  target->xltype = xltypeRef;
  target->val.mref.idSheet = (uint32_t)ref.sheetId;
  target->val.mref.lpmref = rect;
  rect->count = 1;
  rect->reftbl[0].rwFirst = (uint16_t)ref.firstRow;
  rect->reftbl[0].rwLast = (uint16_t)ref.lastRow;
  rect->reftbl[0].colFirst = picked;
  rect->reftbl[0].colLast = picked;
}

void RefColumn12(LPXLOPER12 source, LPXLOPER12 target, const int32_t *column) {
  ResolvedRef ref = {0, 0, 0, 0, 0};
  int32_t n = *column;
  memmove(target, source, sizeof *target);
  if (ResolveRef12(target, &ref)) ref.lastRow = CapRow(ref.lastRow, kRefLastRowCap12);
  LPXLMREF12 rect = (LPXLMREF12)ScratchAlloc(sizeof(XLMREF12));
  assert(rect != NULL);
  int32_t picked = (int32_t)((uint32_t)ref.firstColumn + (uint32_t)n - 1u);
  target->xltype = xltypeRef;
  target->val.mref.idSheet = (uint32_t)ref.sheetId;
  target->val.mref.lpmref = rect;
  rect->count = 1;
  rect->reftbl[0].rwFirst = ref.firstRow;
  rect->reftbl[0].rwLast = ref.lastRow;
  rect->reftbl[0].colFirst = picked;
  rect->reftbl[0].colLast = picked;
}
