// What the benchmarks share: a host (workbook, evaluator, bridge with
// QUIBLON.xll open) kept across the runs of one benchmark, measurement of
// peak memory in a child process, and the record of every run for the
// table of figures.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xlapi/xlcall.h"
#include "xllhost/bridge/bridge.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/workbook.h"

namespace bench {

// One workbook with the built-in functions and QUIBLON.xll loaded and
// opened, as xllhost's command line sets it up.
struct Host {
  Host();
  ~Host();
  xllhost::Workbook book;
  uint32_t sheet = 0;
  std::unique_ptr<xllhost::Evaluator> ev;
  std::unique_ptr<xllhost::Bridge> bridge;

  // The procedure registered under `functionText`; null when there is none.
  xllhost::RawProc procedure(std::u16string_view functionText) const;
  void number(int32_t row, int32_t column, double n);
  void text(int32_t row, int32_t column, std::u16string t);
  void formula(int32_t row, int32_t column, const std::string &text);
};

// The host built by `build` under `key`. Google Benchmark runs a benchmark
// function several times while it settles on an iteration count: the host
// of the last key is kept, so the data is built once per benchmark (and
// shared by benchmarks that ask for the same key). Only one host lives at a
// time, because the bridge serves the exported callbacks alone.
Host &HostFor(const std::string &key, const std::function<void(Host &)> &build);
void DropHost();

// Peak resident memory that `work` added, measured in a child process so
// that nothing earlier in this process counts: the peak is reset to the
// current size first (clear_refs), and the heap bytes still in use at the
// end are given as well. nullopt when the child failed.
struct MemoryUse {
  double peakBytes = 0;  // rise of the resident-set high-water mark
  double heapBytes = 0;  // rise of the bytes malloc has handed out
};
std::optional<MemoryUse> MeasureMemory(const std::function<void()> &work);

// Every run that finished, by benchmark name: seconds per iteration and the
// user counters (of the fastest repetition). Filled by Recorder.
struct RunRecord {
  double seconds = 0;
  std::map<std::string, double> counters;
};
extern std::map<std::string, RunRecord> g_runs;

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override;
};

// A1-style name of a 0-based cell, without sheet.
std::string A1(int32_t row, int32_t column);

}  // namespace bench
