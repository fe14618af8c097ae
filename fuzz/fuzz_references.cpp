/*
** Fuzz target: the reference helpers on values of every type, with the
** stand-in for Excel answering (or refusing) the coercion of single-sheet
** references. Outputs start as sentinels, so that a failure that writes
** anything is seen; every coerced record must go back to Excel.
*/
#include <stdint.h>
#include <string.h>

#include "framework/references.h"
#include "framework/scratch.h"
#include "framework/values.h"
#include "fuzz/excel_standin.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/value_decoder.h"

namespace {

enum { kSentinel = -77, kOperations = 6 };

struct Bounds {
  int32_t firstRow, lastRow, firstColumn, lastColumn;
};

int IsSentinel(const Bounds &b) {
  return b.firstRow == kSentinel && b.lastRow == kSentinel && b.firstColumn == kSentinel &&
         b.lastColumn == kSentinel;
}

// A byte compare is enough because four int32_t fields leave no padding between them.
int Equal(const Bounds &a, const Bounds &b) { return memcmp(&a, &b, sizeof a) == 0; }

/* The first rectangle that a reader must report, with the form's cap on the
** last row; 0 when the value names none without Excel. */
template <typename Oper>
int Expected(const Oper *value, int32_t cap, Bounds *expected, uint32_t *sheet) {
  // Works on either record form, since both use the same field names. When it returns 0 it leaves
  // both outputs untouched, so callers must not read them unless they set them first.
  if (value->xltype == xltypeSRef) {
    const auto &r = value->val.sref.ref;
    *expected = {(int32_t)r.rwFirst, (int32_t)r.rwLast, (int32_t)r.colFirst, (int32_t)r.colLast};
  } else if (value->xltype == xltypeRef) {
    // Only the first rectangle counts, however many the list holds.
    const auto &r = value->val.mref.lpmref->reftbl[0];
    *expected = {(int32_t)r.rwFirst, (int32_t)r.rwLast, (int32_t)r.colFirst, (int32_t)r.colLast};
    *sheet = (uint32_t)value->val.mref.idSheet;
  } else {
    return 0;
  }
  // Only the last row is cut down; the first row and the columns are expected exactly as the
  // record has them.
  if (expected->lastRow > cap) expected->lastRow = cap;
  return 1;
}

/* What any reader must have done: nothing for a non-reference; for a
** reference, the rectangle when it reports a sheet. */
void CheckReader(uint32_t type, int32_t sheet, const Bounds &got, const Bounds &expected, int known,
                 uint32_t ownSheet) {
  // `expected` may be unset here, so this branch must not read it.
  if (!known) {
    FUZZ_CHECK(sheet == 0 && IsSentinel(got), "a non-reference is refused, nothing written");
    return;
  }
  // A single-sheet reference carries no sheet id, so only the multi-sheet type can be held to a
  // particular one.
  if (type == xltypeRef) FUZZ_CHECK(sheet == (int32_t)ownSheet, "a reference's own sheet");
  // A sheet of 0 is ambiguous: the reader refused, or the reference's own id is 0. Both untouched
  // outputs and the full rectangle therefore pass.
  if (sheet != 0)
    FUZZ_CHECK(Equal(got, expected), "the first rectangle, last row capped");
  else
    FUZZ_CHECK(IsSentinel(got) || Equal(got, expected), "a refusal writes nothing");
}

void CheckReaders(FuzzInput *in, FuzzArena *arena) {
  // Bit 0 picks the record form; the bits above it pick the reader.
  uint8_t which = FuzzByte(in);
  Bounds got = {kSentinel, kSentinel, kSentinel, kSentinel}, expected;
  uint32_t ownSheet = 0;
  if (which & 1) {
    XLOPER12 value;
    DecodeValue12(in, arena, &value, 1);
    int known = Expected(&value, kRefLastRowCap12, &expected, &ownSheet);
    int32_t sheet;
    if (which & 2) {
      sheet = RefBounds12(&value, &got.firstRow, &got.lastRow, &got.firstColumn, &got.lastColumn);
    } else {
      sheet = RefFirstCell12(&value, &got.firstRow, &got.firstColumn);
      // The first-cell reader has no outputs for the last row and column, so those fields of `got`
      // must still hold sentinels when the two are compared.
      expected.lastRow = expected.lastColumn = kSentinel;
    }
    CheckReader(value.xltype, sheet, got, expected, known, ownSheet);
    return;
  }
  XLOPER value;
  DecodeValue4(in, arena, &value, 1);
  int known = Expected(&value, kRefLastRowCap, &expected, &ownSheet);
  int32_t sheet;
  // The low bit is 0 here, so it is divided away first: 0 gives RefBounds, 2 gives RefFirstCell, 4
  // gives RefBoundsEx and 6 is RefBounds again.
  switch (which / 2 % 3) {
    case 0:
      sheet = RefBounds(&value, &got.firstRow, &got.lastRow, &got.firstColumn, &got.lastColumn);
      break;
    case 1:
      sheet = RefFirstCell(&value, &got.firstRow, &got.firstColumn);
      expected.lastRow = expected.lastColumn = kSentinel;
      break;
    default: {
      // This reader reports success in a flag of its own, -1 or 0, so the sheet starts as a
      // sentinel too and shows whether a failure wrote it.
      int32_t ok = kSentinel;
      sheet = kSentinel;
      RefBoundsEx(&value, &sheet, &got.firstRow, &got.lastRow, &got.firstColumn, &got.lastColumn,
                  &ok);
      FUZZ_CHECK(ok == 0 || ok == -1, "RefBoundsEx writes its flag");
      if (ok == 0) {
        FUZZ_CHECK(sheet == kSentinel && IsSentinel(got), "a failure writes only the flag");
        // Leaves before CheckReader, which would take the leftover -77 for a reported sheet.
        return;
      }
      break;
    }
  }
  CheckReader(value.xltype, sheet, got, expected, known, ownSheet);
}

// Bit 0 picks the record form and bit 1 the Build or Init helper; both helpers are held to the
// same result.
void CheckBuild(FuzzInput *in) {
  int32_t sheet = (int32_t)FuzzU32(in);
  int32_t valid = kSentinel;
  uint8_t which = FuzzByte(in);
  if (which & 1) {
    // Braces evaluate their items from left to right, so the bytes map to first row, last row,
    // first column and last column in a fixed order.
    int32_t b[4] = {FuzzBound(in), FuzzBound(in), FuzzBound(in), FuzzBound(in)};
    XLOPER12 target;
    memset(&target, 0, sizeof target);
    if (which & 2)
      BuildRef12(&target, &sheet, &b[0], &b[1], &b[2], &b[3], &valid);
    else
      InitRef12(&target, &sheet, &b[0], &b[1], &b[2], &b[3], &valid);
    FUZZ_CHECK(target.xltype == xltypeRef && target.val.mref.lpmref != nullptr, "a reference");
    const XLREF12 &r = target.val.mref.lpmref->reftbl[0];
    FUZZ_CHECK(target.val.mref.lpmref->count == 1 && (int32_t)target.val.mref.idSheet == sheet &&
                   r.rwFirst == b[0] && r.rwLast == b[1] && r.colFirst == b[2] && r.colLast == b[3],
               "one rectangle as given");
    // Only the last row and last column decide the flag. Bounds over the limits must still be
    // stored as given, which the check above has already required.
    int ok = b[1] <= kRefLastRowCap12 && b[3] <= kBuildRefMaxColumn12;
    FUZZ_CHECK(valid == (ok ? -1 : 0), "the validity flag");
    // Comes last because `r` refers into the list that the target holds.
    ReleaseValue12(&target);
    return;
  }
  // This form has 16-bit rows and 8-bit columns, so the arguments are drawn at those widths.
  uint16_t rows[2] = {FuzzU16(in), FuzzU16(in)};
  uint8_t columns[2] = {FuzzByte(in), FuzzByte(in)};
  XLOPER target;
  memset(&target, 0, sizeof target);
  if (which & 2)
    BuildRef(&target, &sheet, &rows[0], &rows[1], &columns[0], &columns[1], &valid);
  else
    InitRef(&target, &sheet, &rows[0], &rows[1], &columns[0], &columns[1], &valid);
  FUZZ_CHECK(target.xltype == xltypeRef && target.val.mref.lpmref != nullptr, "a reference");
  const XLREF &r = target.val.mref.lpmref->reftbl[0];
  FUZZ_CHECK(target.val.mref.lpmref->count == 1 && (int32_t)target.val.mref.idSheet == sheet &&
                 r.rwFirst == rows[0] && r.rwLast == rows[1] && r.colFirst == columns[0] &&
                 r.colLast == columns[1],
             "one rectangle as given");
  int ok = rows[1] <= kRefLastRowCap && columns[1] <= kBuildRefMaxColumn;
  FUZZ_CHECK(valid == (ok ? -1 : 0), "the validity flag");
  ReleaseValue(&target);
}

void CheckColumn(FuzzInput *in, FuzzArena *arena) {
  int32_t column = FuzzBound(in);
  uint8_t which = FuzzByte(in);
  Bounds expected = {0, 0, 0, 0};
  uint32_t ownSheet = 0;
  if (which & 1) {
    XLOPER12 source, target;
    DecodeValue12(in, arena, &source, 1);
    int known = Expected(&source, kRefLastRowCap12, &expected, &ownSheet);
    // Without a reference the first column counts as 0, so a column of 2 must give column 1.
    if (!known) expected = {0, 0, 0, 0};
    // Filled with junk so that a field the helper fails to set does not pass for a proper zero.
    memset(&target, 0xA5, sizeof target);
    RefColumn12(&source, &target, &column);
    FUZZ_CHECK(target.xltype == xltypeRef && target.val.mref.lpmref != nullptr, "a reference");
    const XLMREF12 *m = target.val.mref.lpmref;
    FUZZ_CHECK(m->count == 1, "one rectangle");
    // The column is counted from 1: first column 3 and column 2 give 4. Unsigned arithmetic lets
    // extreme values wrap, where signed overflow would be undefined; INT32_MIN less 1 becomes
    // INT32_MAX.
    int32_t want = (int32_t)((uint32_t)expected.firstColumn + (uint32_t)column - 1u);
    /* A single-sheet reference that Excel refused to coerce counts from 0. */
    int32_t refused = (int32_t)((uint32_t)column - 1u);
    FUZZ_CHECK(m->reftbl[0].colLast == m->reftbl[0].colFirst &&
                   (m->reftbl[0].colFirst == want ||
                    (source.xltype == xltypeSRef && m->reftbl[0].colFirst == refused)),
               "the column counted from the first");
    // The last row compared here is the capped one. A single-sheet reference is left out, as its
    // record names no sheet to compare with.
    if (source.xltype == xltypeRef)
      FUZZ_CHECK(target.val.mref.idSheet == ownSheet && m->reftbl[0].rwFirst == expected.firstRow &&
                     m->reftbl[0].rwLast == expected.lastRow,
                 "the source's sheet and rows");
    if (!known)
      FUZZ_CHECK(
          target.val.mref.idSheet == 0 && m->reftbl[0].rwFirst == 0 && m->reftbl[0].rwLast == 0,
          "without a reference: sheet 0, row 0");
    return;
  }
  XLOPER source, target;
  DecodeValue4(in, arena, &source, 1);
  int known = Expected(&source, kRefLastRowCap, &expected, &ownSheet);
  if (!known) expected = {0, 0, 0, 0};
  memset(&target, 0xA5, sizeof target);
  RefColumn(&source, &target, &column);
  FUZZ_CHECK(target.xltype == xltypeRef && target.val.mref.lpmref != nullptr, "a reference");
  const XLMREF *m = target.val.mref.lpmref;
  // Columns are 8 bits wide in this form, so the sum wraps: first column 250 and column 10 make
  // 259, stored as 3.
  uint8_t want = (uint8_t)((uint32_t)expected.firstColumn + (uint32_t)column - 1u);
  uint8_t refused = (uint8_t)((uint32_t)column - 1u);
  FUZZ_CHECK(m->count == 1 && m->reftbl[0].colLast == m->reftbl[0].colFirst &&
                 (m->reftbl[0].colFirst == want ||
                  (source.xltype == xltypeSRef && m->reftbl[0].colFirst == refused)),
             "the column counted from the first, modulo 256");
  if (source.xltype == xltypeRef)
    FUZZ_CHECK(target.val.mref.idSheet == ownSheet && m->reftbl[0].rwFirst == expected.firstRow &&
                   m->reftbl[0].rwLast == expected.lastRow,
               "the source's sheet and rows");
  if (!known)
    FUZZ_CHECK(
        target.val.mref.idSheet == 0 && m->reftbl[0].rwFirst == 0 && m->reftbl[0].rwLast == 0,
        "without a reference: sheet 0, row 0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in;
  FuzzInputInit(&in, data, size);
  FuzzArena arena;
  ScratchReset();
  StandinBegin(&in);
  // Half of the byte values go to the readers, about a third to the column check and a sixth to
  // building. Empty input reads as 0 and so runs a reader.
  switch (FuzzByte(&in) % kOperations) {
    case 0:
    case 1:
    case 2:
      CheckReaders(&in, &arena);
      break;
    case 3:
      CheckBuild(&in);
      break;
    default:
      CheckColumn(&in, &arena);
      break;
  }
  StandinEnd();
  FuzzArenaRelease(&arena);
  return 0;
}
