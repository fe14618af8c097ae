// The generated workbook and CSV file, the memory figures, and the table of
// figures with their ratios and bounds.
#include "bench/figures.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "bench/support.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook_impl.h"
#include "xllhost/io/formula_shift.h"

namespace bench {

using namespace xllhost;

namespace {

// The texts of a shared formula's members: its anchor's text moved to them.
class MovedText : public SharedFormulaText {
 public:
  MovedText(int32_t row, int32_t column, std::u16string_view text)
      : row_(row), column_(column), mover_(text) {}
  // The distance from the anchor is what shifts the text. With B1+A1 anchored at C1, the member at
  // row 4, column 2 moves it by (4, 0) and reads B5+A5.
  std::u16string textAt(int32_t row, int32_t column) const override {
    return mover_.movedBy(row - row_, column - column_);
  }

 private:
  int32_t row_, column_;
  FormulaMover mover_;
};

}  // namespace

// The anchor in row 0 keeps the full text; the rows below hold an empty text and only the group
// number, so their formulas come from the MovedText stored here. The key joins sheet and group, so
// a second shared column on the same sheet needs another group number, or it would replace the
// first one's text.
void AddSharedColumn(Workbook &book, uint32_t sheet, int32_t column, int32_t rows, int32_t group,
                     const std::u16string &anchorText) {
  book.impl().sharedTexts[SharedGroupKey(sheet, group)] =
      std::make_shared<const MovedText>(0, column, anchorText);
  FormulaForm form;
  form.sharedGroup = group;
  book.setFormula(CellAddress{sheet, 0, column}, anchorText, form);
  for (int32_t r = 1; r < rows; r++) book.setFormula(CellAddress{sheet, r, column}, u"", form);
}

// Each row holds a number in A and four formulas: B from A, C shared, D the sum of A to C, and E,
// which also reads the E above it. E therefore forms one dependency chain down the whole sheet.
void BuildFormulaBook(Workbook &book, uint32_t sheet) {
  for (int32_t r = 0; r < kRecalcRows; r++) {
    std::string n = std::to_string(r + 1);
    book.setValue(CellAddress{sheet, r, 0}, Value::number(double(r % 977) * 0.25));
    book.setFormula(CellAddress{sheet, r, 1}, FromUtf8("A" + n + "*2+1"));
    book.setFormula(CellAddress{sheet, r, 3}, FromUtf8("SUM(A" + n + ":C" + n + ")"));
    // For r = 1 this is D2-E1/2. The first two rows give A 0 and 0.25, D 2 and 3.5, so E1 is 2 and
    // E2 is 3.5 - 1 = 2.5.
    std::string chain = r == 0 ? "D1" : "D" + n + "-E" + std::to_string(r) + "/2";
    book.setFormula(CellAddress{sheet, r, 4}, FromUtf8(chain));
  }
  AddSharedColumn(book, sheet, 2, kRecalcRows, 0, u"B1+A1");
}

// Shared by the workbook and ArithmeticLoop, so both sides start from the same numbers.
double ArithmeticInput(int32_t r) { return double(r % 1013) * 0.5; }

// The formulas must stay in step with ArithmeticLoop, operation for operation, because
// PrintFigures compares the two sums for exact equality. The first rows give B 1 and 2, and C 1
// and 1*0.5+2 = 2.5.
void BuildArithmeticBook(Workbook &book, uint32_t sheet) {
  for (int32_t r = 0; r < kArithmeticRows; r++) {
    book.setValue(CellAddress{sheet, r, 0}, Value::number(ArithmeticInput(r)));
    std::string chain;  // =C{r}*0.5+B{r+1}, 1-based rows; the first row =B1
    if (r > 0) chain.append("C").append(std::to_string(r)).append("*0.5+");
    chain.append("B").append(std::to_string(r + 1));
    book.setFormula(CellAddress{sheet, r, 2}, FromUtf8(chain));
  }
  AddSharedColumn(book, sheet, 1, kArithmeticRows, 0, u"A1*2+1");
}

// ---- the CSV file -------------------------------------------------------------

namespace {

constexpr int64_t kCsvBytes = 100 * 1000 * 1000;
constexpr int kCsvNumbers = 8;  // then two texts per line
// Doubles as the flag that the file exists: CsvFile generates only while it is empty, and
// RemoveCsvFile empties it again.
std::string g_csvPath;
int64_t g_csvFileBytes = 0;

// An int64_t takes at most 20 characters with its sign, so the buffer always suffices and the
// result code needs no check.
void AppendInt(std::string &line, int64_t v) {
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  line.append(buffer, r.ptr);
}

}  // namespace

// Generates the file on the first call and returns the same path afterwards. The reference is to
// g_csvPath itself, so it reads as empty once RemoveCsvFile has run. An unset or empty
// QUIBLON_BENCH_DIR selects the system's temporary folder.
const std::string &CsvFile() {
  if (!g_csvPath.empty()) return g_csvPath;
  const char *dir = std::getenv("QUIBLON_BENCH_DIR");
  std::filesystem::path folder =
      dir && *dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
  // The process id keeps benchmark processes running at the same time from writing to one file.
  std::string path = (folder / ("quiblon_bench_" + std::to_string(getpid()) + ".csv")).string();
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "quiblon_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  g_csvPath = path;
  // A fixed, nonzero start gives the same rows on every run; the xorshift steps below would stay
  // at zero forever if started from zero.
  uint64_t seed = 88172645463325252ull;
  int64_t written = 0;
  std::string line;
  // The size is tested before each line, so the file may end up to one line past kCsvBytes. The
  // row limit keeps it within one sheet.
  for (int32_t row = 0; written < kCsvBytes && row < kMaxRows; row++) {
    line.clear();
    for (int k = 0; k < kCsvNumbers; k++) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      AppendInt(line, int64_t(seed % 1000000));
      line += '.';
      // Adding 100 to a remainder below 900 gives exactly three decimals, with no leading zero to
      // pad: 42 and a remainder of 7 make 42.107.
      AppendInt(line, int64_t(100 + (seed >> 20) % 900));
      line += ',';
    }
    line += "item";
    AppendInt(line, row);
    line += ",Name ";
    AppendInt(line, int64_t(seed % 100000));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    written += int64_t(line.size());
  }
  std::fclose(f);
  g_csvFileBytes = written;
  return g_csvPath;
}

void RemoveCsvFile() {
  if (g_csvPath.empty()) return;
  // With an error code the removal does not throw, so a file that is already gone does no harm.
  // g_csvFileBytes keeps its value, which PrintFigures needs for the throughput.
  std::error_code ec;
  std::filesystem::remove(g_csvPath, ec);
  g_csvPath.clear();
}

// ---- memory ---------------------------------------------------------------------

namespace {

constexpr int32_t kNumberRows = 1000000;
constexpr int32_t kNumberColumns = 10;
constexpr double kNumberCells = double(kNumberRows) * kNumberColumns;

// Empty until MeasureMemoryFigures has run; PrintFigures then leaves the memory rows out
// altogether.
std::optional<MemoryUse> g_numberMemory, g_formulaMemory;

}  // namespace

void MeasureMemoryFigures() {
  // The children end without freeing, so that the heap still in use is seen.
  g_numberMemory = MeasureMemory([] {
    auto *book = new Workbook;
    uint32_t sheet = book->addSheet(u"Numbers");
    for (int32_t r = 0; r < kNumberRows; r++)
      for (int32_t c = 0; c < kNumberColumns; c++)
        book->setValue(CellAddress{sheet, r, c}, Value::number(double(r) + c * 0.5));
  });
  g_formulaMemory = MeasureMemory([] {
    auto *book = new Workbook;
    uint32_t sheet = book->addSheet(u"Formulas");
    BuildFormulaBook(*book, sheet);
    auto *ev = new Evaluator(*book);
    // The workbook's D column calls SUM, so the built-in functions must be defined before the
    // recalculation.
    DefineBuiltins(*ev);
    ev->recalculate();
  });
}

// ---- the table ------------------------------------------------------------------

namespace {

// Takes the full run name, with its argument and any suffix. Null means that the benchmark did not
// run, for instance because it was filtered out.
const RunRecord *Find(const std::string &name) {
  auto it = g_runs.find(name);
  return it == g_runs.end() ? nullptr : &it->second;
}

// Picks the largest unit in which the value is at least 1, with nanoseconds for all the rest:
// 0.0025 prints as 2.500 ms.
std::string Seconds(double s) {
  char buffer[32];
  if (s >= 1)
    std::snprintf(buffer, sizeof buffer, "%.3f s", s);
  else if (s >= 1e-3)
    std::snprintf(buffer, sizeof buffer, "%.3f ms", s * 1e3);
  else if (s >= 1e-6)
    std::snprintf(buffer, sizeof buffer, "%.3f us", s * 1e6);
  else
    std::snprintf(buffer, sizeof buffer, "%.2f ns", s * 1e9);
  return buffer;
}

// Four significant digits, so large values turn to exponent form: 1234567 cells/s prints as
// 1.235e+06 cells/s.
std::string Number(double v, const char *unit) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.4g %s", v, unit);
  return buffer;
}

struct Table {
  int missed = 0;

  void header() {
    std::printf("\n%-46s %-18s %-18s %8s %7s  %s\n", "figure", "measured", "against", "ratio",
                "bound", "");
    std::printf("%s\n", std::string(112, '-').c_str());
  }
  // A ratio with its bound (0: no bound, shown for information).
  void ratio(const std::string &figure, const std::string &a, const std::string &b, double r,
             double bound, const std::string &note = "") {
    const char *verdict = "";
    char boundText[16] = "-";
    // A ratio equal to its bound still passes. The test uses the unrounded value, so 1.2004
    // against 1.2 prints as 1.200 and is still missed.
    if (bound > 0) {
      std::snprintf(boundText, sizeof boundText, "<= %.1f", bound);
      verdict = r <= bound ? "ok" : "MISSED";
      if (r > bound) missed++;
    }
    std::printf("%-46s %-18s %-18s %8.3f %7s  %s%s%s\n", figure.c_str(), a.c_str(), b.c_str(), r,
                boundText, verdict, note.empty() ? "" : "  ", note.c_str());
  }
  // Here the bound applies to `v`, which is printed in the "against" column; `a` is only a
  // companion text in the "measured" column.
  void value(const std::string &figure, const std::string &a, double v, double bound,
             const char *unit) {
    const char *verdict = "";
    char boundText[16] = "-";
    if (bound > 0) {
      std::snprintf(boundText, sizeof boundText, "<= %.0f", bound);
      verdict = v <= bound ? "ok" : "MISSED";
      if (v > bound) missed++;
    }
    std::printf("%-46s %-18s %-18s %8s %7s  %s\n", figure.c_str(), a.c_str(),
                Number(v, unit).c_str(), "", boundText, verdict);
  }
  // A figure that was not run does not count as missed.
  void absent(const std::string &figure) { std::printf("%-46s (not run)\n", figure.c_str()); }
};

// Seconds per item of a run, items being its Arg (or `items` when given).
double PerItem(const RunRecord &r, double items) { return r.seconds / items; }

// Compares the counters exactly, without tolerance. The answer is only a note in the table:
// differing results do not raise the missed count.
std::string Same(const RunRecord &a, const RunRecord &b, const char *c1, const char *c2) {
  bool same = a.counters.at(c1) == b.counters.at(c1) &&
              (c2 == nullptr || a.counters.at(c2) == b.counters.at(c2));
  return same ? "same results" : "RESULTS DIFFER";
}

}  // namespace

// Finds the runs by the names given in RegisterBenchmarks. A name changed on one side only shows
// up as "(not run)", not as an error.
int PrintFigures() {
  Table t;
  t.header();

  for (const char *n : {"1000", "100000", "10000000"}) {
    const RunRecord *x = Find(std::string("Sumrange/xll/") + n);
    const RunRecord *l = Find(std::string("Sumrange/loop/") + n);
    std::string figure = std::string("1 Sumrange vs plain loop, ") + n + " numbers";
    if (!x || !l) {
      t.absent(figure);
      continue;
    }
    t.ratio(figure, Seconds(x->seconds), Seconds(l->seconds), x->seconds / l->seconds, 1.2,
            Same(*x, *l, "sum", nullptr));
  }

  {
    // Dividing by the cell count makes linear cost a ratio near 1: 1 ms for 10^4 cells and 120 ms
    // for 10^6 are 100 ns and 120 ns per cell, a ratio of 1.2. Quadratic cost would come out near
    // 100.
    const RunRecord *small = Find("FldsToString/xll/10000");
    const RunRecord *large = Find("FldsToString/xll/1000000");
    std::string figure = "2 FldsToString per cell, 10^6 vs 10^4 cells";
    if (small && large)
      t.ratio(figure, Seconds(PerItem(*large, 1e6)), Seconds(PerItem(*small, 1e4)),
              PerItem(*large, 1e6) / PerItem(*small, 1e4), 1.3);
    else
      t.absent(figure);
    // Whole calls are compared here, not cells: 10^4 texts of 100 characters already exceed the
    // 32767 characters that an Excel cell holds, so a larger range should add hardly any time.
    const RunRecord *dSmall = Find("FldsToString/xll-dense/10000");
    const RunRecord *dLarge = Find("FldsToString/xll-dense/1000000");
    figure = "2 FldsToString dense long texts, 10^6 vs 10^4";
    if (dSmall && dLarge)
      t.ratio(figure, Seconds(dLarge->seconds), Seconds(dSmall->seconds),
              dLarge->seconds / dSmall->seconds, 1.3, "whole call: stops when full");
    else
      t.absent(figure);
  }

  {
    // The C API request path: the probe's xlCoerce plus xlFree of a cell
    // against the engine's read of it, and FldsToString's cost per cell
    // against that pair.
    std::string n = std::to_string(kCoerceCells);
    const RunRecord *pair = Find("CoerceFree/xll/" + n);
    const RunRecord *read = Find("CoerceFree/engine-read/" + n);
    // Found only while kCoerceCells is one of the sizes registered for FldsToString/xll.
    const RunRecord *join = Find("FldsToString/xll/" + n);
    std::string figure = "7 xlCoerce+xlFree of a cell vs engine read";
    if (pair && read)
      t.ratio(figure, Seconds(PerItem(*pair, kCoerceCells)), Seconds(PerItem(*read, kCoerceCells)),
              pair->seconds / read->seconds, 2.0, Same(*pair, *read, "texts", nullptr));
    else
      t.absent(figure);
    figure = "7 FldsToString per cell vs xlCoerce+xlFree";
    if (join && pair)
      t.ratio(figure, Seconds(PerItem(*join, kCoerceCells)), Seconds(PerItem(*pair, kCoerceCells)),
              join->seconds / pair->seconds, 1.5);
    else
      t.absent(figure);
  }

  {
    const RunRecord *x = Find("FASTLOOKUP/xll/60000");
    const RunRecord *b = Find("FASTLOOKUP/index-match/60000");
    std::string figure = "3 FASTLOOKUP vs INDEX(MATCH), 60000 rows";
    if (x && b)
      t.ratio(figure, Seconds(x->seconds), Seconds(b->seconds), x->seconds / b->seconds, 1.2,
              Same(*x, *b, "hits", "sum"));
    else
      t.absent(figure);
    // Both table sizes serve the same 10^5 lookups, so the count cancels out of the ratio. Only
    // the add-in's side has a bound; the built-in side gets 0 and is shown for comparison.
    for (const char *side : {"xll", "index-match"}) {
      const RunRecord *small = Find(std::string("FASTLOOKUP/") + side + "/1000");
      const RunRecord *large = Find(std::string("FASTLOOKUP/") + side + "/60000");
      figure = std::string("3 ") + (side[0] == 'x' ? "FASTLOOKUP" : "INDEX(MATCH)") +
               " per lookup, 60000 vs 1000";
      if (small && large)
        t.ratio(figure, Seconds(PerItem(*large, 1e5)), Seconds(PerItem(*small, 1e5)),
                large->seconds / small->seconds, side[0] == 'x' ? 1.5 : 0);
      else
        t.absent(figure);
    }
  }

  {
    const RunRecord *x = Find("CircleArea/xll");
    const RunRecord *b = Find("CircleArea/builtin");
    std::string figure = "4 CircleArea vs PI()*A1^2, 10^6 cells";
    if (x && b)
      t.ratio(figure, Seconds(x->seconds), Seconds(b->seconds), x->seconds / b->seconds, 2.0,
              Same(*x, *b, "sum", nullptr));
    else
      t.absent(figure);
  }

  // Bound 0 makes this row informative only: a higher rate is better, while a bound is an upper
  // limit.
  if (const RunRecord *r = Find("Recalculation/1e6-formulas"))
    t.value("5 recalculation, 10^6 formulas", Seconds(r->seconds),
            double(kRecalcFormulas) / r->seconds, 0, "cells/s");
  else
    t.absent("5 recalculation, 10^6 formulas");
  {
    const RunRecord *x = Find("Arithmetic/recalc");
    const RunRecord *l = Find("Arithmetic/loop");
    std::string figure = "5 recalc of 10^6 arithmetic formulas vs loop";
    if (x && l)
      t.ratio(figure, Seconds(PerItem(*x, double(kArithmeticFormulas))),
              Seconds(PerItem(*l, double(kArithmeticFormulas))), x->seconds / l->seconds, 40,
              Same(*x, *l, "sum", nullptr));
    else
      t.absent(figure);
  }
  // The heap still in use is shown as the companion text; the peak is what the bound of 150 bytes
  // judges.
  if (g_formulaMemory)
    t.value("5 peak memory per formula cell (build+recalc)",
            Number(g_formulaMemory->heapBytes / double(kRecalcFormulas), "B heap"),
            g_formulaMemory->peakBytes / double(kRecalcFormulas), 150, "B");
  if (g_numberMemory)
    t.value("5 peak memory per numeric cell, 10^7 numbers",
            Number(g_numberMemory->heapBytes / kNumberCells, "B heap"),
            g_numberMemory->peakBytes / kNumberCells, 100, "B");

  {
    // Google Benchmark adds /real_time to the names of runs registered with UseRealTime.
    // Wall-clock time is needed because wc works in a child process, whose CPU time is not this
    // process's own.
    const RunRecord *load = Find("CSV/load/real_time");
    const RunRecord *wc = Find("CSV/wc-l/real_time");
    if (load && wc) {
      std::string figure = "6 CSV load vs wc -l, ~100 MB";
      double bytes = double(g_csvFileBytes);
      t.ratio(figure, Number(bytes / load->seconds / 1e6, "MB/s"),
              Number(bytes / wc->seconds / 1e6, "MB/s"), load->seconds / wc->seconds, 8.0,
              "wc -l is the floor");
    } else {
      t.absent("6 CSV load vs wc -l");
    }
  }
  std::printf("\n%d figure(s) missed their bound\n", t.missed);
  return t.missed;
}

}  // namespace bench
