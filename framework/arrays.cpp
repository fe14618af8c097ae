/*
** Numeric arrays, the reading conversions from XLOPER arrays into them, the
** building conversions from them into new heap XLOPER arrays, and element
** addressing. Every index is checked against the array it reaches before
** anything is written, so no conversion touches memory outside an array.
*/
#include "framework/arrays.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

double EmptyCellValue = 0.0;
XLOPER NotAvailableValue = {.val = {.err = xlerrNA}, .xltype = xltypeErr};
XLOPER12 NotAvailableValue12 = {.val = {.err = xlerrNA}, .xltype = xltypeErr};

static const char kMissingArray[] = "Missing array";
static const char kRowsDiffer[] = "Rows 1 array <>  Rows 2 array ";
static const char kNotVectors[] = "Arrays must be 1 x n or n x 1";
static const char kColumnsDiffer[] = "Columns 1 array <>  Columns 2 array ";
static const char kArraysNotNumeric[] = "Arrays contain non-numeric items";
static const char kNotVector[] = "Array must be n x 1 or 1 x n ";
static const char kArrayNotNumeric[] = "Array contains non-numeric items";
static const char kMissingTarget[] = "Missing numeric array or start";
static const char kOutside[] = "Index outside the numeric array";
static const char kCannotDimension[] = "Cannot dimension the numeric array";

static_assert(sizeof kColumnsDiffer == kArrayMessageSize, "the longest message");
static_assert(sizeof kMissingTarget <= kArrayMessageSize, "message fits the buffer");
static_assert(sizeof kOutside <= kArrayMessageSize, "message fits the buffer");
static_assert(sizeof kCannotDimension <= kArrayMessageSize, "message fits the buffer");

enum {
  kTwoVectorColumns = 2,   /* TwoVectorsToArray: columns 0..2 */
  kColumnArrayColumns = 1, /* VectorToColumnArray: columns 0..1 */
  kValueColumn = 1         /* the column that the column forms use */
};

/* Header texts are cut to this many bytes. */
static const size_t kMaxHeaderBytes = 254;

/* ---- numeric arrays ---- */

void NumericArrayInit(NumericArray *array) {
  if (array != NULL) memset(array, 0, sizeof *array);
}

/* Gives `array` `dimensions` dimensions with the bounds in `lower` and
** `upper`, all elements 0.0, freeing the old storage. -1, or 0 with the
** array untouched (see NumericArrayDimension1). */
static int32_t Dimension(NumericArray *array, int32_t dimensions, const int32_t *lower,
                         const int32_t *upper) {
  if (array == NULL) return 0;
  if (array->dimensions != 0 && array->dimensions != dimensions) return 0;
  uint64_t count = 1;
  for (int32_t d = 0; d < dimensions; d++) {
    if (upper[d] < lower[d]) return 0;
    uint64_t extent = (uint64_t)((int64_t)upper[d] - lower[d] + 1);
    if (count > SIZE_MAX / sizeof(double) / extent) return 0;
    count *= extent;
  }
  double *data = (double *)calloc((size_t)count, sizeof(double));
  if (data == NULL) return 0;
  free(array->data);
  array->data = data;
  array->dimensions = dimensions;
  for (int32_t d = 0; d < dimensions; d++) {
    array->lower[d] = lower[d];
    array->upper[d] = upper[d];
  }
  return -1;
}

int32_t NumericArrayDimension1(NumericArray *array, int32_t lower, int32_t upper) {
  return Dimension(array, 1, &lower, &upper);
}

int32_t NumericArrayDimension2(NumericArray *array, int32_t rowLower, int32_t rowUpper,
                               int32_t columnLower, int32_t columnUpper) {
  int32_t lower[2] = {rowLower, columnLower};
  int32_t upper[2] = {rowUpper, columnUpper};
  return Dimension(array, 2, lower, upper);
}

/* True when `count` consecutive indexes from `first` lie in lower..upper;
** always true for no index at all. */
static bool SpanFits(int32_t lower, int32_t upper, int64_t first, int64_t count) {
  return count <= 0 || (first >= lower && first + count - 1 <= upper);
}

/* True when `array` has `dimensions` dimensions and storage. */
static bool HasShape(const NumericArray *array, int32_t dimensions) {
  return array != NULL && array->dimensions == dimensions && array->data != NULL;
}

double *NumericArrayAt1(const NumericArray *array, int32_t i) {
  if (!HasShape(array, 1) || !SpanFits(array->lower[0], array->upper[0], i, 1)) return NULL;
  return &array->data[(int64_t)i - array->lower[0]];
}

double *NumericArrayAt2(const NumericArray *array, int32_t i, int32_t j) {
  if (!HasShape(array, 2) || !SpanFits(array->lower[0], array->upper[0], i, 1) ||
      !SpanFits(array->lower[1], array->upper[1], j, 1))
    return NULL;
  int64_t width = (int64_t)array->upper[1] - array->lower[1] + 1;
  return &array->data[((int64_t)i - array->lower[0]) * width + ((int64_t)j - array->lower[1])];
}

void NumericArrayRelease(NumericArray *array) {
  if (array == NULL) return;
  free(array->data);
  NumericArrayInit(array);
}

/* True when rows first..first+rows-1 and columns firstColumn..+columns-1 all
** lie inside the two-dimensional `array`. */
static bool BlockFits(const NumericArray *array, int64_t first, int64_t rows, int64_t firstColumn,
                      int64_t columns) {
  return HasShape(array, 2) && SpanFits(array->lower[0], array->upper[0], first, rows) &&
         SpanFits(array->lower[1], array->upper[1], firstColumn, columns);
}

/* ---- reading conversions ---- */

/* Reports a failure: the message whole with its zero byte, status 0. */
static void Fail(const char *text, char *message, int16_t *status) {
  if (message != NULL) memcpy(message, text, strlen(text) + 1);
  if (status != NULL) *status = 0;
}

/* Reports a success: status 1, the message untouched. */
static void Succeed(int16_t *status) {
  if (status != NULL) *status = 1;
}

/* True for a value of type exactly xltypeMulti whose element block is there
** for every element its counts promise. */
static bool IsMulti(const XLOPER *value) {
  if (value == NULL || value->xltype != xltypeMulti) return false;
  return value->val.array.lparray != NULL ||
         (int32_t)value->val.array.rows * value->val.array.columns == 0;
}

/* The row and column counts of an xltypeMulti, as 32-bit numbers. */
static int32_t RowsOf(const XLOPER *value) { return value->val.array.rows; }
static int32_t ColumnsOf(const XLOPER *value) { return value->val.array.columns; }

/* The number of a cell that holds a number or is empty, written to `number`;
** false for any other cell. */
static bool ReadNumberOrEmpty(const XLOPER *cell, double *number) {
  if (cell->xltype == xltypeNum) {
    *number = cell->val.num;
    return true;
  }
  if (cell->xltype == xltypeNil) {
    *number = EmptyCellValue;
    return true;
  }
  return false;
}

void TwoVectorsToArray(const XLOPER *first, const XLOPER *second, NumericArray *array,
                       const int16_t *start, char *message, int16_t *status) {
  if (!IsMulti(first) || !IsMulti(second)) return Fail(kMissingArray, message, status);
  if (array == NULL || start == NULL) return Fail(kMissingTarget, message, status);
  int32_t n;
  if (ColumnsOf(first) == 1 && ColumnsOf(second) == 1) {
    if (RowsOf(first) != RowsOf(second)) return Fail(kRowsDiffer, message, status);
    n = RowsOf(first);
  } else {
    if (RowsOf(first) != 1 || RowsOf(second) != 1) return Fail(kNotVectors, message, status);
    if (ColumnsOf(first) != ColumnsOf(second)) return Fail(kColumnsDiffer, message, status);
    n = ColumnsOf(first);
  }
  if (!SpanFits(0, n, *start, n)) return Fail(kOutside, message, status);
  if (!NumericArrayDimension2(array, 0, n, 0, kTwoVectorColumns))
    return Fail(kCannotDimension, message, status);
  for (int32_t i = 0; i < n; i++) {
    const XLOPER *a = &first->val.array.lparray[i];
    const XLOPER *b = &second->val.array.lparray[i];
    if (a->xltype != xltypeNum || b->xltype != xltypeNum)
      return Fail(kArraysNotNumeric, message, status);
    *NumericArrayAt2(array, *start + i, 1) = a->val.num;
    *NumericArrayAt2(array, *start + i, 2) = b->val.num;
  }
  Succeed(status);
}

/* The length of a 1 x n or n x 1 vector with n >= 2, or 0 for any other
** shape. */
static int32_t VectorLength(const XLOPER *vector) {
  int32_t rows = RowsOf(vector), columns = ColumnsOf(vector);
  if (rows == 1 && columns >= 2) return columns;
  if (columns == 1 && rows >= 2) return rows;
  return 0;
}

/* The shared body of the two vector forms: `dimensions` 1 stores value i at
** start + i, 2 at (start + i, kValueColumn) of rows 0..n, columns
** 0..kColumnArrayColumns. */
static void ReadVector(const XLOPER *vector, NumericArray *array, const int16_t *start,
                       int32_t dimensions, char *message, int16_t *status) {
  if (!IsMulti(vector)) return Fail(kMissingArray, message, status);
  if (array == NULL || start == NULL) return Fail(kMissingTarget, message, status);
  int32_t n = VectorLength(vector);
  if (n == 0) return Fail(kNotVector, message, status);
  if (!SpanFits(0, n, *start, n)) return Fail(kOutside, message, status);
  int32_t made = dimensions == 1 ? NumericArrayDimension1(array, 0, n)
                                 : NumericArrayDimension2(array, 0, n, 0, kColumnArrayColumns);
  if (!made) return Fail(kCannotDimension, message, status);
  for (int32_t i = 0; i < n; i++) {
    double number;
    if (!ReadNumberOrEmpty(&vector->val.array.lparray[i], &number))
      return Fail(kArrayNotNumeric, message, status);
    double *slot = dimensions == 1 ? NumericArrayAt1(array, *start + i)
                                   : NumericArrayAt2(array, *start + i, kValueColumn);
    assert(slot != NULL);
    *slot = number;
  }
  Succeed(status);
}

void VectorToArray(const XLOPER *vector, NumericArray *array, const int16_t *start, char *message,
                   int16_t *status) {
  ReadVector(vector, array, start, 1, message, status);
}

void VectorToColumnArray(const XLOPER *vector, NumericArray *array, const int16_t *start,
                         char *message, int16_t *status) {
  ReadVector(vector, array, start, 2, message, status);
}

void MultiToArray(const XLOPER *multi, NumericArray *array, const int16_t *start, char *message,
                  int16_t *status) {
  if (!IsMulti(multi)) return Fail(kMissingArray, message, status);
  if (array == NULL || start == NULL) return Fail(kMissingTarget, message, status);
  int32_t rows = RowsOf(multi), columns = ColumnsOf(multi);
  if (rows > 0 && columns > 0 && !BlockFits(array, *start, rows, *start, columns))
    return Fail(kOutside, message, status);
  for (int32_t i = 0; i < rows; i++) {
    for (int32_t j = 0; j < columns; j++) {
      double number;
      if (!ReadNumberOrEmpty(&multi->val.array.lparray[(int64_t)i * columns + j], &number))
        return Fail(kArraysNotNumeric, message, status);
      *NumericArrayAt2(array, *start + i, *start + j) = number;
    }
  }
  Succeed(status);
}

/* ---- building conversions ---- */

/* A zero-filled block of rows x columns cells, or null when memory is short
** or the counts are below 1. */
static XLOPER *NewCells(int32_t rows, int32_t columns) {
  if (rows < 1 || columns < 1) return NULL;
  return (XLOPER *)calloc((size_t)rows * (size_t)columns, sizeof(XLOPER));
}

/* Makes `cell` the number `number`. */
static void SetNumber(XLOPER *cell, double number) {
  cell->xltype = xltypeNum;
  cell->val.num = number;
}

/* Makes `result` the xltypeMulti over `cells` and points the caller at it. */
static void Finish(LPXLOPER result, XLOPER *cells, int32_t rows, int32_t columns,
                   LPXLOPER *resultPointer) {
  result->xltype = xltypeMulti;
  result->val.array.lparray = cells;
  result->val.array.rows = (uint16_t)rows;
  result->val.array.columns = (uint16_t)columns;
  *resultPointer = result;
}

/* The failure of a building conversion: the caller's pointer cleared. */
static void Refuse(LPXLOPER *resultPointer) {
  if (resultPointer != NULL) *resultPointer = NULL;
}

/* True when the arguments every building conversion reads are there. */
static bool BuildArgumentsGiven(LPXLOPER result, const NumericArray *array, const int16_t *rows,
                                const int16_t *columns, const int16_t *start,
                                LPXLOPER *resultPointer) {
  return result != NULL && array != NULL && rows != NULL && columns != NULL && start != NULL &&
         resultPointer != NULL;
}

/* Fills rows x columns cells with the elements (start + i, start + j); the
** caller has checked that they lie inside the array. */
static void FillNumbers(XLOPER *cells, const NumericArray *array, int32_t rows, int32_t columns,
                        int32_t start) {
  for (int32_t i = 0; i < rows; i++)
    for (int32_t j = 0; j < columns; j++)
      SetNumber(&cells[i * columns + j], *NumericArrayAt2(array, start + i, start + j));
}

void ArrayToMulti(LPXLOPER result, const NumericArray *array, const int16_t *rows,
                  const int16_t *columns, const int16_t *start, LPXLOPER *resultPointer) {
  if (!BuildArgumentsGiven(result, array, rows, columns, start, resultPointer))
    return Refuse(resultPointer);
  if (!BlockFits(array, *start, *rows, *start, *columns)) return Refuse(resultPointer);
  XLOPER *cells = NewCells(*rows, *columns);
  if (cells == NULL) return Refuse(resultPointer);
  FillNumbers(cells, array, *rows, *columns, *start);
  Finish(result, cells, *rows, *columns, resultPointer);
}

void VectorArrayToMulti(LPXLOPER result, const NumericArray *array, int16_t *rows,
                        const int16_t *columns, const int16_t *start, LPXLOPER *resultPointer) {
  if (!BuildArgumentsGiven(result, array, rows, columns, start, resultPointer))
    return Refuse(resultPointer);
  int32_t n = *rows == 1 ? *columns : *rows;
  if (!HasShape(array, 1) || !SpanFits(array->lower[0], array->upper[0], *start, n))
    return Refuse(resultPointer);
  XLOPER *cells = NewCells(*rows, *columns);
  if (cells == NULL) return Refuse(resultPointer);
  for (int32_t k = 0; k < n; k++) SetNumber(&cells[k], *NumericArrayAt1(array, *start + k));
  Finish(result, cells, *rows, *columns, resultPointer);
  if (*rows == 1) *rows = *columns;
}

void ColumnArrayToMulti(LPXLOPER result, const NumericArray *array, int16_t *rows,
                        const int16_t *columns, const int16_t *start, LPXLOPER *resultPointer) {
  if (!BuildArgumentsGiven(result, array, rows, columns, start, resultPointer))
    return Refuse(resultPointer);
  if (!BlockFits(array, *start, *rows, kValueColumn, 1)) return Refuse(resultPointer);
  XLOPER *cells = NewCells(*rows, 1);
  if (cells == NULL) return Refuse(resultPointer);
  for (int32_t k = 0; k < *rows; k++)
    SetNumber(&cells[k], *NumericArrayAt2(array, *start + k, kValueColumn));
  Finish(result, cells, *rows, 1, resultPointer);
  if (*rows == 1) *rows = *columns;
}

/* A heap byte-counted header string: count byte, the text cut to
** kMaxHeaderBytes, a zero byte; an empty or null text gives count 0. Null
** when memory is short. */
static unsigned char *NewHeaderString(const char *text) {
  size_t n = text == NULL ? 0 : strlen(text);
  size_t c = n < kMaxHeaderBytes ? n : kMaxHeaderBytes;
  unsigned char *block = (unsigned char *)malloc(c + 2);
  if (block == NULL) return NULL;
  block[0] = (unsigned char)c;
  if (c > 0) memcpy(block + 1, text, c);
  block[c + 1] = 0;
  return block;
}

/* Frees the first `count` header strings of `cells` and the block. */
static void DropCells(XLOPER *cells, int32_t count) {
  for (int32_t j = 0; j < count; j++) free(cells[j].val.str);
  free(cells);
}

void ArrayToMultiWithHeaders(LPXLOPER result, const NumericArray *array, const char *const *headers,
                             const int16_t *rows, const int16_t *columns, const int16_t *start,
                             LPXLOPER *resultPointer) {
  if (!BuildArgumentsGiven(result, array, rows, columns, start, resultPointer) || headers == NULL)
    return Refuse(resultPointer);
  if (*rows < 0 || !BlockFits(array, *start, *rows, *start, *columns)) return Refuse(resultPointer);
  int32_t columnCount = *columns;
  XLOPER *cells = NewCells(*rows + 1, columnCount);
  if (cells == NULL) return Refuse(resultPointer);
  for (int32_t j = 0; j < columnCount; j++) {
    unsigned char *header = NewHeaderString(headers[j]);
    if (header == NULL) {
      DropCells(cells, j);
      return Refuse(resultPointer);
    }
    cells[j].xltype = xltypeStr;
    cells[j].val.str = header;
  }
  FillNumbers(cells + columnCount, array, *rows, columnCount, *start);
  Finish(result, cells, *rows + 1, columnCount, resultPointer);
}

/* ---- addressing ---- */

LPXLOPER MultiElement(LPXLOPER multi, int16_t row, int16_t column) {
  if (multi != NULL && multi->xltype == xltypeMulti && multi->val.array.lparray != NULL &&
      row >= 0 && row < multi->val.array.rows && column >= 0 && column < multi->val.array.columns)
    return &multi->val.array.lparray[(int32_t)row * multi->val.array.columns + column];
  NotAvailableValue.xltype = xltypeErr;
  NotAvailableValue.val.err = xlerrNA;
  return &NotAvailableValue;
}

LPXLOPER12 MultiElement12(LPXLOPER12 multi, int16_t row, int16_t column) {
  if (multi != NULL && multi->xltype == xltypeMulti && multi->val.array.lparray != NULL &&
      row >= 0 && row < multi->val.array.rows && column >= 0 && column < multi->val.array.columns)
    return &multi->val.array.lparray[(int64_t)row * multi->val.array.columns + column];
  NotAvailableValue12.xltype = xltypeErr;
  NotAvailableValue12.val.err = xlerrNA;
  return &NotAvailableValue12;
}
