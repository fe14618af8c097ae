/*
** Allocation failures in the framework's conversions: every allocation of
** each call is failed in turn, and each run must give the call's defined
** outcome (a null result, a flag of 0, a message, an untouched target) and
** leave no block behind but those that the result owns.
*/
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "framework/arrays.h"
#include "framework/references.h"
#include "framework/values.h"
#include "tests/faults/failing_alloc.h"

namespace {

struct FaultCase {
  const char *name;
  FaultCall call;
  int minimumPoints; /* allocations the call is known to make */
};

/* ---- strings ---- */

int CaseToCountedStr(int failAt) {
  FailingAllocStart(failAt);
  unsigned char *counted = ToCountedStr("abc");
  int hit = FailingAllocStop();
  // The failing run has to leave before the memcmp below, which would otherwise read through a
  // null pointer.
  if (hit) {
    EXPECT_EQ(counted, nullptr);
    EXPECT_EQ(FailingAllocLive(), 0);
    return hit;
  }
  // Five bytes are compared: the count 3, the three letters and the closing zero that the literal
  // brings along.
  EXPECT_EQ(std::memcmp(counted, "\3abc", 5), 0);
  // The result belongs to the caller and is given back with plain free.
  free(counted);
  return hit;
}

int CaseFromCountedStr(int failAt) {
  // The count byte stands first; the expected copy is the plain "abc" without it.
  unsigned char str[] = "\3abc";
  XLOPER value{};
  value.xltype = xltypeStr;
  value.val.str = str;
  FailingAllocStart(failAt);
  char *copy = FromCountedStr(&value);
  int hit = FailingAllocStop();
  if (hit) {
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(FailingAllocLive(), 0);
    return hit;
  }
  EXPECT_STREQ(copy, "abc");
  free(copy);
  return hit;
}

int CaseToCountedWStr(int failAt) {
  FailingAllocStart(failAt);
  XCHAR *counted = ToCountedWStr(u"abc");
  int hit = FailingAllocStop();
  if (hit) {
    EXPECT_EQ(counted, nullptr);
    EXPECT_EQ(FailingAllocLive(), 0);
    return hit;
  }
  // Five units and not five bytes, hence the factor: the count, three letters and the zero.
  EXPECT_EQ(std::memcmp(counted, u"\3abc", 5 * sizeof(XCHAR)), 0);
  free(counted);
  return hit;
}

int CaseFromCountedWStr(int failAt) {
  XCHAR str[] = u"\3abc";
  XLOPER12 value{};
  value.xltype = xltypeStr;
  value.val.str = str;
  FailingAllocStart(failAt);
  XCHAR *copy = FromCountedWStr(&value);
  int hit = FailingAllocStop();
  if (hit) {
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(FailingAllocLive(), 0);
    return hit;
  }
  // Four units, the letters and the zero; the count is not part of the copy.
  EXPECT_EQ(std::memcmp(copy, u"abc", 4 * sizeof(XCHAR)), 0);
  free(copy);
  return hit;
}

/* The block is process-wide and taken once; each run starts without it
** (GlobalAlloc is malloc on Linux, so free gives it back). */
int CaseLargeBuffer(int failAt) {
  // Without this the second run would find the block of an earlier one, allocate nothing and end
  // the series too soon. The pointer must be cleared as well, since GetLargeBuffer remembers the
  // block through it.
  free(LargeBuffer);
  LargeBuffer = nullptr;
  FailingAllocStart(failAt);
  void *block = GetLargeBuffer(0);
  int hit = FailingAllocStop();
  if (hit) {
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(LargeBuffer, nullptr) << "a refused block is not remembered";
    return hit;
  }
  EXPECT_NE(block, nullptr);
  // A second request gives the same block again. It stays held after the run, which is why no live
  // count is checked here.
  EXPECT_EQ(GetLargeBuffer(0), block);
  return hit;
}

/* ---- references ---- */

/* The outcome of building a reference with allocation `hit` refused (0: none
** refused): the target left as it was and the flag 0, or a built reference
** with the flag -1, which is released here. Returns `hit`. */
void Release(XLOPER *value) { ReleaseValue(value); }
// The two overloads let the template below release either record type with one call.
void Release(XLOPER12 *value) { ReleaseValue12(value); }

template <class Record>
int ExpectBuiltOrUntouched(int hit, Record &target, const Record &before, int32_t valid) {
  if (hit) {
    // Comparing the raw bytes catches a write to any part of the target, not just to its type.
    EXPECT_EQ(std::memcmp(&target, &before, sizeof target), 0) << "target untouched";
    EXPECT_EQ(valid, 0);
    return hit;
  }
  // The type field is not equally wide in the two record types, so the constant is cast to
  // whichever the target has.
  EXPECT_EQ(target.xltype, (decltype(target.xltype))xltypeRef);
  EXPECT_EQ(valid, -1);
  Release(&target);
  return hit;
}

int CaseBuildRef(int failAt) {
  XLOPER target;
  // A fill pattern instead of zeros, because a target cleared by mistake would look untouched if
  // it had started as zeros.
  std::memset(&target, 0x5A, sizeof target);
  XLOPER before = target;
  // The flag starts at 7, which is neither 0 nor -1, so the call has to set it in both outcomes.
  int32_t sheet = 0x51, valid = 7;
  // Rows have 16 bits and columns 8 in this older form; the 12 form below takes 32 bits for both.
  uint16_t firstRow = 1, lastRow = 4;
  uint8_t firstColumn = 2, lastColumn = 3;
  FailingAllocStart(failAt);
  BuildRef(&target, &sheet, &firstRow, &lastRow, &firstColumn, &lastColumn, &valid);
  return ExpectBuiltOrUntouched(FailingAllocStop(), target, before, valid);
}

int CaseBuildRef12(int failAt) {
  XLOPER12 target;
  std::memset(&target, 0x5A, sizeof target);
  XLOPER12 before = target;
  int32_t sheet = 0x51, valid = 7, firstRow = 1, lastRow = 4, firstColumn = 2, lastColumn = 3;
  FailingAllocStart(failAt);
  BuildRef12(&target, &sheet, &firstRow, &lastRow, &firstColumn, &lastColumn, &valid);
  return ExpectBuiltOrUntouched(FailingAllocStop(), target, before, valid);
}

int CaseInitRef12(int failAt) {
  XLOPER12 target;
  std::memset(&target, 0x5A, sizeof target);
  XLOPER12 before = target;
  // Unlike the case above, the bounds all start as 0 here.
  int32_t sheet = 0x51, valid = 7, firstRow = 0, lastRow = 0, firstColumn = 0, lastColumn = 0;
  FailingAllocStart(failAt);
  InitRef12(&target, &sheet, &firstRow, &lastRow, &firstColumn, &lastColumn, &valid);
  return ExpectBuiltOrUntouched(FailingAllocStop(), target, before, valid);
}

/* ---- numeric arrays ---- */

/* An array dimensioned 0..2 holding 1, 2, 3, re-dimensioned: on failure it
** keeps its bounds and its storage. */
int CaseRedimension(int failAt) {
  NumericArray array;
  NumericArrayInit(&array);
  // The first dimensioning happens before the window opens, so only the allocations of the second
  // one are failed.
  EXPECT_TRUE(NumericArrayDimension1(&array, 0, 2));
  for (int i = 0; i < 3; i++) *NumericArrayAt1(&array, i) = i + 1;
  // The storage address is kept to show that a failed re-dimension does not move the data. The old
  // block may therefore be given up only once the new one has been obtained.
  double *data = array.data;
  FailingAllocStart(failAt);
  int32_t ok = NumericArrayDimension1(&array, 0, 9);
  int hit = FailingAllocStop();
  if (hit) {
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(array.data, data);
    EXPECT_EQ(array.upper[0], 2);
    // Element 2 was set to 2 + 1, so 3 must still be there.
    EXPECT_EQ(*NumericArrayAt1(&array, 2), 3.0);
  } else {
    EXPECT_EQ(ok, -1);
    EXPECT_EQ(array.upper[0], 9);
  }
  NumericArrayRelease(&array);
  return hit;
}

/* A column of three numbers as an XLOPER array. */
struct Column3 {
  // The value below points at this member array, so a copied Column3 would refer to the cells of
  // the original. The object is meant to stay where it was built.
  XLOPER cells[3];
  XLOPER value;
  Column3() {
    for (int i = 0; i < 3; i++) {
      cells[i] = XLOPER{};
      cells[i].xltype = xltypeNum;
      cells[i].val.num = i + 1;
    }
    value = XLOPER{};
    value.xltype = xltypeMulti;
    value.val.array.lparray = cells;
    value.val.array.rows = 3;
    value.val.array.columns = 1;
  }
};

// Selects the conversion that ReadingCase runs; the checks afterwards are the same for the three
// readers.
enum Reader { kTwoVectors, kVector, kVectorColumn };

int ReadingCase(Reader reader, int failAt) {
  Column3 first, second;
  NumericArray array;
  NumericArrayInit(&array);
  // The status starts at 7, neither of the two values 0 and 1 that are expected, so a call that
  // forgets to set it fails the check.
  int16_t start = 1, status = 7;
  char message[kArrayMessageSize];
  // The buffer has no closing zero after this fill. Only the failing run reads it as a string,
  // once the conversion has written its message; the successful run looks at the first character
  // alone.
  std::memset(message, 'x', sizeof message);
  FailingAllocStart(failAt);
  switch (reader) {
    case kTwoVectors:
      TwoVectorsToArray(&first.value, &second.value, &array, &start, message, &status);
      break;
    case kVector:
      VectorToArray(&first.value, &array, &start, message, &status);
      break;
    case kVectorColumn:
      VectorToColumnArray(&first.value, &array, &start, message, &status);
      break;
  }
  int hit = FailingAllocStop();
  if (hit) {
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(message, "Cannot dimension the numeric array");
    // The array was initialised but never dimensioned, so what it held is the empty state: no
    // dimensions and a null data pointer.
    EXPECT_EQ(array.dimensions, 0) << "the array keeps what it held";
    EXPECT_EQ(array.data, nullptr);
  } else {
    EXPECT_EQ(status, 1);
    EXPECT_EQ(message[0], 'x') << "success leaves the message";
  }
  // Needed in both outcomes; after a failure it is applied to an array that is still empty.
  NumericArrayRelease(&array);
  return hit;
}

int CaseTwoVectorsToArray(int failAt) { return ReadingCase(kTwoVectors, failAt); }
int CaseVectorToArray(int failAt) { return ReadingCase(kVector, failAt); }
int CaseVectorToColumnArray(int failAt) { return ReadingCase(kVectorColumn, failAt); }

// Selects the conversion that BuildingCase runs.
enum Builder { kMatrix, kVectorRow, kColumnOnly, kWithHeaders };

int BuildingCase(Builder builder, int failAt) {
  NumericArray matrix, vector;
  NumericArrayInit(&matrix);
  NumericArrayInit(&vector);
  // Both arrays are dimensioned before the window, so their blocks are neither failed nor part of
  // the live counts below.
  EXPECT_TRUE(NumericArrayDimension2(&matrix, 0, 3, 0, 3));
  EXPECT_TRUE(NumericArrayDimension1(&vector, 0, 4));
  // One row for the plain vector and the column-only case, two for the others. The vector case
  // uses four columns and the rest three, which stays within the bounds 0..4 and 0..3 for indexes
  // counted from 1.
  int16_t rows = builder == kVectorRow || builder == kColumnOnly ? 1 : 2;
  int16_t columns = builder == kVectorRow ? 4 : 3, start = 1;
  // An empty header and a longer one stand beside the ordinary one, so three different lengths are
  // converted.
  const char *headers[] = {"x", "", "a somewhat longer header"};
  XLOPER result;
  std::memset(&result, 0x5A, sizeof result);
  XLOPER before = result;
  XLOPER dummy;
  // Aimed at an unrelated record first. The call must therefore set it itself, to null on failure
  // and to the result on success.
  LPXLOPER pointer = &dummy;
  FailingAllocStart(failAt);
  switch (builder) {
    case kMatrix:
      ArrayToMulti(&result, &matrix, &rows, &columns, &start, &pointer);
      break;
    case kVectorRow:
      VectorArrayToMulti(&result, &vector, &rows, &columns, &start, &pointer);
      break;
    case kColumnOnly:
      ColumnArrayToMulti(&result, &matrix, &rows, &columns, &start, &pointer);
      break;
    case kWithHeaders:
      ArrayToMultiWithHeaders(&result, &matrix, headers, &rows, &columns, &start, &pointer);
      break;
  }
  int hit = FailingAllocStop();
  if (hit) {
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(std::memcmp(&result, &before, sizeof result), 0) << "result untouched";
    // The dimensions are passed by pointer and could be changed by the call, so the failing run
    // checks that the row count is as before.
    EXPECT_EQ(rows, builder == kVectorRow || builder == kColumnOnly ? 1 : 2) << "rows untouched";
    // This matters most for the case with headers: it has at least four failure points, so a late
    // failure comes when blocks have already been taken.
    EXPECT_EQ(FailingAllocLive(), 0) << "blocks taken before the failure are freed";
  } else {
    EXPECT_EQ(pointer, &result);
    EXPECT_EQ(result.xltype, xltypeMulti);
    // Releasing the result alone must bring the live count to 0, which shows that no block was
    // left outside it.
    ReleaseValue(&result);
    EXPECT_EQ(FailingAllocLive(), 0) << "the result owns every block it was given";
  }
  NumericArrayRelease(&matrix);
  NumericArrayRelease(&vector);
  return hit;
}

int CaseArrayToMulti(int failAt) { return BuildingCase(kMatrix, failAt); }
int CaseVectorArrayToMulti(int failAt) { return BuildingCase(kVectorRow, failAt); }
int CaseColumnArrayToMulti(int failAt) { return BuildingCase(kColumnOnly, failAt); }
int CaseArrayToMultiWithHeaders(int failAt) { return BuildingCase(kWithHeaders, failAt); }

// The minimum of 4 for the headers case keeps its later failures covered; if the conversion
// reached fewer allocations, the test would fail. The names become parts of test names and must be
// unique.
const FaultCase kCases[] = {
    {"ToCountedStr", CaseToCountedStr, 1},
    {"FromCountedStr", CaseFromCountedStr, 1},
    {"ToCountedWStr", CaseToCountedWStr, 1},
    {"FromCountedWStr", CaseFromCountedWStr, 1},
    {"GetLargeBuffer", CaseLargeBuffer, 1},
    {"BuildRef", CaseBuildRef, 1},
    {"BuildRef12", CaseBuildRef12, 1},
    {"InitRef12", CaseInitRef12, 1},
    {"NumericArrayDimension1", CaseRedimension, 1},
    {"TwoVectorsToArray", CaseTwoVectorsToArray, 1},
    {"VectorToArray", CaseVectorToArray, 1},
    {"VectorToColumnArray", CaseVectorToColumnArray, 1},
    {"ArrayToMulti", CaseArrayToMulti, 1},
    {"VectorArrayToMulti", CaseVectorArrayToMulti, 1},
    {"ColumnArrayToMulti", CaseColumnArrayToMulti, 1},
    {"ArrayToMultiWithHeaders", CaseArrayToMultiWithHeaders, 4},
};

// No shared setup or cleanup is needed, since the cases release what they take, apart from the
// large buffer.
class FrameworkFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FrameworkFaults, EveryAllocationFailureGivesTheDefinedOutcome) {
  // The case function does the checking; only the number of failures met comes back.
  int points = ExerciseEveryFailure(GetParam().call);
  EXPECT_GE(points, GetParam().minimumPoints) << "the failures reached the call";
  RecordProperty("failure_points", points);
}

// The last argument names each instance after its table entry instead of its index, so a failing
// conversion can be seen from the test name.
INSTANTIATE_TEST_SUITE_P(Conversions, FrameworkFaults, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
