/*
** Fuzz target: the procedures that Excel calls — the five worksheet
** procedures, xlAddInManagerInfo12 and xlAutoOpen/Close/Add/Remove — in a
** sequence of up to kMaxCalls calls per input, with arguments of every type
** decoded from the input and the stand-in for Excel answering (and failing)
** as the rest of the input decides. Each returned record is read as Excel
** reads it and checked against the procedure's contract.
*/
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "addin/manager.h"
#include "addin/registration.h"
#include "framework/scratch.h"
#include "functions/Myfirstfunctions.h"
#include "fuzz/excel_standin.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/value_decoder.h"

namespace {

// kProcedures has to match the cases in CallOne, whose default branch takes the last value, 9. The
// two unit limits are what the checks expect as the longest results, and kArrayNesting is the
// depth handed to the decoders for every argument.
enum {
  kMaxCalls = 8,
  kMyFirstMaxUnits = 254,
  kJoinedMaxUnits = 32766,
  kArrayNesting = 1,
  kProcedures = 10
};

const double kPi = 3.141592653589793;

/* Whether a byte-counted string holds exactly `text`. */
int NarrowTextIs(const unsigned char *counted, const char *text) {
  // The length byte is compared first, so memcmp runs only when the string claims exactly n bytes.
  // "Need a number" needs a count of 13 before its characters are looked at.
  size_t n = strlen(text);
  return counted != nullptr && counted[0] == n && memcmp(counted + 1, text, n) == 0;
}

// The counterpart for strings counted in XCHAR units: unit 0 is the length and the text starts at
// unit 1. Each char of `text` is widened by a plain cast, so the expected texts should stay ASCII.
int WideTextIs(const XCHAR *counted, const char *text) {
  size_t n = strlen(text);
  if (counted == nullptr || counted[0] != n) return 0;
  for (size_t i = 0; i < n; i++)
    if (counted[1 + i] != (XCHAR)text[i]) return 0;
  return 1;
}

// Compares bit patterns, so 0.0 and -0.0 differ and a result that is off by one rounding fails.
// NaNs are the exception: two of them match whatever their payloads, as arithmetic does not fix
// those bits.
int SameNumber(double a, double b) {
  if (isnan(a) || isnan(b)) return isnan(a) && isnan(b);
  return memcmp(&a, &b, sizeof a) == 0;
}

void CallMyFirst(FuzzInput *in, FuzzArena *arena) {
  XLOPER12 text;
  DecodeValue12(in, arena, &text, kArrayNesting);
  LPXLOPER12 result = XL_MYFIRST(&text);
  // A null result leaves no record to read, so this path ends before StandinReadReturned12.
  if (text.xltype != xltypeStr) {
    FUZZ_CHECK(result == nullptr, "MyFirstFunction of a non-text gives a null pointer");
    return;
  }
  FUZZ_CHECK(result == &MyFirstResult, "MyFirstFunction returns its record");
  FUZZ_CHECK(result->xltype == xltypeStr && result->val.str != nullptr, "a text result");
  // Works out the expected length independently of the procedure. Units 'a', 'b', 0, 'c' with a
  // count of 4 give 2, and 300 units without a zero give 254.
  size_t expected = 0;
  while (expected < text.val.str[0] && expected < kMyFirstMaxUnits &&
         text.val.str[1 + expected] != 0)
    expected++;
  FUZZ_CHECK(result->val.str[0] == expected, "cut at the first zero and after 254 units");
  FUZZ_CHECK(memcmp(result->val.str + 1, text.val.str + 1, expected * sizeof(XCHAR)) == 0,
             "the text is kept");
  StandinReadReturned12(result);
}

void CallSumrange(FuzzInput *in, FuzzArena *arena) {
  XLOPER range;
  DecodeValue4(in, arena, &range, kArrayNesting);
  LPXLOPER result = XL_SUMRANGE(&range);
  FUZZ_CHECK(result == &SumrangeResult, "Sumrange returns its record");
  if (range.xltype != xltypeMulti) {
    FUZZ_CHECK(result->xltype == xltypeStr && NarrowTextIs(result->val.str, "Need array as input"),
               "Sumrange of a non-array gives its message");
  } else {
    // Starts at 0.0 and adds in storage order, because floating-point addition depends on the
    // order and SameNumber accepts no rounding difference. Elements of other types are skipped, so
    // an array without numbers must give 0.0.
    double sum = 0.0;
    size_t cells = (size_t)range.val.array.rows * range.val.array.columns;
    for (size_t i = 0; i < cells; i++)
      if (range.val.array.lparray[i].xltype == xltypeNum)
        sum = range.val.array.lparray[i].val.num + sum;
    FUZZ_CHECK(result->xltype == xltypeNum && SameNumber(result->val.num, sum),
               "Sumrange adds the numbers row by row");
  }
  StandinReadReturned4(result);
}

void CallCircleArea(FuzzInput *in, FuzzArena *arena) {
  XLOPER radius;
  DecodeValue4(in, arena, &radius, kArrayNesting);
  LPXLOPER result = XL_CIRCLEAREA(&radius);
  FUZZ_CHECK(result == &CircleAreaResult, "CircleArea returns its record");
  if (radius.xltype != xltypeNum) {
    FUZZ_CHECK(result->xltype == xltypeStr && NarrowTextIs(result->val.str, "Need a number"),
               "CircleArea of a non-number gives its message");
  } else {
    double r = radius.val.num;
    // The grouping (r * r) * kPi matters: r * (r * kPi) can round differently and would fail the
    // bitwise comparison.
    FUZZ_CHECK(result->xltype == xltypeNum && SameNumber(result->val.num, (r * r) * kPi),
               "CircleArea is r * r * pi");
  }
  StandinReadReturned4(result);
}

void CallFastLookup(FuzzInput *in, FuzzArena *arena) {
  XLOPER args[4];
  for (XLOPER &arg : args) DecodeValue4(in, arena, &arg, kArrayNesting);
  LPXLOPER result = XL_FASTLOOKUP(&args[0], &args[1], &args[2], &args[3]);
  FUZZ_CHECK(result == &FastLookupResult, "FASTLOOKUP returns its record");
  if (args[1].xltype != xltypeRef && args[1].xltype != xltypeSRef)
    FUZZ_CHECK(result->xltype == xltypeErr && result->val.err == xlerrValue,
               "FASTLOOKUP without a table reference gives #VALUE!");
  StandinReadReturned4(result);
}

void CallFldsToString(FuzzInput *in, FuzzArena *arena) {
  XLOPER12 range;
  XLOPER separator, quotes;
  DecodeValue12(in, arena, &range, kArrayNesting);
  DecodeValue4(in, arena, &separator, kArrayNesting);
  DecodeValue4(in, arena, &quotes, kArrayNesting);
  LPXLOPER12 result = XL_FLDSTOSTRING_UNICODE(&range, &separator, &quotes);
  FUZZ_CHECK(result == &FldsToStringResult, "FldsToString returns its record");
  FUZZ_CHECK(result->xltype == xltypeStr && result->val.str != nullptr, "a text result");
  // The length limit holds for messages and joined texts alike, so it is tested before the
  // argument's type is considered.
  FUZZ_CHECK(result->val.str[0] <= kJoinedMaxUnits, "at most 32766 characters");
  if (range.xltype != xltypeRef && range.xltype != xltypeSRef)
    FUZZ_CHECK(WideTextIs(result->val.str, "No range provided"),
               "FldsToString without a reference gives its message");
  StandinReadReturned12(result);
}

void CallManagerInfo(FuzzInput *in, FuzzArena *arena) {
  XLOPER12 action;
  DecodeValue12(in, arena, &action, kArrayNesting);
  LPXLOPER12 result = xlAddInManagerInfo12(&action);
  FUZZ_CHECK(result == &ManagerInfoResult, "xlAddInManagerInfo12 returns its record");
  if (ManagerActionRecord.val.w == 1)
    FUZZ_CHECK(result->xltype == xltypeStr && WideTextIs(result->val.str, "Quiblon Standalone DLL"),
               "action 1 gives the title");
  else
    FUZZ_CHECK(result->xltype == xltypeErr && result->val.err == xlerrValue,
               "any other action gives #VALUE!");
  StandinReadReturned12(result);
}

void CallOne(FuzzInput *in, FuzzArena *arena, uint8_t which) {
  // The modulo makes any byte a valid choice: 13 selects 3, the lookup. Adding a procedure means
  // raising kProcedures too, or its case is never reached.
  switch (which % kProcedures) {
    case 0:
      CallMyFirst(in, arena);
      break;
    case 1:
      CallSumrange(in, arena);
      break;
    case 2:
      CallCircleArea(in, arena);
      break;
    case 3:
      CallFastLookup(in, arena);
      break;
    case 4:
      CallFldsToString(in, arena);
      break;
    case 5:
      CallManagerInfo(in, arena);
      break;
    case 6:
      FUZZ_CHECK(xlAutoOpen() == 1, "xlAutoOpen returns 1");
      FUZZ_CHECK(LibraryNameRecord.xltype == 0, "the name went back to Excel");
      break;
    case 7:
      FUZZ_CHECK(xlAutoClose() == 1, "xlAutoClose returns 1");
      break;
    case 8:
      FUZZ_CHECK(xlAutoAdd() == 1, "xlAutoAdd returns 1");
      break;
    default:
      FUZZ_CHECK(xlAutoRemove() == 1, "xlAutoRemove returns 1");
      break;
  }
}

}  // namespace

/* What the module's attach does before Excel calls anything. */
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  // libFuzzer calls this once per process before the first input, so the table is built a single
  // time and shared by all runs.
  BuildRegistrationTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in;
  FuzzInputInit(&in, data, size);
  /* Every input starts from the state of a freshly loaded add-in, so that a
  ** crash reproduces from its input alone. */
  ScratchReset();
  StandinBegin(&in);
  // A byte of 10 gives 1 + 10 % 8 = 3 calls. The first call runs even on empty input; later ones
  // need bytes left over.
  int calls = 1 + FuzzByte(&in) % kMaxCalls;
  for (int i = 0; i < calls && (i == 0 || !FuzzInputExhausted(&in)); i++) {
    FuzzArena arena;
    CallOne(&in, &arena, FuzzByte(&in));
    // Checked after each call, so a leak is pinned to the procedure that caused it. The returned
    // record must have been read by then, since that reading frees a result marked xlbitXLFree.
    FUZZ_CHECK(StandinOutstanding() == 0, "every answer of Excel went back with xlFree");
    FuzzArenaRelease(&arena);
  }
  // The records outlive the individual calls, so they are released here, before StandinEnd fails
  // on any block still handed out.
  ReleaseResultRecords();
  ReleaseManagerRecords();
  StandinEnd();
  return 0;
}
