// The figures the benchmark program reports: the generated workbooks and
// files that more than one measurement uses, the memory measurements, and
// the table that puts each pair of runs side by side with its bound.
#pragma once

#include <cstdint>
#include <string>

#include "xllhost/engine/workbook.h"

namespace bench {

// The recalculation workbook: numbers in column A and four columns of
// formulas (arithmetic, a shared formula as a file stores a filled-down
// column, SUM over a row, a chain down a column), 10^6 formula cells in
// all, built on `sheet`.
constexpr int32_t kRecalcRows = 250000;
constexpr int64_t kRecalcFormulas = int64_t(kRecalcRows) * 4;
void BuildFormulaBook(xllhost::Workbook &book, uint32_t sheet);

// Stores the shared formula `anchorText` (number `group` of the sheet) down
// `column` of rows 0 .. rows - 1, as a file reader stores a filled-down
// column: the members keep no text, the book makes it from the anchor's.
void AddSharedColumn(xllhost::Workbook &book, uint32_t sheet, int32_t column, int32_t rows,
                     int32_t group, const std::u16string &anchorText);

// The cells of the request-path figures: FldsToString's column, walked by
// the probe XLL's xlCoerce and xlFree and by the engine's own read.
constexpr int32_t kCoerceCells = 1000000;

// The arithmetic workbook: numbers in column A, the shared formula
// =A1*2+1 down column B, and the chain =C1*0.5+B2 down column C: 10^6
// formula cells; and the same arithmetic as a loop over vectors.
constexpr int32_t kArithmeticRows = 500000;
constexpr int64_t kArithmeticFormulas = int64_t(kArithmeticRows) * 2;
void BuildArithmeticBook(xllhost::Workbook &book, uint32_t sheet);
// The number in column A of row r of that workbook.
double ArithmeticInput(int32_t r);

// The generated CSV sheet of about 100 MB, written on first use into
// $QUIBLON_BENCH_DIR (else the temporary folder); RemoveCsvFile deletes it.
const std::string &CsvFile();
void RemoveCsvFile();

// Peak memory per cell of a sheet of 10^7 numbers and of the recalculation
// workbook, each measured in a child process; kept for the table.
void MeasureMemoryFigures();

// Prints every figure with its ratio and bound; returns the number of
// figures that missed their bound.
int PrintFigures();

void RegisterBenchmarks();

}  // namespace bench
