// The benchmarks: each function of QUIBLON.xll beside its counterpart on the
// same generated data (a plain loop for Sumrange, the host's built-in
// functions for most others, FldsToString against itself at growing sizes),
// recalculation and CSV loading of large sheets.
// The pairs and their bounds are listed in figures.cpp.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/support.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook_reader.h"

namespace bench {

using namespace xllhost;

namespace {

using SumrangeProc = LPXLOPER(XLSTDCALL *)(LPXLOPER);

// Where each sum goes, so that no loop can be dropped. (Google Benchmark's
// DoNotOptimize garbles doubles with this compiler.)
volatile double g_sink;

// ---- Sumrange against a plain loop ------------------------------------------

constexpr int kSumrangeColumns = 1000;

// An xltypeMulti of n numbers (n a multiple of 1000, at most 65535000).
struct NumberArray {
  std::vector<XLOPER> elements;
  XLOPER multi{};
  explicit NumberArray(int64_t n) : elements(size_t(n)) {
    for (int64_t i = 0; i < n; i++) {
      elements[size_t(i)].xltype = xltypeNum;
      elements[size_t(i)].val.num = double(i % 1000) * 0.5;
    }
    multi.xltype = xltypeMulti;
    multi.val.array.lparray = elements.data();
    multi.val.array.rows = uint16_t(n / kSumrangeColumns);
    multi.val.array.columns = kSumrangeColumns;
  }
};

NumberArray &ArrayOf(int64_t n) {
  static std::unique_ptr<NumberArray> held;
  if (!held || int64_t(held->elements.size()) != n) {
    held.reset();
    held = std::make_unique<NumberArray>(n);
  }
  return *held;
}

void SumrangeXll(benchmark::State &state) {
  Host &h = HostFor("plain", [](Host &) {});
  auto proc = reinterpret_cast<SumrangeProc>(h.procedure(u"Sumrange"));
  if (proc == nullptr) {
    state.SkipWithError("Sumrange is not registered");
    return;
  }
  NumberArray &a = ArrayOf(state.range(0));
  double sum = 0;
  for (auto _ : state) {
    LPXLOPER r = proc(&a.multi);
    g_sink = r->val.num;
  }
  sum = g_sink;
  state.counters["sum"] = sum;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void SumrangeLoop(benchmark::State &state) {
  NumberArray &a = ArrayOf(state.range(0));
  double sum = 0;
  for (auto _ : state) {
    const XLOPER *e = a.multi.val.array.lparray;
    size_t n = size_t(a.multi.val.array.rows) * a.multi.val.array.columns;
    double s = 0;
    for (size_t i = 0; i < n; i++) s += e[i].val.num;
    g_sink = s;
  }
  sum = g_sink;
  state.counters["sum"] = sum;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- FldsToString at growing sizes -------------------------------------------

constexpr int32_t kTextEvery = 100;  // 1% of the cells hold a text
constexpr int kLongText = 100;

std::u16string ShortText(int32_t row) {
  int32_t k = row / kTextEvery;
  return std::u16string{char16_t(u'a' + k % 26), char16_t(u'a' + (k / 26) % 26)};
}

// Column A: n rows; a short text on every 100th row (or a long text on
// every row when dense). C1 holds the formula under test.
void BuildJoin(Host &h, int32_t n, bool dense) {
  for (int32_t row = 0; row < n; row++) {
    if (dense)
      h.text(row, 0, std::u16string(kLongText, char16_t(u'A' + row % 26)));
    else if (row % kTextEvery == 0)
      h.text(row, 0, ShortText(row));
  }
}

// Recalculates the workbook whose one formula joins column A.
void RunJoin(benchmark::State &state, bool dense) {
  int32_t n = int32_t(state.range(0));
  std::string key = std::string(dense ? "join-dense-" : "join-") + std::to_string(n);
  Host &h = HostFor(key, [&](Host &host) {
    BuildJoin(host, n, dense);
    host.formula(0, 2, "FldsToString(A1:A" + std::to_string(n) + ")");
  });
  CellAddress at{h.sheet, 0, 2};
  h.ev->recalculate();
  Value v = h.ev->cellValue(at);
  if (v.kind() != Value::Kind::Text) {
    state.SkipWithError("the join gave no text");
    return;
  }
  for (auto _ : state) h.ev->recalculate();
  state.counters["length"] = double(h.ev->cellValue(at).asText().size());
  state.SetItemsProcessed(state.iterations() * n);
}

void JoinXll(benchmark::State &state) { RunJoin(state, false); }
void JoinXllDense(benchmark::State &state) { RunJoin(state, true); }

// ---- xlCoerce plus xlFree against the engine's read of a cell ---------------

// FldsToString's workbook (column A, 1% short texts) with the probe XLL
// (coerce_probe.xll) open; C1 calls its loop over A1:An.
Host &CoerceHost(int32_t n) {
  return HostFor("coerce-" + std::to_string(n), [&](Host &host) {
    std::string error;
    std::optional<size_t> probe = host.bridge->load(ProgramFolder() + "coerce_probe.xll", error);
    if (!probe) {
      std::fprintf(stderr, "quiblon_bench: %s\n", error.c_str());
      std::exit(1);
    }
    host.bridge->callAuto(*probe, "xlAutoOpen");
    BuildJoin(host, n, false);
    host.formula(0, 2, "CoerceCells(A1:A" + std::to_string(n) + ")");
  });
}

// The probe's xlCoerce to text and xlFree of every cell, through the
// exported MdCallBack12, as FldsToString makes them.
void CoercePairs(benchmark::State &state) {
  int32_t n = int32_t(state.range(0));
  Host &h = CoerceHost(n);
  CellAddress at{h.sheet, 0, 2};
  h.ev->recalculate();
  if (h.ev->cellValue(at).kind() != Value::Kind::Number) {
    state.SkipWithError("the probe gave no count");
    return;
  }
  for (auto _ : state) h.ev->recalculate();
  state.counters["texts"] = h.ev->cellValue(at).asNumber();
  state.SetItemsProcessed(state.iterations() * n);
}

// The engine's read of the same cells' values (Evaluator::cellValue).
void EngineReads(benchmark::State &state) {
  int32_t n = int32_t(state.range(0));
  Host &h = CoerceHost(n);
  for (auto _ : state) {
    int64_t texts = 0;
    for (int32_t row = 0; row < n; row++)
      texts += h.ev->cellValue(CellAddress{h.sheet, row, 0}).kind() == Value::Kind::Text;
    g_sink = double(texts);
  }
  state.counters["texts"] = g_sink;
  state.SetItemsProcessed(state.iterations() * n);
}

// ---- FASTLOOKUP against INDEX(MATCH) ----------------------------------------

// 10^5 lookups in two blocks of 50000 rows (lookup values in columns C and
// E, lookups in D and F): the XLOPER references that FASTLOOKUP takes reach
// only the first 65536 rows.
constexpr int32_t kLookupRows = 50000;
constexpr int32_t kLookupBlocks = 2;
constexpr int64_t kLookups = int64_t(kLookupRows) * kLookupBlocks;

// Column A: the table's keys (numbers on even rows, texts on odd rows),
// column B: its values. The lookup values are in turn a number that is
// present, a text that is present in other letter case, a number and a text
// that are not.
void BuildLookup(Host &h, int32_t tableRows, bool builtin) {
  for (int32_t r = 0; r < tableRows; r++) {
    if (r % 2 == 0)
      h.number(r, 0, double(r) * 3 + 0.5);
    else
      h.text(r, 0, u"key" + FromUtf8(std::to_string(r)));
    h.number(r, 1, double(r) * 10);
  }
  uint32_t seed = 12345;
  auto nextRow = [&] {
    seed = seed * 1103515245u + 12345u;
    return int32_t((seed >> 8) % uint32_t(tableRows / 2));
  };
  std::string table = "$A$1:$B$" + std::to_string(tableRows);
  std::string keys = "$A$1:$A$" + std::to_string(tableRows);
  for (int32_t block = 0; block < kLookupBlocks; block++)
    for (int32_t i = 0; i < kLookupRows; i++) {
      int32_t column = 2 + 2 * block;
      switch (i % 4) {
        case 0:
          h.number(i, column, double(2 * nextRow()) * 3 + 0.5);
          break;
        case 1:
          h.text(i, column, u"KEY" + FromUtf8(std::to_string(2 * nextRow() + 1)));
          break;
        case 2:
          h.number(i, column, -1.0 - i);
          break;
        default:
          h.text(i, column, u"nokey" + FromUtf8(std::to_string(i)));
          break;
      }
      std::string c = A1(i, column);
      h.formula(i, column + 1,
                builtin ? "INDEX(" + table + ",MATCH(" + c + "," + keys + ",0),2)"
                        : "FASTLOOKUP(" + c + "," + table + ",1,2)");
    }
}

void RunLookup(benchmark::State &state, bool builtin) {
  int32_t rows = int32_t(state.range(0));
  Host &h = HostFor(std::string(builtin ? "lookup-b-" : "lookup-x-") + std::to_string(rows),
                    [&](Host &host) { BuildLookup(host, rows, builtin); });
  h.ev->recalculate();  // parses the formulas and builds the lookup index
  for (auto _ : state) h.ev->recalculate();
  // A digest of the results, so that the two sides can be compared.
  double hits = 0, sum = 0;
  for (int32_t block = 0; block < kLookupBlocks; block++)
    for (int32_t i = 0; i < kLookupRows; i++) {
      Value v = h.ev->cellValue(CellAddress{h.sheet, i, 3 + 2 * block});
      if (v.kind() == Value::Kind::Number) {
        hits++;
        sum += v.asNumber();
      }
    }
  state.counters["hits"] = hits;
  state.counters["sum"] = sum;
  state.SetItemsProcessed(state.iterations() * kLookups);
}

void LookupXll(benchmark::State &state) { RunLookup(state, false); }
void LookupBuiltin(benchmark::State &state) { RunLookup(state, true); }

// ---- CircleArea against PI()*A1^2 -------------------------------------------

// 20 columns of 50000 radii beside 20 columns of formulas: the XLOPER form
// that CircleArea takes reaches only the first 65536 rows and 256 columns.
constexpr int32_t kCircleRows = 50000;
constexpr int32_t kCircleColumns = 20;
constexpr int64_t kCircleCells = int64_t(kCircleRows) * kCircleColumns;

void RunCircle(benchmark::State &state, bool builtin) {
  Host &h = HostFor(builtin ? "circle-b" : "circle-x", [&](Host &host) {
    for (int32_t r = 0; r < kCircleRows; r++)
      for (int32_t c = 0; c < kCircleColumns; c++) {
        host.number(r, c, double((r + c) % 1000) * 0.01);
        std::string a = A1(r, c);
        host.formula(r, kCircleColumns + c, builtin ? "PI()*" + a + "^2" : "CircleArea(" + a + ")");
      }
  });
  h.ev->recalculate();
  for (auto _ : state) h.ev->recalculate();
  double sum = 0;
  for (int32_t r = 0; r < kCircleRows; r++)
    for (int32_t c = 0; c < kCircleColumns; c++) {
      Value v = h.ev->cellValue(CellAddress{h.sheet, r, kCircleColumns + c});
      if (v.kind() == Value::Kind::Number) sum += v.asNumber();
    }
  state.counters["sum"] = sum;
  state.SetItemsProcessed(state.iterations() * kCircleCells);
}

void CircleXll(benchmark::State &state) { RunCircle(state, false); }
void CircleBuiltin(benchmark::State &state) { RunCircle(state, true); }

// ---- recalculation of a large workbook --------------------------------------

void Recalculation(benchmark::State &state) {
  Host &h = HostFor("recalc", [](Host &host) { BuildFormulaBook(host.book, host.sheet); });
  h.ev->recalculate();
  for (auto _ : state) h.ev->recalculate();
  state.SetItemsProcessed(state.iterations() * kRecalcFormulas);
}

// ---- arithmetic formulas against a loop over vectors -------------------------

// The sum of column C of the arithmetic workbook, or of its loop's vector.
void ArithmeticRecalc(benchmark::State &state) {
  Host &h = HostFor("arithmetic", [](Host &host) { BuildArithmeticBook(host.book, host.sheet); });
  h.ev->setThreads(1);  // the figure is the engine's cost per formula, not the pool's gain
  h.ev->recalculate();
  for (auto _ : state) h.ev->recalculate();
  double sum = 0;
  for (int32_t r = 0; r < kArithmeticRows; r++) {
    Value v = h.ev->cellValue(CellAddress{h.sheet, r, 2});
    if (v.kind() == Value::Kind::Number) sum += v.asNumber();
  }
  state.counters["sum"] = sum;
  state.SetItemsProcessed(state.iterations() * kArithmeticFormulas);
}

void ArithmeticLoop(benchmark::State &state) {
  std::vector<double> a(kArithmeticRows), b(kArithmeticRows), c(kArithmeticRows);
  for (int32_t r = 0; r < kArithmeticRows; r++) a[size_t(r)] = ArithmeticInput(r);
  for (auto _ : state) {
    for (size_t r = 0; r < a.size(); r++) b[r] = a[r] * 2 + 1;
    c[0] = b[0];
    for (size_t r = 1; r < a.size(); r++) c[r] = c[r - 1] * 0.5 + b[r];
    g_sink = c.back();
  }
  double sum = 0;
  for (double v : c) sum += v;
  state.counters["sum"] = sum;
  state.SetItemsProcessed(state.iterations() * kArithmeticFormulas);
}

// ---- CSV loading against wc -l ----------------------------------------------

// Loads the CSV file on `threads` threads (0: the machine's cores, as
// xllhost does). Figure 6 is the load on one thread; the load on all cores
// runs beside it for information.
void CsvLoad(benchmark::State &state, unsigned threads) {
  DropHost();
  const std::string &path = CsvFile();
  CsvReader reader;
  reader.setThreads(threads);
  for (auto _ : state) {
    auto book = std::make_unique<Workbook>();
    std::vector<std::string> problems;
    if (!reader.read(path, *book, problems) || !problems.empty()) {
      state.SkipWithError("the generated CSV file was not read cleanly");
      return;
    }
    state.PauseTiming();
    book.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(std::filesystem::file_size(path)));
}

void CsvWc(benchmark::State &state) {
  const std::string &path = CsvFile();
  std::string command = "wc -l < '" + path + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("wc -l failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t(std::filesystem::file_size(path)));
}

}  // namespace

void RegisterBenchmarks() {
  for (int64_t n : {int64_t(1000), int64_t(100000), int64_t(10000000)}) {
    benchmark::RegisterBenchmark("Sumrange/xll", SumrangeXll)->Arg(n);
    benchmark::RegisterBenchmark("Sumrange/loop", SumrangeLoop)->Arg(n);
  }
  for (int64_t n : {int64_t(10000), int64_t(100000), int64_t(1000000)}) {
    benchmark::RegisterBenchmark("FldsToString/xll", JoinXll)
        ->Arg(n)
        ->Unit(benchmark::kMicrosecond);
  }
  for (int64_t n : {int64_t(10000), int64_t(1000000)})
    benchmark::RegisterBenchmark("FldsToString/xll-dense", JoinXllDense)
        ->Arg(n)
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("CoerceFree/xll", CoercePairs)
      ->Arg(kCoerceCells)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("CoerceFree/engine-read", EngineReads)
      ->Arg(kCoerceCells)
      ->Unit(benchmark::kMicrosecond);
  for (int64_t rows : {int64_t(1000), int64_t(60000)}) {
    benchmark::RegisterBenchmark("FASTLOOKUP/xll", LookupXll)
        ->Arg(rows)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FASTLOOKUP/index-match", LookupBuiltin)
        ->Arg(rows)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("CircleArea/xll", CircleXll)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("CircleArea/builtin", CircleBuiltin)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Recalculation/1e6-formulas", Recalculation)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Arithmetic/recalc", ArithmeticRecalc)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Arithmetic/loop", ArithmeticLoop)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("CSV/load", CsvLoad, 1u)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // Beside the figure: the same on the machine's cores.
  benchmark::RegisterBenchmark("CSV/load-all-threads", CsvLoad, 0u)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("CSV/wc-l", CsvWc)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace bench
