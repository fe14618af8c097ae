/*
** Numeric arrays and their conversions to and from Excel's XLOPER arrays:
** reading conversions that check shape and element types and report with a
** message and a status, building conversions that make new heap arrays, and
** element addressing with a shared #N/A for indexes out of range.
*/
#ifndef QUIBLON_FRAMEWORK_ARRAYS_H
#define QUIBLON_FRAMEWORK_ARRAYS_H

#include <stdint.h>

#include "xlapi/xlcall.h"

enum {
  kNumericArrayMaxDimensions = 2,
  /* The longest message of the reading conversions with its terminator: the
  ** caller's message buffer must hold this many bytes. */
  kArrayMessageSize = 37
};

/* An array of doubles with one or two dimensions, each with inclusive 32-bit
** bounds; a two-dimensional array is stored row by row. `dimensions` is 0
** until the first successful dimensioning and never changes afterwards
** (until NumericArrayRelease). `data` holds the elements, or null. */
typedef struct NumericArray {
  int32_t dimensions;
  int32_t lower[kNumericArrayMaxDimensions];
  int32_t upper[kNumericArrayMaxDimensions];
  double *data;
} NumericArray;

/* Makes `array` an array never dimensioned, without storage; it does not
** free storage the record may point at. A null array is ignored. */
void NumericArrayInit(NumericArray *array);

/* Re-dimension to lower..upper (one dimension) or rows rowLower..rowUpper and
** columns columnLower..columnUpper (two), every element 0.0; the old storage
** is freed. -1 on success. 0, with the array untouched, when a bound pair is
** out of order, the array has the other number of dimensions, the size
** cannot be addressed or memory is short. The array owns its storage; free
** it with NumericArrayRelease. */
int32_t NumericArrayDimension1(NumericArray *array, int32_t lower, int32_t upper);
int32_t NumericArrayDimension2(NumericArray *array, int32_t rowLower, int32_t rowUpper,
                               int32_t columnLower, int32_t columnUpper);

/* The address of element i (one dimension) or (i, j) (two), or null when the
** array has another number of dimensions or the index lies outside its
** bounds. The element stays in the array. */
double *NumericArrayAt1(const NumericArray *array, int32_t i);
double *NumericArrayAt2(const NumericArray *array, int32_t i, int32_t j);

/* Frees the storage and makes `array` as NumericArrayInit leaves it, free to
** be dimensioned anew with either number of dimensions. A null array is
** ignored. */
void NumericArrayRelease(NumericArray *array);

/* The number that the reading conversions store for an empty cell: 0.0. */
extern double EmptyCellValue;

/* The shared #N/A values of MultiElement and MultiElement12, refilled on
** every call that returns them. */
extern XLOPER NotAvailableValue;
extern XLOPER12 NotAvailableValue12;

/* The reading conversions copy the numbers of an XLOPER array (type exactly
** xltypeMulti) into `array`, the first value into the element at index
** `*start`. On success `*status` is 1 and `message` is not touched. On a
** failure one fixed message and a zero byte go into `message`, which must
** hold kArrayMessageSize bytes, and `*status` is 0; values stored before an
** offending element stay. A null message or status is not written. Besides
** the shape and type messages below, they give:
**   "Missing numeric array or start": `array` or `start` is null;
**   "Index outside the numeric array": a value would land outside the array
**     (a start that is not 0 or 1, or for MultiToArray an array too small or
**     not two-dimensional); checked before the array changes;
**   "Cannot dimension the numeric array": the array has the other number of
**     dimensions or memory is short; the array keeps what it held.
** The array's storage stays with the caller. */

/* Two vectors side by side: both single columns of equal height, or both
** single rows of equal width, n values each. The array becomes rows 0..n,
** columns 0..2; value i of the first goes to (start + i, 1), of the second
** to (start + i, 2). Messages, in the order checked: "Missing array",
** "Rows 1 array <>  Rows 2 array ", "Arrays must be 1 x n or n x 1",
** "Columns 1 array <>  Columns 2 array ", "Arrays contain non-numeric items"
** (an element not exactly a number, an empty cell included). */
void TwoVectorsToArray(const XLOPER *first, const XLOPER *second, NumericArray *array,
                       const int16_t *start, char *message, int16_t *status);

/* One vector, 1 x n or n x 1 with n >= 2. The array becomes 0..n (one
** dimension); value i goes to start + i, an empty cell as EmptyCellValue.
** Messages: "Missing array", "Array must be n x 1 or 1 x n ",
** "Array contains non-numeric items". */
void VectorToArray(const XLOPER *vector, NumericArray *array, const int16_t *start, char *message,
                   int16_t *status);

/* As VectorToArray, into rows 0..n, columns 0..1: value i goes to
** (start + i, 1). */
void VectorToColumnArray(const XLOPER *vector, NumericArray *array, const int16_t *start,
                         char *message, int16_t *status);

/* Any rows x columns, into the caller's two-dimensional array as it is (not
** re-dimensioned): the value of row i, column j goes to
** (start + i, start + j), row by row; an empty cell as EmptyCellValue.
** Messages: "Missing array", "Arrays contain non-numeric items". */
void MultiToArray(const XLOPER *multi, NumericArray *array, const int16_t *start, char *message,
                  int16_t *status);

/* The building conversions fill `result` as an xltypeMulti whose element
** block is a new zero-filled calloc block with one XLOPER per cell, each
** written cell of type xltypeNum; they then set `*resultPointer` to
** `result`. Block and header strings belong to the caller, who frees them
** with ReleaseValue. Counts and start are read through their pointers. On
** failure (a null argument, rows or columns below 1 except as noted, an
** element that would be read outside `array` or from an array of the other
** number of dimensions, or memory short) `result` and `*rows` are left
** untouched and `*resultPointer` is set to null (when it is not itself
** null). */

/* rows x columns; cell (i, j) takes element (start + i, start + j) of a
** two-dimensional array. */
void ArrayToMulti(LPXLOPER result, const NumericArray *array, const int16_t *rows,
                  const int16_t *columns, const int16_t *start, LPXLOPER *resultPointer);

/* rows x columns from a one-dimensional array, meant for rows or columns 1:
** cell k takes element start + k for k below n, where n is columns when rows
** is 1 and rows otherwise; further cells stay zero-filled (type 0). When
** rows is 1, `*rows` is then set to columns. */
void VectorArrayToMulti(LPXLOPER result, const NumericArray *array, int16_t *rows,
                        const int16_t *columns, const int16_t *start, LPXLOPER *resultPointer);

/* rows x 1, whatever columns is: cell k takes element (start + k, 1) of a
** two-dimensional array. When rows is 1, `*rows` is then set to columns. */
void ColumnArrayToMulti(LPXLOPER result, const NumericArray *array, int16_t *rows,
                        const int16_t *columns, const int16_t *start, LPXLOPER *resultPointer);

/* (rows + 1) x columns: row 0 holds headers[j] for column j as xltypeStr, a
** heap byte-counted string (count byte, at most 254 bytes of the text, zero
** byte; an empty or null text gives count 0); row i from 1 takes element
** (start + i - 1, start + j); rows 0 gives the header row alone. `headers`
** must hold `columns` entries. A header string that cannot be taken fails
** the whole conversion, the strings already taken freed. */
void ArrayToMultiWithHeaders(LPXLOPER result, const NumericArray *array, const char *const *headers,
                             const int16_t *rows, const int16_t *columns, const int16_t *start,
                             LPXLOPER *resultPointer);

/* The element at 0-based row and column of an xltypeMulti, in place (not
** copied). An index outside its counts, a value that is not exactly
** xltypeMulti or a null element block gives NotAvailableValue (or
** NotAvailableValue12), refilled with #N/A. */
LPXLOPER MultiElement(LPXLOPER multi, int16_t row, int16_t column);
LPXLOPER12 MultiElement12(LPXLOPER12 multi, int16_t row, int16_t column);

#endif
