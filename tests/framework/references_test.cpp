/*
** Reference helpers in both forms: the readers over references, single-sheet
** references that Excel coerces (and gets back with xlFree), refused
** coercions and values that are no reference; BuildRef's validity flags; and
** RefColumn's narrowed references in scratch memory.
*/
#include "framework/references.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "framework/scratch.h"
#include "gateway/requests.h"
#include "tests/support/fake_excel.h"

namespace {

#if UINTPTR_MAX == 0xFFFFFFFFu
// Excel fixes the XLOPER layout on 32-bit targets, so the size is a literal there and the
// static_assert below really tests it. On other targets kRec is sizeof itself and the assertion
// holds trivially.
constexpr size_t kRec = 16;
#else
constexpr size_t kRec = sizeof(XLOPER);
#endif
// Unlike kRec this is one literal for every target. It is used for the scratch bytes that an
// XLOPER12 type code takes.
constexpr size_t kRec12 = 32;
static_assert(kRec == sizeof(XLOPER), "XLOPER size");

constexpr int32_t kUnset = 0x5EED; /* an output that must stay unwritten */
// Must not be 0, because the readers return 0 when they could not read a reference.
constexpr int32_t kSheet = 7;

/* How a case's value is made. */
enum Kind {
  kRef,         /* xltypeRef on sheet kSheet */
  kRefTwo,      /* xltypeRef with a second rectangle {10, 20, 30, 40} */
  kSRef,        /* xltypeSRef: Excel coerces it */
  kSRefRefused, /* xltypeSRef, and Excel refuses the coercion */
  kRefFreeBit,  /* xltypeRef | xlbitXLFree: matches no type */
  kRefNoRects,  /* xltypeRef without a rectangle record */
  kNum,
  kStr
};

/* Whether a value of `kind` is one that Excel is asked to coerce. */
bool Coerced(Kind kind) { return kind == kSRef || kind == kSRefRefused; }

/* A value of either form with room for two rectangles. The second lies
** directly behind the first, as in Excel's rectangle records. */
struct Value4 {
  XLOPER value;
  XLMREF rects;
  XLREF second;
  unsigned char text[4];
};

// The XLOPER12 counterpart, with the same member names, so that the one Make template can fill
// both.
struct Value12 {
  XLOPER12 value;
  XLMREF12 rects;
  XLREF12 second;
  XCHAR text[4];
};
// A record with count 2 continues at reftbl[1], which is the address of `second` only while no
// padding lies between the two members. If this broke, the kRefTwo cases would describe a
// rectangle that is not there.
static_assert(offsetof(Value4, second) == offsetof(Value4, rects) + sizeof(XLMREF), "layout");
static_assert(offsetof(Value12, second) == offsetof(Value12, rects) + sizeof(XLMREF12), "layout");

/* Fills `v` with the value of `kind` around `rect`, in the form of `Value`:
** every pointer in it points into `v` itself. */
template <typename Value>
void Make(Value &v, Kind kind, decltype(Value::second) rect) {
  // Clears padding and unused bytes too, since the RefColumn tests later compare whole values with
  // memcmp.
  memset(&v, 0, sizeof v);
  v.rects.count = kind == kRefTwo ? 2 : 1;
  // The rectangle record is filled for every kind, even where the value does not point to it. The
  // pointers lead into `v`, so a Value has to be used where it was made; a copy still points to
  // the original.
  v.rects.reftbl[0] = rect;
  v.second = {10, 20, 30, 40};
  // Sets up the plain reference first. The switch then changes just what differs, so kRef and
  // kRefTwo need no case of their own and leave through the default.
  v.value.xltype = xltypeRef;
  v.value.val.mref.idSheet = kSheet;
  v.value.val.mref.lpmref = &v.rects;
  switch (kind) {
    case kSRef:
    case kSRefRefused:
      // `val` is a union, so these writes replace the sheet id and pointer set above. A
      // single-sheet reference carries its rectangle inside the value and names no sheet, which is
      // why Excel has to be asked.
      v.value.xltype = xltypeSRef;
      v.value.val.sref.count = 1;
      v.value.val.sref.ref = rect;
      break;
    case kRefFreeBit:
      // Keeps the valid sheet id and rectangle pointer, so that a reader which refuses this value
      // can only have done so because of the extra bit in the type.
      v.value.xltype = xltypeRef | xlbitXLFree;
      break;
    case kRefNoRects:
      // The type still says reference and the sheet id is still kSheet. The null pointer alone
      // must make the readers fail.
      v.value.val.mref.lpmref = nullptr;
      break;
    case kNum:
      v.value.xltype = xltypeNum;
      v.value.val.num = 3.0;
      break;
    case kStr:
      // A counted string: the first unit holds the length, 2, and no terminator is needed.
      v.text[0] = 2, v.text[1] = 'h', v.text[2] = 'i';
      v.value.xltype = xltypeStr;
      v.value.val.str = v.text;
      break;
    default:
      break;
  }
}

/* Excel as the stand-in answers, except that a refused coercion fails, and
** that xlFree scribbles over the rectangle before freeing it: whatever is
** read after the release shows up wrong on every target. */
bool refuseCoercion = false;

/* The XLOPER answers: refusal with xlretFailed, else the default. */
int Answer4(int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
  // A refusal writes an error value into the result as well as returning a failure code, so code
  // under test that ignores the code finds no reference in the result either.
  if (xlfn == RequestCoerce && refuseCoercion) {
    result->xltype = xltypeErr;
    result->val.err = xlerrValue;
    return xlretFailed;
  }
  // The fill has to come before the default answer, which releases the record. A row read too late
  // is then 0xEEEE, or 61166, and a column 0xEE, or 238; no case expects either number.
  if (xlfn == RequestFree && count == 1 && args[0]->xltype == xltypeRef &&
      args[0]->val.mref.lpmref != nullptr)
    memset(args[0]->val.mref.lpmref, 0xEE, sizeof(XLMREF));
  return fake_excel::DefaultAnswer4(xlfn, count, args, result);
}

/* As Answer4, a refusal reported with xlretAbort instead. */
int Answer12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
  // Refusing with a different code than Answer4 shows that the helpers treat xlretAbort as a
  // failure just as they do xlretFailed.
  if (xlfn == RequestCoerce && refuseCoercion) {
    result->xltype = xltypeErr;
    result->val.err = xlerrValue;
    return xlretAbort;
  }
  // Here the fill makes each 32-bit bound 0xEEEEEEEE, which reads as -286331154.
  if (xlfn == RequestFree && count == 1 && args[0]->xltype == xltypeRef &&
      args[0]->val.mref.lpmref != nullptr)
    memset(args[0]->val.mref.lpmref, 0xEE, sizeof(XLMREF12));
  return fake_excel::DefaultAnswer12(xlfn, count, args, result);
}

// Gives each test an empty scratch block and the two answering functions above. Tests that make
// several operations call Start before each one, so that ExpectRequests sees the requests of that
// operation alone.
class References : public ::testing::Test {
 protected:
  void SetUp() override {
    ScratchReset();
    Start(false);
  }
  void TearDown() override {
    // Looks for coerced records that were never handed back with xlFree. It is checked before
    // Reset, while the state the test left is still in place.
    EXPECT_EQ(fake_excel::OutstandingAllocations(), 0) << "a coerced record was not freed";
    fake_excel::Reset();
    // The flag is shared by the whole program, so a test that ended while refusing must not pass
    // that on.
    refuseCoercion = false;
  }
  /* Forgets the requests so far; the next ones run under `refuse`. */
  static void Start(bool refuse) {
    // Reset comes first, so that the handlers installed next are the ones in force. The scratch
    // offset is not touched here; a test that checks offsets has to call ScratchReset itself.
    fake_excel::Reset();
    fake_excel::SetHandler4(Answer4);
    fake_excel::SetHandler12(Answer12);
    refuseCoercion = refuse;
  }
};

/* The requests that one operation made: for a single-sheet reference one
** coercion to xltypeRef of that rectangle, then, unless Excel refused it,
** one xlFree of the coerced record; for anything else none. */
void ExpectRequests(Kind kind, bool form12, const XLREF12 &rect) {
  const std::vector<fake_excel::Call> &calls = fake_excel::Calls();
  // Numbers, text, full references and malformed references must be settled without asking Excel
  // at all.
  if (!Coerced(kind)) {
    EXPECT_TRUE(calls.empty());
    return;
  }
  // The size is asserted before calls[0] and calls[1] are indexed. A failed ASSERT leaves this
  // helper only; the calling test goes on with its next check.
  ASSERT_EQ(calls.size(), kind == kSRefRefused ? 1u : 2u);
  const fake_excel::Call &coerce = calls[0];
  EXPECT_EQ(coerce.form12, form12);
  // The request numbers are written out instead of using RequestCoerce and RequestFree, so that a
  // change to those constants fails here rather than being followed silently.
  EXPECT_EQ(coerce.xlfn, 0x6002);
  EXPECT_TRUE(coerce.resultGiven);
  ASSERT_EQ(coerce.count, 2);
  EXPECT_EQ(coerce.args[0].xltype, (uint32_t)xltypeSRef);
  // One row bound and one column bound from opposite corners show that the caller's rectangle was
  // passed on. It is compared with the case's input, not with the capped bounds.
  EXPECT_EQ(coerce.args[0].rwFirst, rect.rwFirst);
  EXPECT_EQ(coerce.args[0].colLast, rect.colLast);
  EXPECT_EQ(coerce.args[1].xltype, (uint32_t)xltypeInt);
  // 8 is the value of xltypeRef: the wanted type travels as an integer argument.
  EXPECT_EQ(coerce.args[1].number, 8);
  // A refused coercion produced no record, so a second request to free something would be an
  // error.
  if (kind == kSRefRefused) return;
  const fake_excel::Call &release = calls[1];
  EXPECT_EQ(release.form12, form12);
  EXPECT_EQ(release.xlfn, 0x6000);
  // xlFree is sent without a result record. Its one argument is the coerced reference,
  // recognisable by the active sheet's id, and not the caller's own value.
  EXPECT_FALSE(release.resultGiven);
  ASSERT_EQ(release.count, 1);
  EXPECT_EQ(release.args[0].xltype, (uint32_t)xltypeRef);
  EXPECT_EQ(release.args[0].sheetId, fake_excel::kActiveSheetId);
}

/* ---- readers ---- */

struct ReadCase {
  const char *name;
  Kind kind;
  // Written in the wide form for both tables; the XLOPER tests pass it through Narrow.
  XLREF12 rect;
  bool found;
  // What RefFirstCell and RefBounds return: the sheet id, or 0 when nothing was read. RefBoundsEx
  // reports failure by its flag instead and then leaves its sheet output unwritten.
  int32_t sheet;
  XLREF12 bounds; /* as RefBounds writes them, cap included */
};

// The readers return the sheet id as a signed 32-bit number, so the expected id is converted in
// the same way.
const int32_t kActive = (int32_t)fake_excel::kActiveSheetId;

// The XLOPER readers cut the last row to 65534 and leave the other three bounds alone. A whole
// column 0..65535 thus becomes 0..65534, and row 65535 alone comes back as 65535..65534, with the
// last row before the first.
const ReadCase kReadCases[] = {
    {"A1:C10", kRef, {0, 9, 0, 2}, true, kSheet, {0, 9, 0, 2}},
    {"whole column A", kRef, {0, 65535, 0, 0}, true, kSheet, {0, 65534, 0, 0}},
    {"row 65536 alone: only the last row is capped",
     kRef,
     {65535, 65535, 1, 1},
     true,
     kSheet,
     {65535, 65534, 1, 1}},
    {"first rectangle at column IV", kRef, {0, 2, 255, 255}, true, kSheet, {0, 2, 255, 255}},
    {"two rectangles: the first counts", kRefTwo, {3, 4, 5, 6}, true, kSheet, {3, 4, 5, 6}},
    {"single-sheet C5", kSRef, {4, 4, 2, 2}, true, kActive, {4, 4, 2, 2}},
    {"single-sheet whole column B", kSRef, {0, 65535, 1, 1}, true, kActive, {0, 65534, 1, 1}},
    {"coercion refused", kSRefRefused, {4, 4, 2, 2}, false, 0, {}},
    {"number", kNum, {}, false, 0, {}},
    {"text", kStr, {}, false, 0, {}},
    {"reference type with xlbitXLFree", kRefFreeBit, {0, 9, 0, 2}, false, 0, {}},
    {"reference without rectangle record", kRefNoRects, {}, false, 0, {}},
};

/* The XLOPER form of a rectangle, bounds cut to its field widths. */
XLREF Narrow(const XLREF12 &r) {
  // The cases used with this keep rows within 65535 and columns within 255, so the casts lose
  // nothing. A larger bound would wrap and the test would describe another rectangle.
  return {(uint16_t)r.rwFirst, (uint16_t)r.rwLast, (uint8_t)r.colFirst, (uint8_t)r.colLast};
}

// Runs the three readers over the same value, each with a fresh request log. The value is not
// rebuilt in between, so a reader that changed its source would upset the next one.
TEST_F(References, XloperReadersReportTheFirstRectangleOrWriteNothing) {
  for (const ReadCase &c : kReadCases) {
    SCOPED_TRACE(c.name);
    Value4 v;
    Make(v, c.kind, Narrow(c.rect));

    Start(c.kind == kSRefRefused);
    // kUnset is 24301, which no case has as a bound, so finding it afterwards proves that the
    // output was not written.
    int32_t row = kUnset, column = kUnset;
    // RefFirstCell reports the upper left corner only, hence no cap can show in it.
    EXPECT_EQ(RefFirstCell(&v.value, &row, &column), c.sheet);
    EXPECT_EQ(row, c.found ? c.bounds.rwFirst : kUnset);
    EXPECT_EQ(column, c.found ? c.bounds.colFirst : kUnset);
    ExpectRequests(c.kind, false, c.rect);

    Start(c.kind == kSRefRefused);
    int32_t b[4] = {kUnset, kUnset, kUnset, kUnset};
    EXPECT_EQ(RefBounds(&v.value, &b[0], &b[1], &b[2], &b[3]), c.sheet);
    EXPECT_EQ(b[0], c.found ? c.bounds.rwFirst : kUnset);
    EXPECT_EQ(b[1], c.found ? c.bounds.rwLast : kUnset);
    EXPECT_EQ(b[2], c.found ? c.bounds.colFirst : kUnset);
    EXPECT_EQ(b[3], c.found ? c.bounds.colLast : kUnset);
    ExpectRequests(c.kind, false, c.rect);

    Start(c.kind == kSRefRefused);
    int32_t e[6] = {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset};
    RefBoundsEx(&v.value, &e[0], &e[1], &e[2], &e[3], &e[4], &e[5]);
    // The flag is -1 for success and 0 for failure, and it is the one output that is written in
    // both cases.
    EXPECT_EQ(e[5], c.found ? -1 : 0);
    EXPECT_EQ(e[0], c.found ? c.sheet : kUnset);
    EXPECT_EQ(e[1], c.found ? c.bounds.rwFirst : kUnset);
    EXPECT_EQ(e[2], c.found ? c.bounds.rwLast : kUnset);
    EXPECT_EQ(e[3], c.found ? c.bounds.colFirst : kUnset);
    EXPECT_EQ(e[4], c.found ? c.bounds.colLast : kUnset);
    ExpectRequests(c.kind, false, c.rect);
  }
}

// Here the cap is 1048576, one more than the last zero-based row 1048575. So 1048575 and 1048576
// both stay, and 2000000 becomes 1048576. The bounds are signed and nothing limits them from
// below.
const ReadCase kReadCases12[] = {
    {"A1:C10", kRef, {0, 9, 0, 2}, true, kSheet, {0, 9, 0, 2}},
    {"whole column A", kRef, {0, 1048575, 0, 0}, true, kSheet, {0, 1048575, 0, 0}},
    {"last row 1048576 stays", kRef, {0, 1048576, 0, 0}, true, kSheet, {0, 1048576, 0, 0}},
    {"last row beyond is capped", kRef, {5, 2000000, 0, 0}, true, kSheet, {5, 1048576, 0, 0}},
    {"negative bounds pass", kRef, {-3, -1, -2, -1}, true, kSheet, {-3, -1, -2, -1}},
    {"two rectangles: the first counts", kRefTwo, {3, 4, 5, 6}, true, kSheet, {3, 4, 5, 6}},
    {"single-sheet C5", kSRef, {4, 4, 2, 2}, true, kActive, {4, 4, 2, 2}},
    {"coercion refused", kSRefRefused, {4, 4, 2, 2}, false, 0, {}},
    {"number", kNum, {}, false, 0, {}},
    {"text", kStr, {}, false, 0, {}},
    {"reference type with xlbitXLFree", kRefFreeBit, {0, 9, 0, 2}, false, 0, {}},
    {"reference without rectangle record", kRefNoRects, {}, false, 0, {}},
};

// The same contract for the XLOPER12 readers: on failure they return 0 and leave the outputs
// alone, and a coercion is requested and freed in the XLOPER12 form.
TEST_F(References, Xloper12ReadersReportTheFirstRectangleOrWriteNothing) {
  for (const ReadCase &c : kReadCases12) {
    SCOPED_TRACE(c.name);
    Value12 v;
    Make(v, c.kind, c.rect);

    Start(c.kind == kSRefRefused);
    int32_t row = kUnset, column = kUnset;
    EXPECT_EQ(RefFirstCell12(&v.value, &row, &column), c.sheet);
    EXPECT_EQ(row, c.found ? c.bounds.rwFirst : kUnset);
    EXPECT_EQ(column, c.found ? c.bounds.colFirst : kUnset);
    ExpectRequests(c.kind, true, c.rect);

    Start(c.kind == kSRefRefused);
    int32_t b[4] = {kUnset, kUnset, kUnset, kUnset};
    EXPECT_EQ(RefBounds12(&v.value, &b[0], &b[1], &b[2], &b[3]), c.sheet);
    EXPECT_EQ(b[0], c.found ? c.bounds.rwFirst : kUnset);
    EXPECT_EQ(b[1], c.found ? c.bounds.rwLast : kUnset);
    EXPECT_EQ(b[2], c.found ? c.bounds.colFirst : kUnset);
    EXPECT_EQ(b[3], c.found ? c.bounds.colLast : kUnset);
    ExpectRequests(c.kind, true, c.rect);
  }
}

// Each coercion takes one record from scratch memory for its type code and does not give it back.
// The coerced result itself takes no scratch bytes, otherwise the offset would move further.
TEST_F(References, CoercionTakesItsTypeCodeFromScratchMemory) {
  Value4 v;
  Make(v, kSRef, {4, 4, 2, 2});
  int32_t row, column;
  RefFirstCell(&v.value, &row, &column);
  EXPECT_EQ((size_t)ScratchOffset, kRec);
  Value12 v12;
  Make(v12, kSRef, {4, 4, 2, 2});
  RefFirstCell12(&v12.value, &row, &column);
  // The offset runs on from the first call because nothing resets it in between: on a 32-bit
  // target 16, then 16 + 32 = 48.
  EXPECT_EQ((size_t)ScratchOffset, kRec + kRec12);
}

/* ---- BuildRef and InitRef ---- */

struct BuildCase {
  const char *name;
  int32_t sheet;
  XLREF rect;
  // -1 when the last row and last column are accepted, 0 when either is too large. The reference
  // is built in both cases.
  int32_t valid;
};

// The flag is a verdict on the bounds, not on whether there is a result: with last row 65535 it is
// 0, yet the target must still hold the complete reference. The accepted maxima are 65534 and 254,
// both inclusive.
TEST_F(References, BuildRefMakesTheReferenceAndFlagsTheSheetsLastRowAndColumn) {
  const BuildCase cases[] = {
      {"last row 65534, last column 254", kSheet, {0, 65534, 0, 254}, -1},
      {"last row 65535", kSheet, {0, 65535, 0, 254}, 0},
      {"last column 255", kSheet, {0, 65534, 0, 255}, 0},
      {"first bounds and order unchecked", kSheet, {65535, 3, 255, 1}, -1},
      {"any sheet id", -1, {1, 1, 1, 1}, -1},
  };
  // Both entry points go through the same cases, so BuildRef and InitRef have to stay
  // interchangeable.
  void (*const entries[])(LPXLOPER, const int32_t *, const uint16_t *, const uint16_t *,
                          const uint8_t *, const uint8_t *, int32_t *) = {BuildRef, InitRef};
  for (auto entry : entries) {
    for (const BuildCase &c : cases) {
      SCOPED_TRACE(c.name);
      XLOPER target;
      // A field that the call forgets to write keeps this pattern and fails a check below.
      memset(&target, 0xA5, sizeof target);
      int32_t valid = kUnset;
      entry(&target, &c.sheet, &c.rect.rwFirst, &c.rect.rwLast, &c.rect.colFirst, &c.rect.colLast,
            &valid);
      EXPECT_EQ(valid, c.valid);
      EXPECT_EQ(target.xltype, xltypeRef);
      // Sheet id -1 is expected as 0xFFFFFFFF: the id is stored unsigned and is not validated.
      EXPECT_EQ(target.val.mref.idSheet, (uint32_t)c.sheet);
      ASSERT_NE(target.val.mref.lpmref, nullptr);
      const XLMREF &m = *target.val.mref.lpmref;
      EXPECT_EQ(m.count, 1);
      EXPECT_EQ(m.reftbl[0].rwFirst, c.rect.rwFirst);
      EXPECT_EQ(m.reftbl[0].rwLast, c.rect.rwLast);
      EXPECT_EQ(m.reftbl[0].colFirst, c.rect.colFirst);
      EXPECT_EQ(m.reftbl[0].colLast, c.rect.colLast);
      // Every successful call allocates a rectangle record with malloc, and the caller owns it.
      // `m` refers into it, so this has to stay behind the last check.
      free(target.val.mref.lpmref);
    }
  }
  // Building a reference from given bounds asks Excel nothing, in any of the cases.
  EXPECT_TRUE(fake_excel::Calls().empty());
}

struct BuildCase12 {
  const char *name;
  int32_t sheet;
  XLREF12 rect;
  int32_t valid;
};

// The inclusive limits are 1048576 and 16384, each one past the last zero-based index of the
// sheet. Negative bounds are accepted because only the two upper ends are compared.
TEST_F(References, BuildRef12AcceptsOneRowAndColumnBeyondTheSheet) {
  const BuildCase12 cases[] = {
      {"last row 1048576, last column 16384", kSheet, {0, 1048576, 0, 16384}, -1},
      {"last row 1048577", kSheet, {0, 1048577, 0, 16384}, 0},
      {"last column 16385", kSheet, {0, 1048576, 0, 16385}, 0},
      {"negative first row", kSheet, {-5, 10, 0, 0}, -1},
      {"negative everything", kSheet, {-5, -1, -9, -2}, -1},
      {"sheet id with the top bit", -1, {1, 1, 1, 1}, -1},
  };
  void (*const entries[])(LPXLOPER12, const int32_t *, const int32_t *, const int32_t *,
                          const int32_t *, const int32_t *, int32_t *) = {BuildRef12, InitRef12};
  for (auto entry : entries) {
    for (const BuildCase12 &c : cases) {
      SCOPED_TRACE(c.name);
      XLOPER12 target;
      memset(&target, 0xA5, sizeof target);
      int32_t valid = kUnset;
      entry(&target, &c.sheet, &c.rect.rwFirst, &c.rect.rwLast, &c.rect.colFirst, &c.rect.colLast,
            &valid);
      EXPECT_EQ(valid, c.valid);
      EXPECT_EQ(target.xltype, (uint32_t)xltypeRef);
      // The id must be widened without its sign. Where the field has 64 bits, -1 has to arrive as
      // 0x00000000FFFFFFFF and not as all ones.
      EXPECT_EQ(target.val.mref.idSheet, (uintptr_t)(uint32_t)c.sheet) << "32-bit sheet id";
      ASSERT_NE(target.val.mref.lpmref, nullptr);
      const XLMREF12 &m = *target.val.mref.lpmref;
      EXPECT_EQ(m.count, 1);
      EXPECT_EQ(m.reftbl[0].rwFirst, c.rect.rwFirst);
      EXPECT_EQ(m.reftbl[0].rwLast, c.rect.rwLast);
      EXPECT_EQ(m.reftbl[0].colFirst, c.rect.colFirst);
      EXPECT_EQ(m.reftbl[0].colLast, c.rect.colLast);
      free(target.val.mref.lpmref);
    }
  }
}

TEST_F(References, BuildRef12ReadsEveryInputBeforeWritingTheFlag) {
  /* the flag shares its variable with the sheet id and the last row */
  int32_t shared = 1048577;
  // Three inputs may share this variable because nothing writes to it; only `shared` is both input
  // and output.
  const int32_t first = 0;
  XLOPER12 target;
  BuildRef12(&target, &shared, &first, &shared, &first, &first, &shared);
  // 1048577 is one above the accepted last row, so the flag becomes 0. Had it been written early,
  // the sheet id or the last row below would read 0 as well.
  EXPECT_EQ(shared, 0);
  EXPECT_EQ(target.val.mref.idSheet, 1048577u);
  EXPECT_EQ(target.val.mref.lpmref->reftbl[0].rwLast, 1048577);
  free(target.val.mref.lpmref);
}

/* ---- RefColumn ---- */

struct ColumnCase {
  const char *name;
  Kind kind;
  XLREF12 rect;
  // Counted from 1 within the reference: 1 means its first column.
  int32_t column;
  int32_t sheet;
  // When the source cannot be read, the result is still a reference: sheet 0, row 0, and a column
  // counted from column 0. Column number 3 then gives index 2.
  XLREF12 expected;
};

// The new column is first column + number - 1, kept in 8 bits. 255 + 2 - 1 = 256 wraps to 0, 0 + 0
// - 1 wraps to 255, and 1 + 258 - 1 = 258 becomes 2. The width of the source is not a limit.
TEST_F(References, RefColumnNarrowsTheFirstRectangleInScratchMemory) {
  const ColumnCase cases[] = {
      {"B2:D10, column 2", kRef, {1, 9, 1, 3}, 2, kSheet, {1, 9, 2, 2}},
      {"B2:D10, column 5, past the width", kRef, {1, 9, 1, 3}, 5, kSheet, {1, 9, 5, 5}},
      {"B2:D10, column 0, the one before", kRef, {1, 9, 1, 3}, 0, kSheet, {1, 9, 0, 0}},
      {"A:C, column 1, capped rows", kRef, {0, 65535, 0, 2}, 1, kSheet, {0, 65534, 0, 0}},
      {"column IV + 2 wraps to A", kRef, {0, 3, 255, 255}, 2, kSheet, {0, 3, 0, 0}},
      {"column 0 of A wraps to IV", kRef, {0, 0, 0, 0}, 0, kSheet, {0, 0, 255, 255}},
      {"column numbers count modulo 256", kRef, {0, 0, 1, 1}, 258, kSheet, {0, 0, 2, 2}},
      {"negative column number", kRef, {0, 0, 3, 3}, -1, kSheet, {0, 0, 1, 1}},
      {"two rectangles: the first counts", kRefTwo, {2, 3, 4, 5}, 1, kSheet, {2, 3, 4, 4}},
      {"single-sheet C5:D7, column 2", kSRef, {4, 6, 2, 3}, 2, kActive, {4, 6, 3, 3}},
      {"coercion refused", kSRefRefused, {4, 6, 2, 3}, 3, 0, {0, 0, 2, 2}},
      {"number", kNum, {}, 2, 0, {0, 0, 1, 1}},
      {"reference type with xlbitXLFree", kRefFreeBit, {1, 9, 1, 3}, 2, 0, {0, 0, 1, 1}},
  };
  for (const ColumnCase &c : cases) {
    SCOPED_TRACE(c.name);
    Value4 v;
    Make(v, c.kind, Narrow(c.rect));
    // The rectangles lie inside the value, so the comparison below covers them along with the
    // XLOPER, and the copied pointers still equal the originals.
    const Value4 before = v;
    Start(c.kind == kSRefRefused);
    // Start leaves the offset alone, and the positions checked below count from the start of the
    // block.
    ScratchReset();
    XLOPER target;
    memset(&target, 0xA5, sizeof target);
    RefColumn(&v.value, &target, &c.column);
    EXPECT_EQ(memcmp(&v, &before, sizeof v), 0) << "the source stays as it was";
    EXPECT_EQ(target.xltype, xltypeRef);
    EXPECT_EQ(target.val.mref.idSheet, (uint32_t)c.sheet);
    /* a coercion takes its type code from scratch memory first */
    const size_t rectAt = Coerced(c.kind) ? kRec : 0;
    ASSERT_EQ((unsigned char *)target.val.mref.lpmref, ScratchBlock + rectAt);
    // The narrowed rectangle record takes 8 bytes, and the target points into the scratch block.
    // It must therefore not be freed, and it lasts only until that memory is used again.
    EXPECT_EQ((size_t)ScratchOffset, rectAt + 8);
    const XLMREF &m = *target.val.mref.lpmref;
    EXPECT_EQ(m.count, 1);
    EXPECT_EQ(m.reftbl[0].rwFirst, c.expected.rwFirst);
    EXPECT_EQ(m.reftbl[0].rwLast, c.expected.rwLast);
    EXPECT_EQ(m.reftbl[0].colFirst, c.expected.colFirst);
    EXPECT_EQ(m.reftbl[0].colLast, c.expected.colLast);
    ExpectRequests(c.kind, false, c.rect);
  }
}

// With 32-bit columns nothing wraps: 255 + 2 - 1 gives 256, 16383 + 3 - 1 gives 16385 although the
// sheet ends at 16383, and column 0 of A gives -1. The last row is still capped at 1048576.
TEST_F(References, RefColumn12ComputesTheColumnInThirtyTwoBits) {
  const ColumnCase cases[] = {
      {"B2:D10, column 2", kRef, {1, 9, 1, 3}, 2, kSheet, {1, 9, 2, 2}},
      {"B2:D10, column 5", kRef, {1, 9, 1, 3}, 5, kSheet, {1, 9, 5, 5}},
      {"whole column A", kRef, {0, 1048575, 0, 0}, 1, kSheet, {0, 1048575, 0, 0}},
      {"last row beyond is capped", kRef, {0, 1048577, 0, 0}, 1, kSheet, {0, 1048576, 0, 0}},
      {"column 255 + 2: no wrap", kRef, {0, 3, 255, 255}, 2, kSheet, {0, 3, 256, 256}},
      {"past the sheet: not validated",
       kRef,
       {0, 3, 16383, 16383},
       3,
       kSheet,
       {0, 3, 16385, 16385}},
      {"column 0 of A", kRef, {0, 0, 0, 0}, 0, kSheet, {0, 0, -1, -1}},
      {"two rectangles: the first counts", kRefTwo, {2, 3, 4, 5}, 1, kSheet, {2, 3, 4, 4}},
      {"single-sheet C5:D7, column 2", kSRef, {4, 6, 2, 3}, 2, kActive, {4, 6, 3, 3}},
      {"coercion refused", kSRefRefused, {4, 6, 2, 3}, 3, 0, {0, 0, 2, 2}},
      {"text", kStr, {}, 1, 0, {0, 0, 0, 0}},
  };
  for (const ColumnCase &c : cases) {
    SCOPED_TRACE(c.name);
    Value12 v;
    Make(v, c.kind, c.rect);
    const Value12 before = v;
    Start(c.kind == kSRefRefused);
    ScratchReset();
    XLOPER12 target;
    memset(&target, 0xA5, sizeof target);
    RefColumn12(&v.value, &target, &c.column);
    EXPECT_EQ(memcmp(&v, &before, sizeof v), 0) << "the source stays as it was";
    EXPECT_EQ(target.xltype, (uint32_t)xltypeRef);
    EXPECT_EQ(target.val.mref.idSheet, (uintptr_t)c.sheet);
    // A refused coercion counts as well, because its type code is taken before Excel is asked. The
    // rectangle then begins at 32 and the offset ends at 52.
    const size_t rectAt = Coerced(c.kind) ? kRec12 : 0;
    ASSERT_EQ((unsigned char *)target.val.mref.lpmref, ScratchBlock + rectAt);
    EXPECT_EQ((size_t)ScratchOffset, rectAt + 20);
    const XLMREF12 &m = *target.val.mref.lpmref;
    EXPECT_EQ(m.count, 1);
    EXPECT_EQ(m.reftbl[0].rwFirst, c.expected.rwFirst);
    EXPECT_EQ(m.reftbl[0].rwLast, c.expected.rwLast);
    EXPECT_EQ(m.reftbl[0].colFirst, c.expected.colFirst);
    EXPECT_EQ(m.reftbl[0].colLast, c.expected.colLast);
    ExpectRequests(c.kind, true, c.rect);
  }
}

// Source and target are the same record. Writing the type, sheet id or pointer destroys the
// rectangle stored in the union, so the source has to be read completely before the target is
// touched.
TEST_F(References, RefColumnMayNarrowAValueInPlace) {
  Value4 v;
  Make(v, kSRef, {4, 6, 2, 3});
  const int32_t column = 2;
  RefColumn(&v.value, &v.value, &column);
  EXPECT_EQ(v.value.xltype, xltypeRef);
  EXPECT_EQ(v.value.val.mref.idSheet, fake_excel::kActiveSheetId);
  // 2 + 2 - 1 = 3, computed from the coerced rectangle's first column.
  EXPECT_EQ(v.value.val.mref.lpmref->reftbl[0].colFirst, 3);
  EXPECT_EQ(v.value.val.mref.lpmref->reftbl[0].rwLast, 6);
}

}  // namespace
