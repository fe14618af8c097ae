// The host kept across benchmark runs, memory measurement in a child
// process, and the recording of runs.
#include "bench/support.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "xllhost/bridge/loader.h"
#include "xllhost/engine/text_form.h"

namespace bench {

using namespace xllhost;

// Keyed by the full benchmark name; an entry holds a single run, never a mix of several.
std::map<std::string, RunRecord> g_runs;

// Built in dependency order: the evaluator works on the book, and the bridge on both. A load
// failure ends the whole program with exit code 1.
Host::Host() {
  sheet = book.addSheet(u"Sheet1");
  ev = std::make_unique<Evaluator>(book);
  DefineBuiltins(*ev);
  bridge = std::make_unique<Bridge>(book, *ev);
  std::string error;
  std::optional<size_t> addin = bridge->load(ProgramFolder() + "QUIBLON.xll", error);
  if (!addin) {
    std::fprintf(stderr, "quiblon_bench: %s\n", error.c_str());
    std::exit(1);
  }
  bridge->callAuto(*addin, "xlAutoOpen");
}

// Add-ins close while the evaluator and book still exist; the book, a member, is destroyed after
// this body.
Host::~Host() {
  bridge->closeAll();
  bridge.reset();
  ev.reset();
}

RawProc Host::procedure(std::u16string_view functionText) const {
  for (const Registration &r : bridge->registrations())
    if (r.active && r.functionText == functionText) return r.proc;
  return nullptr;
}

void Host::number(int32_t row, int32_t column, double n) {
  book.setValue(CellAddress{sheet, row, column}, Value::number(n));
}

void Host::text(int32_t row, int32_t column, std::u16string t) {
  book.setValue(CellAddress{sheet, row, column}, Value::text(std::move(t)));
}

void Host::formula(int32_t row, int32_t column, const std::string &text) {
  book.setFormula(CellAddress{sheet, row, column}, FromUtf8(text));
}

namespace {
std::unique_ptr<Host> g_host;
std::string g_hostKey;
}  // namespace

// Only the key is compared, not `build`, so callers sharing a key must want the same data. A call
// with another key destroys the host that earlier references point to.
Host &HostFor(const std::string &key, const std::function<void(Host &)> &build) {
  if (!g_host || g_hostKey != key) {
    g_host.reset();  // the old bridge must be gone before the new one serves
    g_host = std::make_unique<Host>();
    g_hostKey = key;
    build(*g_host);
  }
  return *g_host;
}

void DropHost() {
  g_host.reset();
  g_hostKey.clear();
}

namespace {

// A "VmRSS:" / "VmHWM:" line of /proc/self/status, in bytes.
double StatusBytes(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atof(line.c_str() + n) * 1024.0;
  return 0;
}

void ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

}  // namespace

std::optional<MemoryUse> MeasureMemory(const std::function<void()> &work) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  // Empties the stdio buffers so that the child inherits no pending output it could print again.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    close(fds[0]);
    // Returns free heap pages to the system before the baseline is read; otherwise `work` could
    // reuse resident pages and its rise would look too small.
    malloc_trim(0);
    ResetPeak();
    double rssBefore = StatusBytes("VmRSS:");
    // Large blocks are mapped outside the arenas, so hblkhd is added to uordblks.
    double heapBefore = double(mallinfo2().uordblks + mallinfo2().hblkhd);
    work();
    MemoryUse use;
    use.peakBytes = StatusBytes("VmHWM:") - rssBefore;
    use.heapBytes = double(mallinfo2().uordblks + mallinfo2().hblkhd) - heapBefore;
    ssize_t written = write(fds[1], &use, sizeof use);
    // _exit skips the static destructors and exit handlers copied from the parent, including the
    // one for g_host.
    _exit(written == ssize_t(sizeof use) ? 0 : 1);
  }
  // With the parent's write end open, read would never see end of file if the child died before
  // writing.
  close(fds[1]);
  MemoryUse use;
  ssize_t got = read(fds[0], &use, sizeof use);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != ssize_t(sizeof use) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return use;
}

void Recorder::ReportRuns(const std::vector<Run> &runs) {
  for (const Run &r : runs) {
    // Aggregate rows such as mean or median are skipped, and zero iterations would divide by zero
    // below.
    if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
    RunRecord rec;
    // The accumulated time covers all iterations: 2 s over 400 gives 0.005 s.
    rec.seconds = r.real_accumulated_time / double(r.iterations);
    for (const auto &[name, counter] : r.counters) rec.counters[name] = counter.value;
    // With --benchmark_repetitions the fastest repetition stands: the least
    // disturbed by the rest of the machine.
    auto it = g_runs.find(r.benchmark_name());
    // The record is replaced whole, so the counters come from the same run as the time.
    if (it == g_runs.end() || rec.seconds < it->second.seconds) g_runs[r.benchmark_name()] = rec;
  }
  ConsoleReporter::ReportRuns(runs);
}

std::string A1(int32_t row, int32_t column) { return CellName(row, column); }

}  // namespace bench
