/*
** Reference helpers: reading the sheet id and bounds of a reference's first
** rectangle (a single-sheet reference is coerced to a full one by Excel
** first), building one-rectangle references on the heap, and narrowing a
** reference to one column with a rectangle record from scratch memory.
*/
#ifndef QUIBLON_FRAMEWORK_REFERENCES_H
#define QUIBLON_FRAMEWORK_REFERENCES_H

#include <stdint.h>

#include "xlapi/xlcall.h"

enum {
  kRefLastRowCap = 0xFFFE,     /* XLOPER form: 65534 */
  kRefLastRowCap12 = 0x100000, /* XLOPER12 form: 1048576 */
  kBuildRefMaxColumn = 0xFE,
  kBuildRefMaxColumn12 = 0x4000
};

/* Readers: the sheet id of the value's reference and its first rectangle's
** bounds written through the pointers (last rows capped at kRefLastRowCap or
** kRefLastRowCap12), or 0 with nothing written when the value is not a
** reference (type codes compared whole), has no rectangle record, or Excel
** refuses the coercion. A coerced record is handed back to Excel with xlFree
** before returning. */
int32_t RefFirstCell(LPXLOPER value, int32_t *firstRow, int32_t *firstColumn);
int32_t RefFirstCell12(LPXLOPER12 value, int32_t *firstRow, int32_t *firstColumn);
int32_t RefBounds(LPXLOPER value, int32_t *firstRow, int32_t *lastRow, int32_t *firstColumn,
                  int32_t *lastColumn);
int32_t RefBounds12(LPXLOPER12 value, int32_t *firstRow, int32_t *lastRow, int32_t *firstColumn,
                    int32_t *lastColumn);

/* As RefBounds, with the sheet id written too: `ok` is set to 0 first, and
** to -1 once everything else is written. */
void RefBoundsEx(LPXLOPER value, int32_t *sheetId, int32_t *firstRow, int32_t *lastRow,
                 int32_t *firstColumn, int32_t *lastColumn, int32_t *ok);

/* Makes `target` a one-rectangle xltypeRef with a heap rectangle record that
** belongs to the target (free it with ReleaseValue). `valid` is -1, or 0 for
** a last row or column beyond the form's limits (the reference is built all
** the same). When memory is short the target is left untouched and `valid`
** is 0. The inputs are read through the pointers. InitRef and InitRef12 are
** other names for BuildRef and BuildRef12, with the same contract. */
void BuildRef(LPXLOPER target, const int32_t *sheetId, const uint16_t *firstRow,
              const uint16_t *lastRow, const uint8_t *firstColumn, const uint8_t *lastColumn,
              int32_t *valid);
void BuildRef12(LPXLOPER12 target, const int32_t *sheetId, const int32_t *firstRow,
                const int32_t *lastRow, const int32_t *firstColumn, const int32_t *lastColumn,
                int32_t *valid);
void InitRef(LPXLOPER target, const int32_t *sheetId, const uint16_t *firstRow,
             const uint16_t *lastRow, const uint8_t *firstColumn, const uint8_t *lastColumn,
             int32_t *valid);
void InitRef12(LPXLOPER12 target, const int32_t *sheetId, const int32_t *firstRow,
               const int32_t *lastRow, const int32_t *firstColumn, const int32_t *lastColumn,
               int32_t *valid);

/* Makes `target` a reference to column `*column` (1 = the first) of the
** source's first rectangle, its rectangle record in scratch memory. Without
** a usable reference: sheet id 0, row 0, column *column - 1. */
void RefColumn(LPXLOPER source, LPXLOPER target, const int32_t *column);
void RefColumn12(LPXLOPER12 source, LPXLOPER12 target, const int32_t *column);

#endif
