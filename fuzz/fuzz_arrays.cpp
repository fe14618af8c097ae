/*
** Fuzz target: the conversions between Excel arrays and NumericArrays and
** the element accessors, on random shapes, element types, starts and array
** states. Message buffers are exactly kArrayMessageSize bytes; built arrays
** are checked cell by cell and released with ReleaseValue, so the sanitizers
** see any stray write and the leak checker any lost block.
*/
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "framework/arrays.h"
#include "framework/values.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/value_decoder.h"

namespace {

// kUnwritten fills buffers so that stray writes show. kStatusUnset is neither 0 nor 1, so a
// conversion that forgets to set its status fails CheckReport. kOperations counts four readings,
// four buildings and the element accessors.
enum { kUnwritten = 0x55, kStatusUnset = 0x7777, kMaxHeaderColumns = 64, kOperations = 9 };

// Compared with strcmp, so the double and trailing spaces count. A message changed in the
// conversions must be changed here as well.
const char *const kMessages[] = {"Missing array",
                                 "Rows 1 array <>  Rows 2 array ",
                                 "Arrays must be 1 x n or n x 1",
                                 "Columns 1 array <>  Columns 2 array ",
                                 "Arrays contain non-numeric items",
                                 "Array must be n x 1 or 1 x n ",
                                 "Array contains non-numeric items",
                                 "Missing numeric array or start",
                                 "Index outside the numeric array",
                                 "Cannot dimension the numeric array"};

/* An XLOPER argument, mostly a vector or small matrix of numbers with some
** empty cells and texts, otherwise any value. */
void DecodeArrayArgument(FuzzInput *in, FuzzArena *arena, XLOPER *out) {
  // 48 of the 256 byte values lead to an arbitrary value; the rest build an array, so most inputs
  // get past the type test.
  uint8_t kind = FuzzByte(in);
  if (kind >= 208) {
    DecodeValue4(in, arena, out, 1);
    return;
  }
  // The remainder of kind by 3 picks the shape: 0 a row, 1 a column, 2 a matrix of one to four
  // columns. With kind 5, then bytes 6 and 2, n is 7 and the array is 7 x 3.
  uint16_t n = (uint16_t)(1 + FuzzByte(in) % 12);
  uint16_t rows = kind % 3 == 0 ? 1 : n;
  uint16_t columns = kind % 3 == 1 ? 1 : kind % 3 == 0 ? n : (uint16_t)(1 + FuzzByte(in) % 4);
  size_t cells = (size_t)rows * columns;
  XLOPER *elements = (XLOPER *)FuzzArenaAlloc(arena, sizeof(XLOPER) * cells);
  for (size_t i = 0; i < cells; i++) {
    uint8_t e = FuzzByte(in);
    if (e < 200) {
      elements[i].xltype = xltypeNum;
      // The cast through int8_t yields negative numbers too: 127 stays 127, while 199 becomes -57.
      elements[i].val.num = (double)(int8_t)e;
    } else if (e < 230) {
      elements[i].xltype = xltypeNil;
    } else {
      DecodeValue4(in, arena, &elements[i], 0);
    }
  }
  memset(out, 0, sizeof *out);
  out->xltype = xltypeMulti;
  out->val.array.lparray = elements;
  out->val.array.rows = rows;
  out->val.array.columns = columns;
}

int16_t DecodeStart(FuzzInput *in) {
  uint8_t kind = FuzzByte(in);
  // Seven in eight starts are 0 or 1, the useful bases. The rest take any 16-bit value, negative
  // or near the limit, to strain the index arithmetic.
  if (kind < 224) return (int16_t)(kind % 2);
  return (int16_t)FuzzU16(in);
}

/* A NumericArray never dimensioned, or with small random bounds in one or
** two dimensions. */
void DecodeNumericArray(FuzzInput *in, NumericArray *array) {
  NumericArrayInit(array);
  uint8_t kind = FuzzByte(in);
  // The lower bound lies in -1..2 and the upper between lower - 1 and lower + 14, so a range whose
  // upper bound is below its lower one also occurs.
  int32_t lower = (int32_t)(FuzzByte(in) % 4) - 1;
  int32_t upper = lower + (int32_t)(FuzzByte(in) % 16) - 1;
  if (kind % 3 == 1) {
    NumericArrayDimension1(array, lower, upper);
  } else if (kind % 3 == 2) {
    int32_t columnLower = (int32_t)(FuzzByte(in) % 4) - 1;
    int32_t columnUpper = columnLower + (int32_t)(FuzzByte(in) % 8) - 1;
    NumericArrayDimension2(array, lower, upper, columnLower, columnUpper);
  }
  // Without dimensions there are no bounds to read, so the array stays as it is.
  if (array->dimensions == 0) return;
  size_t cells = 1;
  // Bounds are inclusive, hence the + 1: 0..3 by 1..2 makes 4 * 2 = 8 cells.
  for (int d = 0; d < array->dimensions; d++)
    cells *= (size_t)(array->upper[d] - array->lower[d] + 1);
  for (size_t i = 0; i < cells; i++) array->data[i] = (double)FuzzByte(in);
}

void CheckReport(const char *message, int16_t status) {
  FUZZ_CHECK(status == 0 || status == 1, "status 0 or 1");
  if (status == 1) {
    // The whole buffer is compared, not just its first byte, so even a partial write on success is
    // found.
    for (int i = 0; i < kArrayMessageSize; i++)
      FUZZ_CHECK((unsigned char)message[i] == kUnwritten, "success leaves the message");
    return;
  }
  // A buffer left untouched has no terminating zero, yet strcmp stops at its first byte, since
  // none of the known messages starts with the fill character.
  for (const char *known : kMessages)
    if (strcmp(message, known) == 0) return;
  FuzzFail("a failure writes one of the fixed messages");
}

/* Equal numbers, or both NaN. */
int Same(const double *slot, double expected) {
  // A null slot means the accessor found the index outside the array, which counts as a mismatch.
  if (slot == nullptr) return 0;
  if (isnan(expected)) return isnan(*slot);
  return *slot == expected;
}

// For one dimension j is ignored, so callers can use the same call whatever shape a conversion
// produced.
double *At(const NumericArray *array, int32_t i, int32_t j) {
  return array->dimensions == 1 ? NumericArrayAt1(array, i) : NumericArrayAt2(array, i, j);
}

/* Value k of a vector argument, in reading order. */
double VectorValue(const XLOPER *v, int32_t k) {
  const XLOPER *e = &v->val.array.lparray[k];
  // Anything that is not a number is expected to read back as EmptyCellValue. Callers ask only
  // after status 1, when the conversion has accepted the elements.
  return e->xltype == xltypeNum ? e->val.num : EmptyCellValue;
}

void CheckReading(FuzzInput *in, FuzzArena *arena, int which) {
  XLOPER first, second;
  DecodeArrayArgument(in, arena, &first);
  // Decoded for every operation although only operation 0 uses it, which keeps the input layout
  // the same for all four.
  DecodeArrayArgument(in, arena, &second);
  NumericArray array;
  // The target may already have dimensions and data, so the conversions are also tried on an array
  // that is in use.
  DecodeNumericArray(in, &array);
  int16_t start = DecodeStart(in);
  char *message = (char *)FuzzArenaAlloc(arena, kArrayMessageSize);
  memset(message, kUnwritten, kArrayMessageSize);
  int16_t status = (int16_t)kStatusUnset;
  switch (which) {
    case 0:
      TwoVectorsToArray(&first, &second, &array, &start, message, &status);
      break;
    case 1:
      VectorToArray(&first, &array, &start, message, &status);
      break;
    case 2:
      VectorToColumnArray(&first, &array, &start, message, &status);
      break;
    default:
      MultiToArray(&first, &array, &start, message, &status);
      break;
  }
  CheckReport(message, status);
  // Success is taken to mean that both vectors have equally many items, all numeric: the count
  // comes from the first alone and val.num is read without a type test. The vectors land in
  // columns 1 and 2, whatever the start is.
  if (status == 1 && which == 0) {
    int32_t n = first.val.array.rows * first.val.array.columns;
    for (int32_t i = 0; i < n; i++) {
      double *a = At(&array, start + i, 1), *b = At(&array, start + i, 2);
      FUZZ_CHECK(Same(a, first.val.array.lparray[i].val.num) &&
                     Same(b, second.val.array.lparray[i].val.num),
                 "both vectors side by side");
    }
  }
  if (status == 1 && (which == 1 || which == 2)) {
    int32_t n = first.val.array.rows * first.val.array.columns;
    for (int32_t i = 0; i < n; i++) {
      double *a = which == 1 ? At(&array, start + i, 0) : At(&array, start + i, 1);
      FUZZ_CHECK(Same(a, VectorValue(&first, i)), "the vector in order");
    }
  }
  // Here the start shifts both indexes. In a 2 x 3 matrix with start 1, item 5 is row 1, column 2
  // and must be found at (2, 3).
  if (status == 1 && which == 3) {
    int32_t rows = first.val.array.rows, columns = first.val.array.columns;
    for (int32_t i = 0; i < rows; i++)
      for (int32_t j = 0; j < columns; j++) {
        double *a = At(&array, start + i, start + j);
        FUZZ_CHECK(Same(a, VectorValue(&first, i * columns + j)), "the matrix row by row");
      }
  }
  NumericArrayRelease(&array);
}

int16_t DecodeCount(FuzzInput *in) {
  uint8_t kind = FuzzByte(in);
  // Mostly 0 to 11, sometimes 0 to -2, and rarely up to 199, so empty, negative and too large
  // counts all reach the builders.
  if (kind < 200) return (int16_t)(kind % 12);
  if (kind < 240) return (int16_t) - (kind % 3);
  return (int16_t)(FuzzU16(in) % 200);
}

void CheckBuilding(FuzzInput *in, FuzzArena *arena, int which) {
  NumericArray array;
  DecodeNumericArray(in, &array);
  int16_t rows = DecodeCount(in), columns = DecodeCount(in), start = DecodeStart(in);
  // Limits how many header texts are decoded. It precedes the allocation, so `headers` has an
  // entry for each column passed on.
  if (which == 3 && columns > kMaxHeaderColumns) columns = kMaxHeaderColumns;
  int16_t rowsBefore = rows;
  XLOPER result;
  // A recognisable pattern, saved in `before`, lets the failure path prove that the result was not
  // touched.
  memset(&result, kUnwritten, sizeof result);
  XLOPER before = result;
  // Starts at a record that is neither null nor `result`, so a builder that never sets the pointer
  // fails the check for a built array.
  LPXLOPER pointer = &before;
  const char **headers = nullptr;
  switch (which) {
    case 0:
      ArrayToMulti(&result, &array, &rows, &columns, &start, &pointer);
      break;
    case 1:
      VectorArrayToMulti(&result, &array, &rows, &columns, &start, &pointer);
      break;
    case 2:
      ColumnArrayToMulti(&result, &array, &rows, &columns, &start, &pointer);
      break;
    default: {
      // Keeps the allocation at one entry or more when columns is zero or negative.
      int32_t n = columns > 0 ? columns : 1;
      headers = (const char **)FuzzArenaAlloc(arena, sizeof(char *) * (size_t)n);
      // One header in sixteen is null, and the length limit of 300 lets texts go past the cut at
      // 254 bytes.
      for (int32_t j = 0; j < n; j++)
        headers[j] = FuzzByte(in) < 16 ? nullptr : DecodeNarrowText(in, arena, 300);
      ArrayToMultiWithHeaders(&result, &array, headers, &rows, &columns, &start, &pointer);
      break;
    }
  }
  if (pointer == nullptr) {
    FUZZ_CHECK(memcmp(&result, &before, sizeof result) == 0 && rows == rowsBefore,
               "a failed build leaves the result and the rows");
    // After a failure the result still holds the fill pattern, so it must not go to ReleaseValue;
    // only the numeric array is released.
    NumericArrayRelease(&array);
    return;
  }
  FUZZ_CHECK(pointer == &result && result.xltype == xltypeMulti && result.val.array.lparray,
             "a built array");
  int32_t outRows = result.val.array.rows, outColumns = result.val.array.columns;
  for (int32_t i = 0; i < outRows; i++)
    for (int32_t j = 0; j < outColumns; j++) {
      const XLOPER *e = &result.val.array.lparray[i * outColumns + j];
      if (which == 0) {
        double *a = At(&array, start + i, start + j);
        FUZZ_CHECK(e->xltype == xltypeNum && a && e->val.num == *a, "cell (i, j)");
      } else if (which == 3 && i == 0) {
        FUZZ_CHECK(e->xltype == xltypeStr && e->val.str != nullptr, "a header text");
        size_t n = headers[j] == nullptr ? 0 : strlen(headers[j]);
        // A header of 300 bytes gives a count of 254, with a zero expected at byte 255. A null
        // header counts as an empty text.
        size_t c = n < 254 ? n : 254;
        FUZZ_CHECK(e->val.str[0] == c &&
                       memcmp(e->val.str + 1, headers[j] ? headers[j] : "", c) == 0 &&
                       e->val.str[c + 1] == 0,
                   "the header cut to 254 bytes");
      } else if (which == 3) {
        // Row 0 holds the headers, so output row 1 corresponds to array row `start`.
        double *a = At(&array, start + i - 1, start + j);
        FUZZ_CHECK(e->xltype == xltypeNum && a && e->val.num == *a, "cell (i - 1, j)");
      }
    }
  // Frees what the builder allocated. The source headers belong to the arena and stay valid until
  // the entry point releases it.
  ReleaseValue(&result);
  NumericArrayRelease(&array);
}

void CheckElements(FuzzInput *in, FuzzArena *arena) {
  XLOPER multi4;
  XLOPER12 multi12;
  DecodeArrayArgument(in, arena, &multi4);
  DecodeValue12(in, arena, &multi12, 1);
  // The first byte picks the range and the next supplies the value: usually 0 to 15, which
  // straddles the edges of arrays of up to 12 rows, otherwise any 16-bit number, negative ones
  // included.
  int16_t row = (int16_t)(FuzzByte(in) < 200 ? FuzzByte(in) % 16 : FuzzU16(in));
  int16_t column = (int16_t)(FuzzByte(in) < 200 ? FuzzByte(in) % 16 : FuzzU16(in));
  LPXLOPER e4 = MultiElement(&multi4, row, column);
  // Repeats the bounds rule independently of the accessor. Elements lie row by row, so (2, 1) in
  // an array of 4 columns is element 9.
  if (multi4.xltype == xltypeMulti && row >= 0 && column >= 0 && row < multi4.val.array.rows &&
      column < multi4.val.array.columns)
    FUZZ_CHECK(e4 == &multi4.val.array.lparray[row * multi4.val.array.columns + column],
               "the element in place");
  else
    FUZZ_CHECK(e4 == &NotAvailableValue && e4->xltype == xltypeErr && e4->val.err == xlerrNA,
               "#N/A outside the array");
  // The same rule for the wide records, whose outside answer is a separate shared record,
  // NotAvailableValue12.
  LPXLOPER12 e12 = MultiElement12(&multi12, row, column);
  if (multi12.xltype == xltypeMulti && row >= 0 && column >= 0 && row < multi12.val.array.rows &&
      column < multi12.val.array.columns)
    FUZZ_CHECK(e12 == &multi12.val.array.lparray[row * multi12.val.array.columns + column],
               "the element in place");
  else
    FUZZ_CHECK(e12 == &NotAvailableValue12 && e12->xltype == xltypeErr && e12->val.err == xlerrNA,
               "#N/A outside the array");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in;
  FuzzInputInit(&in, data, size);
  FuzzArena arena;
  // Byte 15 gives 15 % 9 = 6, which is building operation 2. Raising kOperations alone would only
  // send more inputs to CheckElements.
  int which = FuzzByte(&in) % kOperations;
  if (which < 4)
    CheckReading(&in, &arena, which);
  else if (which < 8)
    CheckBuilding(&in, &arena, which - 4);
  else
    CheckElements(&in, &arena);
  // Arguments, headers and the message buffer live in the arena, so it goes only after the checks
  // have finished with them.
  FuzzArenaRelease(&arena);
  return 0;
}
