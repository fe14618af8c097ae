/*
** Numeric arrays and the conversions between them and XLOPER arrays: the
** reading conversions' messages, status and kept values, the shapes and
** cells of the built arrays, element addressing, and the refusals of
** indexes that would lead outside an array.
*/
#include "framework/arrays.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "framework/values.h"

namespace {

/* ---- cells and XLOPER arrays ---- */

unsigned char kCountedText[] = {1, 't', 0};

/* Cells of each kind that the reading conversions tell apart: a number, an
** empty cell, an error and a text (pointing at kCountedText). */
XLOPER Num(double number) {
  // The empty braces zero the whole cell, so the members a kind does not set hold zeros and not
  // stray stack contents.
  XLOPER cell = {};
  cell.xltype = xltypeNum;
  cell.val.num = number;
  return cell;
}

// An empty cell separates the conversions: the cases below expect VectorToArray,
// VectorToColumnArray and MultiToArray to read it as 0, while TwoVectorsToArray refuses it as
// non-numeric.
XLOPER Nil() {
  XLOPER cell = {};
  cell.xltype = xltypeNil;
  return cell;
}

XLOPER Err() {
  XLOPER cell = {};
  cell.xltype = xltypeErr;
  cell.val.err = xlerrDiv0;
  return cell;
}

XLOPER Text() {
  XLOPER cell = {};
  cell.xltype = xltypeStr;
  // Text cells share this one static buffer and do not own it, so copying cells between vectors is
  // harmless and nothing may free the string.
  cell.val.str = kCountedText;
  return cell;
}

/* The shape and cells of an argument; rows 0 means a plain number. */
struct Shape {
  int rows;
  int columns;
  std::vector<XLOPER> cells;
};

/* A single column, a single row, and a plain number that is no array. */
Shape Column(std::vector<XLOPER> cells) {
  int n = (int)cells.size();
  return Shape{n, 1, cells};
}
Shape Row(std::vector<XLOPER> cells) {
  int n = (int)cells.size();
  return Shape{1, n, cells};
}
// Rows 0 makes Argument take the single cell as the value itself, so the conversion sees a number
// of type xltypeNum where it expects an array.
Shape NotArray() { return Shape{0, 0, {Num(5)}}; }

/* An XLOPER built from a Shape; the cells live as long as the object. */
struct Argument {
  // This is a private copy of the shape's cells. The value's lparray points into it, so the vector
  // must not be resized once the constructor has run.
  std::vector<XLOPER> cells;
  XLOPER value = {};
  explicit Argument(const Shape &shape) : cells(shape.cells) {
    if (shape.rows == 0) {
      // A shape with rows 0 must hold at least one cell, because the first is read without a
      // check.
      value = cells[0];
      return;
    }
    value.xltype = xltypeMulti;
    // The address is taken from the member and not from the shape, so the Shape may be a
    // temporary, as in Argument vector(Row({...})).
    value.val.array.lparray = cells.data();
    value.val.array.rows = (uint16_t)shape.rows;
    value.val.array.columns = (uint16_t)shape.columns;
  }
  // A copied Argument would carry an lparray that still points into the cells of the original, and
  // would dangle once that one is gone. Copying is therefore ruled out.
  Argument(const Argument &) = delete;
  Argument &operator=(const Argument &) = delete;
};

/* ---- numeric arrays ---- */

/* A NumericArray released at the end of the test. */
struct Holder {
  NumericArray array;
  // Initialising comes first because the dimensioning calls look at the state already in the
  // array: one that has a different number of dimensions is refused.
  Holder() { NumericArrayInit(&array); }
  ~Holder() { NumericArrayRelease(&array); }
  // Two holders with the same array would both release it, so a Holder cannot be copied.
  Holder(const Holder &) = delete;
  Holder &operator=(const Holder &) = delete;
};

/* The contents of a two-dimensional array, row by row, read through the
** bounds-checked accessor. */
std::vector<double> Contents2(const NumericArray &array) {
  std::vector<double> out;
  // Both bounds are inclusive. The accessor's result is dereferenced unchecked, so the array must
  // have exactly two dimensions; for a mismatch the accessor gives null.
  for (int32_t i = array.lower[0]; i <= array.upper[0]; i++)
    for (int32_t j = array.lower[1]; j <= array.upper[1]; j++)
      out.push_back(*NumericArrayAt2(&array, i, j));
  return out;
}

/* The contents of a one-dimensional array. */
std::vector<double> Contents1(const NumericArray &array) {
  std::vector<double> out;
  for (int32_t i = array.lower[0]; i <= array.upper[0]; i++)
    out.push_back(*NumericArrayAt1(&array, i));
  return out;
}

/* Fills every element with 9.0: what a caller had before a failed call. */
void FillWithNines(NumericArray *array) {
  // The element count is the product of the extents, with inclusive bounds: 0..1 by 0..2 gives 2 *
  // 3 = 6. The array must already be dimensioned, since with no dimensions the count stays 1 and
  // the loop would still write to data.
  size_t count = 1;
  for (int32_t d = 0; d < array->dimensions; d++)
    count *= (size_t)(array->upper[d] - array->lower[d] + 1);
  for (size_t k = 0; k < count; k++) array->data[k] = 9.0;
}

// Uses bounds that do not start at 0, rows 1..2 and columns -1..1, so that an offset computed
// without subtracting the lower bounds shows up. With three columns, (1, 0) lies at 0 * 3 + 1 = 1
// and (2, -1) at 1 * 3 + 0 = 3.
TEST(NumericArray, DimensionsZeroFilledAndChecksBounds) {
  Holder h;
  // The dimensioning calls report success as -1 and refusal as 0, so a test for a positive result
  // would be wrong.
  ASSERT_EQ(NumericArrayDimension2(&h.array, 1, 2, -1, 1), -1);
  EXPECT_EQ(Contents2(h.array), std::vector<double>(6, 0.0));
  *NumericArrayAt2(&h.array, 1, 0) = 5.0;
  EXPECT_EQ(h.array.data[1], 5.0) << "row-major storage";
  *NumericArrayAt2(&h.array, 2, -1) = 6.0;
  EXPECT_EQ(h.array.data[3], 6.0) << "row-major storage";

  // The first four pairs each miss one bound by one. The last pair takes the extremes, where
  // subtracting the lower bounds 1 and -1 in 32 bits would overflow.
  const struct {
    int32_t i, j;
  } outside[] = {{0, 0}, {3, 0}, {1, -2}, {1, 2}, {INT32_MIN, INT32_MAX}};
  for (const auto &c : outside)
    EXPECT_EQ(NumericArrayAt2(&h.array, c.i, c.j), nullptr) << c.i << "," << c.j;
  EXPECT_EQ(NumericArrayAt1(&h.array, 1), nullptr) << "wrong number of dimensions";

  // The same number of dimensions with other bounds is accepted and the contents start again at
  // zero. Element 1 held 5.0 before, so a block reused without clearing would fail the next check.
  ASSERT_EQ(NumericArrayDimension2(&h.array, 0, 1, 0, 0), -1) << "re-dimensioning";
  EXPECT_EQ(Contents2(h.array), std::vector<double>(2, 0.0));
}

TEST(NumericArray, RefusedDimensioningLeavesTheArrayAsItWas) {
  Holder h;
  ASSERT_EQ(NumericArrayDimension1(&h.array, 0, 2), -1);
  FillWithNines(&h.array);
  // Both refused calls run while this table is being initialised, so the checks after the loop see
  // the array after the two of them together.
  const struct {
    const char *name;
    int32_t result;
  } cases[] = {
      {"other number of dimensions", NumericArrayDimension2(&h.array, 0, 1, 0, 1)},
      {"reversed bounds", NumericArrayDimension1(&h.array, 3, 2)},
  };
  for (const auto &c : cases) EXPECT_EQ(c.result, 0) << c.name;
  EXPECT_EQ(h.array.dimensions, 1);
  EXPECT_EQ(Contents1(h.array), std::vector<double>(3, 9.0));
  EXPECT_EQ(NumericArrayDimension1(nullptr, 0, 1), 0);

  // Each extent is 2147483647, so the product is close to 2 to the 62nd elements. The product has
  // to be refused before it wraps, and the fresh array must stay undimensioned with no data.
  Holder fresh;
  EXPECT_EQ(NumericArrayDimension2(&fresh.array, 0, INT32_MAX - 1, 0, INT32_MAX - 1), 0)
      << "a size beyond addressable memory";
  EXPECT_EQ(fresh.array.dimensions, 0);
  EXPECT_EQ(fresh.array.data, nullptr);

  // Releasing also forgets the number of dimensions: the same array refused a two-dimensional
  // shape at the top of this test and accepts it now.
  NumericArrayRelease(&h.array);
  EXPECT_EQ(h.array.data, nullptr);
  EXPECT_EQ(NumericArrayDimension2(&h.array, 0, 1, 0, 1), -1) << "released arrays start afresh";
}

/* ---- reading conversions ---- */

const char kUntouched[] = "untouched";
// Being empty is what marks it: the loops test contents.empty() and then compare with the nines
// stored before the call.
const std::vector<double> kKept; /* expected: the array as it was before */

/* Message buffer of exactly the documented size, with guard bytes behind. */
struct Report {
  char message[kArrayMessageSize + 8];
  // Starts at 7, neither the 1 of success nor the 0 of failure, so a conversion that never writes
  // its status fails either check.
  int16_t status = 7;
  Report() {
    // The guard value goes over the whole buffer first and the text, with its terminating null,
    // over the front. In the other order the text would be lost.
    memset(message, 'G', sizeof message);
    memcpy(message, kUntouched, sizeof kUntouched);
  }
  void Expect(const char *expectedMessage) const {
    // The bytes from kArrayMessageSize on must still be 'G'. A failed ASSERT leaves only this
    // method, and the calling test goes on.
    for (size_t k = kArrayMessageSize; k < sizeof message; k++)
      ASSERT_EQ(message[k], 'G') << "written past the buffer";
    if (expectedMessage == nullptr) {
      // Success sets the status to 1 and leaves the message buffer alone, so callers cannot expect
      // an empty message after a good call.
      EXPECT_EQ(status, 1);
      EXPECT_STREQ(message, kUntouched);
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_STREQ(message, expectedMessage);
      // Adds one for the terminating null, which must fit within the documented size too.
      EXPECT_LE(strlen(message) + 1, (size_t)kArrayMessageSize);
    }
  }
};

struct TwoVectorsCase {
  const char *name;
  Shape first, second;
  int16_t start;
  const char *message;          /* null: success */
  std::vector<double> contents; /* rows 0..n, columns 0..2; kKept: untouched */
};

// For n values the result is dimensioned 0..n by 0..2, and pair k lands in row start + k, the
// first vector in column 1 and the second in column 2. Unused places stay 0: with start 1 that is
// row 0, with start 0 it is row n.
TEST(TwoVectorsToArray, ChecksShapesAndTypesAndFillsColumnsOneAndTwo) {
  // Shape and start errors are found before the array is touched, hence kKept. A non-numeric cell
  // is found later, when the array is already re-dimensioned and zeroed, and the pairs before it
  // stay. A pair is stored only if both cells are numbers: with the second vector's first cell
  // empty, even the first vector's 1 is missing.
  const TwoVectorsCase cases[] = {
      {"two columns, start 1",
       Column({Num(1), Num(2), Num(3)}),
       Column({Num(4), Num(5), Num(6)}),
       1,
       nullptr,
       {0, 0, 0, 0, 1, 4, 0, 2, 5, 0, 3, 6}},
      {"two rows, start 0",
       Row({Num(1), Num(2)}),
       Row({Num(3), Num(4)}),
       0,
       nullptr,
       {0, 1, 3, 0, 2, 4, 0, 0, 0}},
      {"two single cells", Column({Num(8)}), Column({Num(9)}), 0, nullptr, {0, 8, 9, 0, 0, 0}},
      {"column of 3 and column of 4", Column({Num(1), Num(2), Num(3)}),
       Column({Num(1), Num(2), Num(3), Num(4)}), 1, "Rows 1 array <>  Rows 2 array ", kKept},
      {"column of 3 and row of 3", Column({Num(1), Num(2), Num(3)}), Row({Num(1), Num(2), Num(3)}),
       1, "Arrays must be 1 x n or n x 1", kKept},
      {"row of 2 and row of 3", Row({Num(1), Num(2)}), Row({Num(1), Num(2), Num(3)}), 1,
       "Columns 1 array <>  Columns 2 array ", kKept},
      {"first not an array", NotArray(), Column({Num(1)}), 1, "Missing array", kKept},
      {"second not an array", Column({Num(1)}), NotArray(), 1, "Missing array", kKept},
      {"empty cell in the first",
       Column({Num(1), Nil()}),
       Column({Num(3), Num(4)}),
       0,
       "Arrays contain non-numeric items",
       {0, 1, 3, 0, 0, 0, 0, 0, 0}},
      {"empty cell in the second",
       Column({Num(1), Num(2)}),
       Column({Nil(), Num(4)}),
       0,
       "Arrays contain non-numeric items",
       {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"text at position 2 keeps positions 0 and 1",
       Column({Num(1), Num(2), Text()}),
       Column({Num(4), Num(5), Num(6)}),
       1,
       "Arrays contain non-numeric items",
       {0, 0, 0, 0, 1, 4, 0, 2, 5, 0, 0, 0}},
      {"start 2 leads outside", Column({Num(1)}), Column({Num(2)}), 2,
       "Index outside the numeric array", kKept},
      {"start -1 leads outside", Column({Num(1)}), Column({Num(2)}), -1,
       "Index outside the numeric array", kKept},
  };
  for (const TwoVectorsCase &c : cases) {
    SCOPED_TRACE(c.name);
    Argument first(c.first), second(c.second);
    Holder h;
    // The old shape has two rows of three, six nines in all. A refused call must leave both the
    // shape and the nines, and comparing with a vector of six checks the two together.
    ASSERT_EQ(NumericArrayDimension2(&h.array, 0, 1, 0, 2), -1);
    FillWithNines(&h.array);
    Report report;
    TwoVectorsToArray(&first.value, &second.value, &h.array, &c.start, report.message,
                      &report.status);
    report.Expect(c.message);
    if (c.contents.empty()) {
      EXPECT_EQ(Contents2(h.array), std::vector<double>(6, 9.0)) << "the array changed";
    } else {
      // The row bound follows from the expected contents at three per row: 12 values give 12 / 3 -
      // 1 = 3, that is rows 0..3 for vectors of three.
      EXPECT_EQ(h.array.upper[0], (int32_t)(c.contents.size() / 3) - 1);
      EXPECT_EQ(h.array.upper[1], 2);
      EXPECT_EQ(Contents2(h.array), c.contents);
    }
  }
}

struct VectorCase {
  const char *name;
  Shape vector;
  int16_t start;
  const char *message;          /* null: success */
  std::vector<double> contents; /* 0..n; kKept: untouched */
};

/* Both vector forms read the same values; the column form places value k
** of the one-dimensional result in (k, 1) of a two-column array. */
TEST(VectorConversions, ChecksShapeAndTypesInBothForms) {
  // The result has n + 1 elements, 0..n, so a row of three at start 0 gives {7, 0, 9, 0} with the
  // last one unused. Unlike TwoVectorsToArray, these forms refuse a single cell. A text or error
  // stops the reading but keeps the values already stored.
  const VectorCase cases[] = {
      {"row with an empty cell", Row({Num(7), Nil(), Num(9)}), 0, nullptr, {7, 0, 9, 0}},
      {"column, start 1", Column({Num(1), Num(2)}), 1, nullptr, {0, 1, 2}},
      {"single cell", Column({Num(1)}), 0, "Array must be n x 1 or 1 x n ", kKept},
      {"two by two", Shape{2, 2, {Num(1), Num(2), Num(3), Num(4)}}, 0,
       "Array must be n x 1 or 1 x n ", kKept},
      {"a number, not an array", NotArray(), 0, "Missing array", kKept},
      {"text at position 1",
       Row({Num(1), Text(), Num(3)}),
       0,
       "Array contains non-numeric items",
       {1, 0, 0, 0}},
      {"an error value", Column({Num(1), Err()}), 0, "Array contains non-numeric items", {1, 0, 0}},
      {"start 2 leads outside", Row({Num(1), Num(2)}), 2, "Index outside the numeric array", kKept},
      {"start -1 leads outside", Row({Num(1), Num(2)}), -1, "Index outside the numeric array",
       kKept},
  };
  for (const VectorCase &c : cases) {
    for (bool columnForm : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (columnForm ? ", column form" : ", vector form"));
      Argument vector(c.vector);
      Holder h;
      if (columnForm) {
        // The column form needs a two-dimensional target and the vector form a one-dimensional
        // one. Both start with bounds 0..1, so an untouched result is two nines per column.
        ASSERT_EQ(NumericArrayDimension2(&h.array, 0, 1, 0, 1), -1);
      } else {
        ASSERT_EQ(NumericArrayDimension1(&h.array, 0, 1), -1);
      }
      FillWithNines(&h.array);
      Report report;
      if (columnForm) {
        VectorToColumnArray(&vector.value, &h.array, &c.start, report.message, &report.status);
      } else {
        VectorToArray(&vector.value, &h.array, &c.start, report.message, &report.status);
      }
      report.Expect(c.message);
      std::vector<double> expected = c.contents.empty() ? std::vector<double>(2, 9.0) : c.contents;
      if (columnForm) {
        // Turns the expected vector into rows of two. Column 0 is 0 after a re-dimensioning and 9
        // if the array was left alone: {0, 1, 2} becomes {0, 0, 0, 1, 0, 2}.
        std::vector<double> pairs;
        for (double value : expected) {
          pairs.push_back(c.contents.empty() ? 9.0 : 0.0);
          pairs.push_back(value);
        }
        EXPECT_EQ(Contents2(h.array), pairs);
      } else {
        EXPECT_EQ(Contents1(h.array), expected);
      }
    }
  }
}

// The conversions re-dimension their target, which cannot change its number of dimensions. Here
// that refusal must come back as a message with the old contents intact.
TEST(VectorConversions, RefuseAnArrayOfTheOtherNumberOfDimensions) {
  Argument vector(Row({Num(1), Num(2)}));
  const int16_t start = 0;
  Holder twoDimensional, oneDimensional;
  ASSERT_EQ(NumericArrayDimension2(&twoDimensional.array, 0, 1, 0, 1), -1);
  ASSERT_EQ(NumericArrayDimension1(&oneDimensional.array, 0, 3), -1);
  FillWithNines(&twoDimensional.array);
  FillWithNines(&oneDimensional.array);

  Report vectorReport, columnReport;
  VectorToArray(&vector.value, &twoDimensional.array, &start, vectorReport.message,
                &vectorReport.status);
  VectorToColumnArray(&vector.value, &oneDimensional.array, &start, columnReport.message,
                      &columnReport.status);
  vectorReport.Expect("Cannot dimension the numeric array");
  columnReport.Expect("Cannot dimension the numeric array");
  EXPECT_EQ(Contents2(twoDimensional.array), std::vector<double>(4, 9.0));
  EXPECT_EQ(Contents1(oneDimensional.array), std::vector<double>(4, 9.0));

  // TwoVectorsToArray also needs a two-dimensional target. The one-dimensional array is reused, so
  // the final check covers both refused calls made on it.
  Argument a(Column({Num(1)})), b(Column({Num(2)}));
  Report twoReport;
  TwoVectorsToArray(&a.value, &b.value, &oneDimensional.array, &start, twoReport.message,
                    &twoReport.status);
  twoReport.Expect("Cannot dimension the numeric array");
  EXPECT_EQ(Contents1(oneDimensional.array), std::vector<double>(4, 9.0));
}

TEST(ReadingConversions, ReportMissingTargetsAndWriteNoNullOutputs) {
  Argument vector(Row({Num(1), Num(2)}));
  const int16_t start = 0;
  Holder h;
  Report noArray, noStart, multi;
  // A null array and a null start give the same message in VectorToArray, and MultiToArray reports
  // its null array in the same words.
  VectorToArray(&vector.value, nullptr, &start, noArray.message, &noArray.status);
  VectorToArray(&vector.value, &h.array, nullptr, noStart.message, &noStart.status);
  MultiToArray(&vector.value, nullptr, &start, multi.message, &multi.status);
  noArray.Expect("Missing numeric array or start");
  noStart.Expect("Missing numeric array or start");
  multi.Expect("Missing numeric array or start");
  // The call without a start must not have dimensioned the array on its way to the refusal.
  EXPECT_EQ(h.array.dimensions, 0);

  // With null message and status pointers a failure has nowhere to be reported, and the call must
  // still return without writing through them.
  VectorToArray(nullptr, &h.array, &start, nullptr, nullptr);
  Argument text(Row({Num(1), Text()}));
  VectorToArray(&text.value, &h.array, &start, nullptr, nullptr);
  // The text is still refused and the work up to it still kept: two cells give 0..2, with the 1
  // stored before the text.
  EXPECT_EQ(Contents1(h.array), (std::vector<double>{1, 0, 0}));
}

struct MultiCase {
  const char *name;
  Shape multi;
  int16_t start;
  const char *message;          /* null: success */
  std::vector<double> contents; /* rows and columns 0..2; kKept: untouched */
};

// MultiToArray never dimensions its target. It writes into the existing 3 x 3 block, cell (r, c)
// going to (start + r, start + c), and the elements it does not reach keep their nines.
TEST(MultiToArray, FillsInPlaceAndRefusesWhatLeadsOutside) {
  // An omitted argument is not read as 0 the way an empty cell is. As the first cell it stops the
  // reading before anything is stored.
  XLOPER missing = {};
  missing.xltype = xltypeMissing;
  // Cells are read row by row, so a text at (1, 0) leaves 1 and 2 stored and the 4 behind it
  // unread. The range is checked before the first write: three rows from start 1 would need row 3,
  // and the array, ending at row 2, stays as it was.
  const MultiCase cases[] = {
      {"two by two, start 1",
       Shape{2, 2, {Num(1), Num(2), Num(3), Num(4)}},
       1,
       nullptr,
       {9, 9, 9, 9, 1, 2, 9, 3, 4}},
      {"empty cell, start 0",
       Shape{1, 3, {Num(1), Nil(), Num(3)}},
       0,
       nullptr,
       {1, 0, 3, 9, 9, 9, 9, 9, 9}},
      {"whole array", Shape{3, 3, std::vector<XLOPER>(9, Num(2))}, 0, nullptr,
       std::vector<double>(9, 2.0)},
      {"text keeps the values before it",
       Shape{2, 2, {Num(1), Num(2), Text(), Num(4)}},
       0,
       "Arrays contain non-numeric items",
       {1, 2, 9, 9, 9, 9, 9, 9, 9}},
      {"an omitted argument", Shape{1, 2, {missing, Num(1)}}, 0, "Arrays contain non-numeric items",
       kKept},
      {"not an array", NotArray(), 0, "Missing array", kKept},
      {"rows beyond the array", Shape{3, 1, {Num(1), Num(2), Num(3)}}, 1,
       "Index outside the numeric array", kKept},
      {"columns beyond the array", Shape{1, 4, {Num(1), Num(2), Num(3), Num(4)}}, 0,
       "Index outside the numeric array", kKept},
      {"start -1", Shape{1, 1, {Num(1)}}, -1, "Index outside the numeric array", kKept},
      {"start 3", Shape{1, 1, {Num(1)}}, 3, "Index outside the numeric array", kKept},
  };
  for (const MultiCase &c : cases) {
    SCOPED_TRACE(c.name);
    Argument multi(c.multi);
    Holder h;
    ASSERT_EQ(NumericArrayDimension2(&h.array, 0, 2, 0, 2), -1);
    FillWithNines(&h.array);
    Report report;
    MultiToArray(&multi.value, &h.array, &c.start, report.message, &report.status);
    report.Expect(c.message);
    EXPECT_EQ(Contents2(h.array), c.contents.empty() ? std::vector<double>(9, 9.0) : c.contents);
  }
}

// Since this conversion does not dimension, an array without any dimensions and one with a single
// dimension are both reported as an index outside, not as a failure to dimension.
TEST(MultiToArray, RefusesAnArrayNotTwoDimensional) {
  Argument multi(Shape{1, 1, {Num(1)}});
  const int16_t start = 0;
  Holder never, vector;
  ASSERT_EQ(NumericArrayDimension1(&vector.array, 0, 4), -1);
  Report neverReport, vectorReport;
  MultiToArray(&multi.value, &never.array, &start, neverReport.message, &neverReport.status);
  MultiToArray(&multi.value, &vector.array, &start, vectorReport.message, &vectorReport.status);
  neverReport.Expect("Index outside the numeric array");
  vectorReport.Expect("Index outside the numeric array");
  EXPECT_EQ(Contents1(vector.array), std::vector<double>(5, 0.0));
}

/* ---- building conversions ---- */

/* A two-dimensional array 0..3 x 0..3 whose element (i, j) is 10 i + j. */
void FillGrid(NumericArray *array) {
  // A failed ASSERT returns from this helper only, not from the test that called it. The element
  // values name their own place, so 21 in a result can only come from row 2, column 1.
  ASSERT_EQ(NumericArrayDimension2(array, 0, 3, 0, 3), -1);
  for (int32_t i = 0; i <= 3; i++)
    for (int32_t j = 0; j <= 3; j++) *NumericArrayAt2(array, i, j) = 10.0 * i + j;
}

/* A one-dimensional array 0..4 whose element k is 100 + k. */
void FillLine(NumericArray *array) {
  // The values 100 to 104 do not occur in the grid, which ends at 33, so a result shows which
  // array it was read from.
  ASSERT_EQ(NumericArrayDimension1(array, 0, 4), -1);
  for (int32_t k = 0; k <= 4; k++) *NumericArrayAt1(array, k) = 100.0 + k;
}

/* The cell types and numbers of a built array, row by row; a cell that is
** not a number shows as -1. */
std::vector<double> Cells(const XLOPER &multi) {
  std::vector<double> out;
  int count = multi.val.array.rows * multi.val.array.columns;
  for (int k = 0; k < count; k++) {
    const XLOPER &cell = multi.val.array.lparray[k];
    // The marker cannot be mistaken for data, because FillGrid and FillLine store no negative
    // numbers.
    out.push_back(cell.xltype == xltypeNum ? cell.val.num : -1.0);
  }
  return out;
}

/* Checks that `multi` is an xltypeMulti of rows x columns. */
void ExpectShape(const XLOPER &multi, int rows, int columns) {
  // Compares the whole type word, so a flag bit set beside xltypeMulti would fail as well.
  EXPECT_EQ(multi.xltype, xltypeMulti);
  EXPECT_EQ(multi.val.array.rows, rows);
  EXPECT_EQ(multi.val.array.columns, columns);
}

// Start offsets rows and columns alike: two rows and three columns from 1 take rows 1..2 and
// columns 1..3 of the grid.
TEST(ArrayToMulti, TakesTheBlockFromStartOn) {
  Holder h;
  FillGrid(&h.array);
  const int16_t rows = 2, columns = 3, start = 1;
  XLOPER result = {};
  // Begins as null so that the later comparison proves that the call stored the address of the
  // result. A refused build stores null here instead.
  LPXLOPER pointer = nullptr;
  ArrayToMulti(&result, &h.array, &rows, &columns, &start, &pointer);
  ASSERT_EQ(pointer, &result);
  ExpectShape(result, 2, 3);
  EXPECT_EQ(Cells(result), (std::vector<double>{11, 12, 13, 21, 22, 23}));
  // Cell 4 of a block three wide is row 1, column 1, which with start 1 is element (2, 2) of the
  // source.
  EXPECT_EQ(result.val.array.lparray[4].val.num, *NumericArrayAt2(&h.array, 2, 2));
  // Released only after the last look at lparray, as no cell may be read afterwards.
  ReleaseValue(&result);
}

struct VectorBuildCase {
  const char *name;
  int16_t rows, columns;
  int resultRows, resultColumns;
  // The vector and column forms write the number of values taken back through their rows argument.
  // One row of four goes in with rows 1 and comes out with rows 4.
  int16_t rowsAfter;
  std::vector<double> cells; /* -1: a cell left zero-filled */
};

// The values are elements start, start + 1 and so on, n of them: n is the column count for a
// single row and otherwise the row count. Two by two therefore takes only 101 and 102, and the
// second row stays zero-filled.
TEST(VectorArrayToMulti, ShapesFromTheCallersCounts) {
  const VectorBuildCase cases[] = {
      {"one row of 4", 1, 4, 1, 4, 4, {101, 102, 103, 104}},
      {"one column of 3", 3, 1, 3, 1, 3, {101, 102, 103}},
      {"two by two: only the first two cells", 2, 2, 2, 2, 2, {101, 102, -1, -1}},
  };
  for (const VectorBuildCase &c : cases) {
    SCOPED_TRACE(c.name);
    Holder h;
    FillLine(&h.array);
    // A copy local to the case, because the conversion overwrites it and the table is const.
    int16_t rows = c.rows;
    const int16_t start = 1;
    XLOPER result = {};
    LPXLOPER pointer = nullptr;
    VectorArrayToMulti(&result, &h.array, &rows, &c.columns, &start, &pointer);
    ASSERT_EQ(pointer, &result);
    ExpectShape(result, c.resultRows, c.resultColumns);
    EXPECT_EQ(Cells(result), c.cells);
    EXPECT_EQ(rows, c.rowsAfter);
    // Only the two by two case ends in -1. Its last cell must have type 0, which Cells alone could
    // not tell from some other non-numeric type.
    if (c.cells.back() < 0) {
      EXPECT_EQ(result.val.array.lparray[3].xltype, 0) << "a cell beyond n was typed";
    }
    ReleaseValue(&result);
  }
}

// The column count has no effect: 7 is more than the grid's four columns and still succeeds. The
// result is one column wide, holding (start + k, 1), so three rows from 1 give 11, 21 and 31.
TEST(ColumnArrayToMulti, TakesColumnOneWhateverTheColumnCount) {
  const VectorBuildCase cases[] = {
      {"rows 1, columns 4", 1, 4, 1, 1, 4, {11}},
      {"rows 3, columns 7", 3, 7, 3, 1, 3, {11, 21, 31}},
  };
  for (const VectorBuildCase &c : cases) {
    SCOPED_TRACE(c.name);
    Holder h;
    FillGrid(&h.array);
    int16_t rows = c.rows;
    const int16_t start = 1;
    XLOPER result = {};
    LPXLOPER pointer = nullptr;
    ColumnArrayToMulti(&result, &h.array, &rows, &c.columns, &start, &pointer);
    ASSERT_EQ(pointer, &result);
    ExpectShape(result, c.resultRows, c.resultColumns);
    EXPECT_EQ(Cells(result), c.cells);
    EXPECT_EQ(rows, c.rowsAfter);
    ReleaseValue(&result);
  }
}

// The header row comes on top of the requested rows, so two rows give a result of three. The
// headers cover an empty text and one longer than a counted string's single length byte allows.
TEST(ArrayToMultiWithHeaders, PutsCountedHeadersAboveTheNumbers) {
  Holder h;
  FillGrid(&h.array);
  std::string longHeader(300, 'h');
  const char *headers[] = {"x", "y", "", longHeader.c_str()};
  const int16_t rows = 2, columns = 4, start = 0;
  XLOPER result = {};
  LPXLOPER pointer = nullptr;
  ArrayToMultiWithHeaders(&result, &h.array, headers, &rows, &columns, &start, &pointer);
  ASSERT_EQ(pointer, &result);
  ExpectShape(result, 3, 4);
  const struct {
    size_t count;
    // The header of 300 characters is cut to 254, so its count still fits the one byte in front of
    // the text.
    std::string text;
  } expected[] = {{1, "x"}, {1, "y"}, {0, ""}, {254, std::string(254, 'h')}};
  for (int j = 0; j < 4; j++) {
    SCOPED_TRACE(j);
    const XLOPER &cell = result.val.array.lparray[j];
    ASSERT_EQ(cell.xltype, xltypeStr);
    ASSERT_NE(cell.val.str, nullptr);
    EXPECT_EQ(cell.val.str[0], expected[j].count);
    EXPECT_EQ(std::string((const char *)cell.val.str + 1, expected[j].count), expected[j].text);
    // The text is closed by a null as well as counted. It sits at count + 1, since byte 0 holds
    // the count.
    EXPECT_EQ(cell.val.str[expected[j].count + 1], 0);
  }
  std::vector<double> cells = Cells(result);
  // Skips the four header cells, which Cells shows as -1, and leaves the two rows of numbers.
  std::vector<double> numbers(cells.begin() + 4, cells.end());
  EXPECT_EQ(numbers, (std::vector<double>{0, 1, 2, 3, 10, 11, 12, 13}));
  ReleaseValue(&result);
}

enum Builder { kArray, kVector, kColumn, kHeaders };

struct RefusalCase {
  const char *name;
  Builder builder;
  int16_t rows, columns, start;
  // Hands the conversion an array with the number of dimensions it does not take: one for the
  // vector form, two for the others would be normal and is reversed here.
  bool giveOtherDimensions;
};

TEST(BuildingConversions, RefuseWhatLeadsOutsideAndLeaveTheResultAlone) {
  // The grid ends at index 3 and the line at 4. Four rows from start 1 reach row 4, and a vector
  // of five from start 1 reaches element 5, each one too far. Counts of 0 are refused too, rather
  // than giving an empty array.
  const RefusalCase cases[] = {
      {"array: start -1", kArray, 2, 2, -1, false},
      {"array: rows beyond", kArray, 4, 1, 1, false},
      {"array: columns beyond", kArray, 1, 5, 0, false},
      {"array: rows 0", kArray, 0, 2, 0, false},
      {"array: one-dimensional", kArray, 1, 1, 0, true},
      {"vector: row beyond", kVector, 1, 5, 1, false},
      {"vector: column beyond", kVector, 6, 1, 0, false},
      {"vector: start -1", kVector, 1, 2, -1, false},
      {"vector: columns 0", kVector, 1, 0, 0, false},
      {"vector: two-dimensional", kVector, 1, 1, 0, true},
      {"column: rows beyond", kColumn, 4, 1, 1, false},
      {"column: rows 0", kColumn, 0, 1, 0, false},
      {"column: one-dimensional", kColumn, 1, 1, 0, true},
      {"headers: columns beyond", kHeaders, 1, 4, 1, false},
      {"headers: rows beyond", kHeaders, 5, 1, 0, false},
      {"headers: columns 0", kHeaders, 1, 0, 0, false},
  };
  // Six headers are more than any case asks for, so a refusal comes from the counts or the start
  // and not from the list.
  const char *headers[] = {"a", "b", "c", "d", "e", "f"};
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.name);
    Holder h;
    // The inequality works as an exclusive or: the usual choice is two dimensions for all but the
    // vector form, and the flag turns it round.
    bool twoDimensional = (c.builder != kVector) != c.giveOtherDimensions;
    if (twoDimensional) {
      FillGrid(&h.array);
    } else {
      FillLine(&h.array);
    }
    // The result starts as a recognisable number and the pointer as a non-null address, so the
    // checks can tell a result left alone from one cleared, and a pointer set to null from one
    // never written.
    XLOPER result = Num(3.5);
    XLOPER other = {};
    LPXLOPER pointer = &other;
    int16_t rows = c.rows;
    switch (c.builder) {
      case kArray:
        ArrayToMulti(&result, &h.array, &rows, &c.columns, &c.start, &pointer);
        break;
      case kVector:
        VectorArrayToMulti(&result, &h.array, &rows, &c.columns, &c.start, &pointer);
        break;
      case kColumn:
        ColumnArrayToMulti(&result, &h.array, &rows, &c.columns, &c.start, &pointer);
        break;
      case kHeaders:
        ArrayToMultiWithHeaders(&result, &h.array, headers, &rows, &c.columns, &c.start, &pointer);
        break;
    }
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(result.xltype, xltypeNum) << "the result changed";
    EXPECT_EQ(result.val.num, 3.5);
    // The vector and column forms change rows on success, so a refusal must leave the caller's
    // count as it was.
    EXPECT_EQ(rows, c.rows);
  }
}

TEST(BuildingConversions, RefuseNullArguments) {
  Holder h;
  FillGrid(&h.array);
  const int16_t one = 1, zero = 0;
  XLOPER result = {};
  LPXLOPER pointer = &result;
  ArrayToMulti(&result, nullptr, &one, &one, &zero, &pointer);
  EXPECT_EQ(pointer, nullptr);
  // Set again before the second call, since the first has made it null and the check would
  // otherwise pass without a write.
  pointer = &result;
  ArrayToMultiWithHeaders(&result, &h.array, nullptr, &one, &one, &zero, &pointer);
  EXPECT_EQ(pointer, nullptr);
  // Without a place for the pointer the caller could not learn of the result, so nothing is built.
  // The result is shared by the three calls and never reset, so its type 0 holds for all of them.
  ArrayToMulti(&result, &h.array, &one, &one, &zero, nullptr);
  EXPECT_EQ(result.xltype, 0) << "built without a place to report it";
}

/* ---- addressing ---- */

TEST(MultiElement, AddressesInRangeCellsAndGivesNotAvailableOutside) {
  std::vector<XLOPER> cells(6, Num(0));
  XLOPER multi = {};
  multi.xltype = xltypeMulti;
  multi.val.array.lparray = cells.data();
  multi.val.array.rows = 2;
  multi.val.array.columns = 3;
  // The address of the cell itself is expected, not of a copy: row 1, column 2 in a block three
  // wide is 1 * 3 + 2 = 5.
  EXPECT_EQ(MultiElement(&multi, 1, 2), &cells[5]);
  EXPECT_EQ(MultiElement(&multi, 0, 0), &cells[0]);

  XLOPER notArray = Num(1);
  // Keeps the type and the 2 x 3 size, so that (0, 0) is in range and only the null lparray can
  // cause the refusal.
  XLOPER nullBlock = multi;
  nullBlock.val.array.lparray = nullptr;
  const struct {
    const char *name;
    LPXLOPER value;
    int16_t row, column;
  } outside[] = {{"row 2", &multi, 2, 0},           {"column 3", &multi, 0, 3},
                 {"row -1", &multi, -1, 0},         {"column -1", &multi, 0, -1},
                 {"not an array", &notArray, 0, 0}, {"null block", &nullBlock, 0, 0}};
  for (const auto &c : outside) {
    SCOPED_TRACE(c.name);
    // The shared value is spoiled before each call. Callers get its address and may write to it,
    // so MultiElement must put #N/A back each time and not rely on what it held.
    NotAvailableValue = Num(8);
    LPXLOPER element = MultiElement(c.value, c.row, c.column);
    EXPECT_EQ(element, &NotAvailableValue);
    EXPECT_EQ(element->xltype, xltypeErr);
    EXPECT_EQ(element->val.err, xlerrNA);
  }
}

TEST(MultiElement12, AddressesInRangeCellsAndGivesNotAvailableOutside) {
  std::vector<XLOPER12> cells(6);
  XLOPER12 multi = {};
  multi.xltype = xltypeMulti;
  multi.val.array.lparray = cells.data();
  multi.val.array.rows = 2;
  multi.val.array.columns = 3;
  EXPECT_EQ(MultiElement12(&multi, 1, 2), &cells[5]);
  EXPECT_EQ(MultiElement12(&multi, 1, 0), &cells[3]);
  // These two checks have to come before the loop, which overwrites the shared value. After it
  // they would no longer show what the value held at the start.
  EXPECT_EQ(NotAvailableValue12.xltype, (uint32_t)xltypeErr) << "holds #N/A from the start";
  EXPECT_EQ(NotAvailableValue12.val.err, xlerrNA);
  const struct { int16_t row, column; } outside[] = {{2, 0}, {0, 3}, {-1, 0}, {0, -1}};
  for (const auto &c : outside) {
    // Changes only the type, so the call must at least restore that for the element to read as an
    // error again.
    NotAvailableValue12.xltype = xltypeNum;
    LPXLOPER12 element = MultiElement12(&multi, c.row, c.column);
    EXPECT_EQ(element, &NotAvailableValue12) << c.row << "," << c.column;
    EXPECT_EQ(element->xltype, (uint32_t)xltypeErr);
    EXPECT_EQ(element->val.err, xlerrNA);
  }
}

}  // namespace
