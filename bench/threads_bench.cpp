// The threads benchmark: recalculation of 10^6 independent formula cells
// on 1, 2, 4, 8 threads and on all cores, once with a thread-safe probe XLL
// function of about a microsecond (work_probe.xll's WORK), once with
// thread-safe built-ins; the best of five recalculations each, the speed-up
// table, and the bound of each workload. The exit code is the number of
// missed bounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "xllhost/bridge/loader.h"

namespace bench {
namespace {

using namespace xllhost;

constexpr int32_t kCells = 1000000;
constexpr int kRuns = 5;
// The bound: with kBoundThreads threads at least kBoundSpeedUp times faster
// than with one; judged only on a machine with as many cores.
constexpr unsigned kBoundThreads = 8;
constexpr double kBoundSpeedUp = 5;
// Direct calls of WORK timed to give its cost per call.
constexpr int kDirectCalls = 1000000;

const char kProbe[] = "work_probe.xll";

// One workload: its figure and name, the formula of every cell (row r
// reads A of row r), and the best recalculation time for each thread count.
struct Workload {
  const char *figure;  // its line in bench/README.md
  const char *name;
  std::string (*formula)(const std::string &row);
  std::vector<double> best;
  bool sameResults = true;
};

std::string ProbeFormula(const std::string &row) { return "WORK(A" + row + ")"; }

std::string BuiltinFormula(const std::string &row) {
  return "ROUND(SQRT(A" + row + ")*PI(),3)+MOD(A" + row + ",7)";
}

// The thread counts measured: 1, 2, 4, 8, and the machine's cores when
// that is another number.
std::vector<unsigned> ThreadCounts(unsigned cores) {
  std::vector<unsigned> counts = {1, 2, 4, 8};
  if (std::find(counts.begin(), counts.end(), cores) == counts.end()) counts.push_back(cores);
  return counts;
}

// Loads work_probe.xll into h's bridge (beside QUIBLON.xll) and opens it.
// Failure: exits the program with a message.
void LoadProbe(Host &h) {
  std::string error;
  std::optional<size_t> addin = h.bridge->load(ProgramFolder() + kProbe, error);
  if (!addin) {
    std::fprintf(stderr, "quiblon_threads_bench: %s\n", error.c_str());
    std::exit(1);
  }
  h.bridge->callAuto(*addin, "xlAutoOpen");
}

// d in seconds.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One recalculation as xllhost's command line makes it: bracketed for the
// bridge.
void Recalculate(Host &h) {
  h.bridge->beginRecalculation();
  h.ev->recalculate();
  h.bridge->endRecalculation();
}

// A digest of column B's results, to compare the runs on different thread
// counts. Failure: exits the program with a message when a cell holds no
// number (the formulas did not calculate).
double Digest(Host &h) {
  double sum = 0;
  for (int32_t r = 0; r < kCells; r++) {
    Value v = h.ev->cellValue(CellAddress{h.sheet, r, 1});
    if (v.kind() != Value::Kind::Number) {
      std::fprintf(stderr, "quiblon_threads_bench: B%d holds no number\n", r + 1);
      std::exit(1);
    }
    sum += v.asNumber() * double(r % 97 + 1);
  }
  return sum;
}

// Measures `w` on each thread count: the book built once, recalculated
// once to parse it, then kRuns timed recalculations per count.
void Measure(Workload &w, const std::vector<unsigned> &counts) {
  Host h;
  LoadProbe(h);
  for (int32_t r = 0; r < kCells; r++) {
    h.number(r, 0, double(r % 1013) * 0.5);
    h.formula(r, 1, w.formula(std::to_string(r + 1)));
  }
  Recalculate(h);
  double first = Digest(h);
  for (unsigned n : counts) {
    h.ev->setThreads(n);
    double best = 1e300;
    for (int k = 0; k < kRuns; k++) {
      auto start = std::chrono::steady_clock::now();
      Recalculate(h);
      best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
    }
    w.best.push_back(best);
    if (Digest(h) != first) w.sameResults = false;
    std::printf("  %s, %u thread(s): %.3f s\n", w.name, n, best);
    std::fflush(stdout);
  }
}

// The system's load average over the last minute (/proc/loadavg), which
// says how many of the cores other work took meanwhile; -1 when unknown.
double LoadAverage() {
  double load = -1;
  if (std::FILE *f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// WORK's own cost per call, called directly, so that the table can say
// how much work each cell does.
double WorkCallSeconds() {
  Host h;
  LoadProbe(h);
  auto work = reinterpret_cast<double(XLSTDCALL *)(double)>(h.procedure(u"WORK"));
  if (work == nullptr) return 0;
  volatile double sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kDirectCalls; i++) sink = sink + work(double(i % 1013));
  return Seconds(std::chrono::steady_clock::now() - start) / kDirectCalls;
}

// Prints the speed-up table and each workload's bound; returns how many
// bounds were missed.
int PrintTable(const std::vector<Workload> &workloads, const std::vector<unsigned> &counts,
               unsigned cores) {
  std::printf("\n| cells (10^6) | 1 thread |");
  for (size_t i = 1; i < counts.size(); i++) std::printf(" %u |", counts[i]);
  std::printf(" results |\n|---|---|");
  for (size_t i = 1; i < counts.size(); i++) std::printf("---|");
  std::printf("---|\n");
  for (const Workload &w : workloads) {
    std::printf("| %s | %.3f s |", w.name, w.best[0]);
    for (size_t i = 1; i < counts.size(); i++) std::printf(" %.2fx |", w.best[0] / w.best[i]);
    std::printf(" %s |\n", w.sameResults ? "same" : "DIFFER");
  }
  int missed = 0;
  size_t at = size_t(std::find(counts.begin(), counts.end(), kBoundThreads) - counts.begin());
  std::printf("\n");
  for (const Workload &w : workloads) {
    double speedUp = w.best[0] / w.best[at];
    std::printf("%s %s: %u threads %.2fx faster than 1, bound at least %.0fx: ", w.figure, w.name,
                kBoundThreads, speedUp, kBoundSpeedUp);
    if (cores < kBoundThreads) {
      std::printf("n/a (%u cores)\n", cores);
    } else if (speedUp >= kBoundSpeedUp && w.sameResults) {
      std::printf("met\n");
    } else {
      std::printf("MISSED\n");
      missed++;
    }
  }
  return missed;
}

}  // namespace
}  // namespace bench

int main() {
  using namespace bench;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> counts = ThreadCounts(cores);
  std::printf(
      "threads benchmark: %u cores (load average %.1f); best of %d recalculations of %d "
      "independent cells\n",
      cores, LoadAverage(), kRuns, kCells);
  std::printf("WORK called directly: %.2f us per call\n", WorkCallSeconds() * 1e6);
  std::vector<Workload> workloads = {
      {"t1", "=WORK(A1) ($ XLL function)", ProbeFormula, {}},
      {"t2", "=ROUND(SQRT(A1)*PI(),3)+MOD(A1,7)", BuiltinFormula, {}}};
  for (Workload &w : workloads) Measure(w, counts);
  int missed = PrintTable(workloads, counts, cores);
  std::printf("load average at the end: %.1f\n", LoadAverage());
  std::printf("%d bound(s) missed\n", missed);
  return missed;
}
