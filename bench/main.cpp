// The benchmark program's entry: memory figures first (in child processes),
// then every benchmark, then the table of figures. Google Benchmark's own
// options (--benchmark_filter=...) apply; the exit code is the number of
// figures that missed their bound, at most 100.
#include <algorithm>

#include "bench/figures.h"
#include "bench/support.h"

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  bench::MeasureMemoryFigures();
  bench::RegisterBenchmarks();
  bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  bench::DropHost();
  bench::RemoveCsvFile();
  int missed = bench::PrintFigures();
  benchmark::Shutdown();
  return std::min(missed, 100);
}
