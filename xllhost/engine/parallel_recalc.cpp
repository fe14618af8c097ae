// Concurrent recalculation: the formula cells that call only thread-safe
// functions are calculated on a pool of threads in rounds, as their formula
// precedents are calculated; the others on the recalculating thread between
// the rounds. Also the per-thread run states, the kept texts pool threads
// share, and the order in which a recalculation tells its diagnostics.
#include <algorithm>
#include <array>
#include <cassert>
#include <condition_variable>
#include <thread>
#include <unordered_map>

#include "xllhost/engine/evaluator_impl.h"
#include "xllhost/engine/run_tasks.h"

namespace xllhost {

thread_local Evaluator::Impl::BoundRun Evaluator::Impl::boundRun;

namespace {

// Cells a pool thread takes at a time: the hand-off costs one atomic
// operation per batch, not per cell.
constexpr size_t kBatch = 64;
// A round with fewer ready cells runs on the recalculating thread alone:
// waking the pool would cost more than the cells (a chain has one at a time).
constexpr size_t kMinPoolRound = 2 * kBatch;
// Formula cells of a column that a reference may cover and still make each
// of them a precedent; past it the reference waits for the whole column
// (a lookup table, a total), which keeps the graph small.
constexpr size_t kMostPrecedentsFollowed = 16;
// Formula cells without a program below which they are found on one thread.
constexpr size_t kMinParallelParse = 4096;
// Cells a parsing thread takes at a time.
constexpr size_t kParseBatch = 256;
// Shapes a parsing thread remembers: the formulas of a row of a sheet typed
// cell by cell (a CSV sheet) take a few shapes in turn.
constexpr size_t kShapesRemembered = 8;
// Waiting count of a cell that no precedent will release.
constexpr uint32_t kNeverReady = UINT32_MAX / 2;
constexpr uint32_t kNoColumn = UINT32_MAX;
// Scheduler::completed_: released its dependents; and counted for its column.
constexpr uint8_t kReleased = 1, kCounted = 2;

void StoreState(FormulaCell &f, FormulaState s) {
  std::atomic_ref<FormulaState>(f.state).store(s, std::memory_order_release);
}

// Claims a Stale formula for the calling thread; false when another has it
// or it is calculated.
bool ClaimState(FormulaCell &f) {
  FormulaState expected = FormulaState::Stale;
  return std::atomic_ref<FormulaState>(f.state).compare_exchange_strong(
      expected, FormulaState::InProgress, std::memory_order_acq_rel);
}

// What one thread of a round hands back.
struct RoundOutput {
  std::vector<uint32_t> ready;     // pooled cells whose precedents are now calculated
  std::vector<uint32_t> onMain;    // other cells now ready, and cells given up
  std::vector<uint32_t> finished;  // settled by the thread
  // How many of them each column holds, in runs of one column.
  struct ColumnRun {
    Column *column;
    int64_t cells;
  };
  std::vector<ColumnRun> finishedByColumn;
};

// A thread of the pool (the first is the recalculating thread's share), on
// cache lines of its own: what it writes per cell is no other thread's.
struct alignas(64) PoolThread {
  Evaluator::Impl::RunState run;
  RoundOutput out;
  std::thread thread;
};

}  // namespace

// Formula i is node i; node n + k (n formulas) is the k-th column read
// whole, calculated when all its formulas are.
struct Evaluator::Impl::PoolGraph {
  // What it was made for.
  uint64_t layout = 0, definitions = 0;
  size_t sheets = 0, formulas = 0;
  std::vector<uint32_t> firstDependent;  // dependents of node v: [firstDependent[v], [v + 1])
  std::vector<uint32_t> dependents;      // formulas
  std::vector<uint32_t> precedents;      // by formula: how many it waits for
  std::vector<uint32_t> columnSize;      // by column node: its formulas
  std::vector<uint32_t> columnOf;        // by formula: its column's node - n, or kNoColumn
  std::vector<uint8_t> pooled;           // by formula: may run on the pool
  std::vector<uint32_t> position;        // by formula: in the calculation order
};

// ---- the kept texts --------------------------------------------------------

void Evaluator::Impl::KeptTexts::reset(size_t n) {
  for (size_t k = 0; k < size_; ++k) delete slots_[k].load(std::memory_order_relaxed);
  slots_.reset();
  size_ = 0;
  if (n > 0) grow(n);
}

void Evaluator::Impl::KeptTexts::grow(size_t n) {
  assert(n >= size_);
  auto slots = std::make_unique<std::atomic<const Value *>[]>(n);
  for (size_t k = 0; k < n; ++k)
    slots[k].store(k < size_ ? slots_[k].load(std::memory_order_relaxed) : nullptr,
                   std::memory_order_relaxed);
  slots_ = std::move(slots);
  size_ = n;
}

const Value &Evaluator::Impl::KeptTexts::at(uint32_t slot, std::u16string_view text) {
  assert(slot < size_);
  std::atomic<const Value *> &kept = slots_[slot];
  if (const Value *v = kept.load(std::memory_order_acquire)) return *v;
  auto made = std::make_unique<const Value>(Value::text(std::u16string(text)));
  const Value *expected = nullptr;
  if (kept.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
    return *made.release();
  return *expected;  // another thread made it first
}

// ---- what a pool thread may do ---------------------------------------------

bool Evaluator::Impl::threadSafe(const Slot &s) {
  if (s.spec) return !(s.spec->flags & kNotThreadSafe);
  return s.fn && s.threadSafe;
}

bool Evaluator::Impl::callablePooled(const Slot &s) {
  return threadSafe(s) && !(s.spec && (s.spec->flags & kVolatile));
}

bool Evaluator::Impl::arrayForm(const FormulaForm *form) {
  return form && (form->isArray || form->isDynamic || form->sizedByResult);
}

bool Evaluator::Impl::poolable(const Program &p) const {
  if (p.problems) return false;
  for (const Op &op : p.ops) switch (op.code) {
      case OpCode::Call:
        if (!callablePooled(slots[size_t(op.arg)])) return false;
        break;
      case OpCode::Name:
      case OpCode::MakeLambda:
      case OpCode::CallValue:
      case OpCode::SetLocal:
      case OpCode::PushLocal:
        return false;
      default:
        break;
    }
  return true;
}

const Value &Evaluator::Impl::giveUp(RunState &rs) {
  static const Value unread = Value::error(kCycleError);
  assert(rs.pooled);
  rs.gaveUp = true;
  return unread;
}

const Value &Evaluator::Impl::pooledValue(uint32_t i, RunState &rs) {
  if (i == rs.pooledCell) {  // its own cell: in progress, as on the serial path
    if (rs.pendingRead == PendingRead::kPrevious) return previousValue(i);
    return giveUp(rs);
  }
  const FormulaCell &f = w.formulas[i];
  if (f.generation == w.generation && LoadState(f) == FormulaState::Done) return f.value;
  return giveUp(rs);
}

void Evaluator::Impl::checkSpillsSettled(uint32_t sheetId, const Area &a, RunState &rs) {
  auto it = unsettled.find(sheetId);
  if (it == unsettled.end()) return;
  for (size_t k : it->second) {
    const ArrayBlock &b = blocks[k];
    if (b.range.firstRow > a.lastRow) return;  // anchored below `a`: cannot reach it
    if (b.range.firstColumn <= a.lastColumn &&
        LoadState(w.formulas[b.formula]) != FormulaState::Done) {
      giveUp(rs);
      return;
    }
  }
}

std::unique_lock<std::mutex> Evaluator::Impl::guardCaches() {
  if (!runState().pooled) return {};
  return std::unique_lock<std::mutex>(cacheMutex);
}

// ---- programs parsed ahead ----------------------------------------------------

void Evaluator::Impl::prepareProgramsConcurrently(const std::vector<uint32_t> &order) {
  // A shared group's first member parses here, in order: its program is
  // the one the group's other members take. The rest are found on all
  // threads, then taken in order, as program() would have taken them.
  std::vector<uint32_t> todo;
  for (uint32_t i : order) {
    if (programCurrent(i)) continue;
    const FormulaCell &f = w.formulas[i];
    bool member = f.sharedGroup >= 0 && f.text == kNoText;
    if (member && groupPrograms.count(SharedGroupKey(f.at.sheetId, f.sharedGroup)) == 0)
      program(i);
    else
      todo.push_back(i);
  }
  // By batch of kParseBatch cells: the group's program of each, and the
  // programs of those it does not serve (few, where shared groups make most).
  std::vector<uint32_t> group(todo.size(), kNoProgram);
  std::vector<std::vector<std::pair<size_t, std::shared_ptr<Program>>>> parsed(
      (todo.size() + kParseBatch - 1) / kParseBatch);
  std::atomic<size_t> cursor{0};
  auto findSome = [&] {
    // Formulas of a shape seen lately share its program: the programs held
    // until they are taken below stay few where most formulas share a shape.
    std::array<std::shared_ptr<Program>, kShapesRemembered> seen;
    size_t next = 0;
    auto share = [&](std::shared_ptr<Program> &p) {
      if (!Shareable(*p)) return;
      for (const std::shared_ptr<Program> &s : seen)
        if (s && SameProgram(*s, *p)) {
          p = s;
          return;
        }
      seen[next] = p;
      next = (next + 1) % kShapesRemembered;
    };
    for (size_t b; (b = cursor.fetch_add(1, std::memory_order_relaxed)) < parsed.size();) {
      size_t end = std::min(todo.size(), (b + 1) * kParseBatch);
      try {
        for (size_t k = b * kParseBatch; k < end; ++k) {
          group[k] = groupProgram(todo[k]);
          if (group[k] != kNoProgram) continue;
          std::shared_ptr<Program> p = parse(todo[k]);
          share(p);
          parsed[b].emplace_back(k, std::move(p));
        }
      } catch (const std::bad_alloc &) {
        continue;  // the batch's cells left without a program parse below
      }
    }
  };
  // Each task is one thread's share; findSome takes batches until none is
  // left, so a thread given a second task finds nothing more to do.
  unsigned parsers = todo.size() >= kMinParallelParse ? threads : 1;
  RunTasks(parsers, parsers, [&](size_t) { findSome(); });
  const Program *lastParsed = nullptr;
  uint32_t lastSlot = kNoProgram;
  for (size_t b = 0; b < parsed.size(); ++b) {
    auto made = parsed[b].begin();
    for (size_t k = b * kParseBatch, end = std::min(todo.size(), k + kParseBatch); k < end; ++k) {
      if (group[k] != kNoProgram) {
        adoptProgram(todo[k], group[k]);
      } else if (made != parsed[b].end() && made->first == k) {
        if (made->second.get() != lastParsed) lastSlot = sharedProgram(todo[k], made->second);
        lastParsed = made->second.get();
        adoptProgram(todo[k], lastSlot);
        ++made;
      } else {
        program(todo[k]);  // memory ran out above: parsed here, with its own outcome
      }
    }
    parsed[b].clear();
  }
}

// ---- the order of diagnostics ----------------------------------------------

void Evaluator::Impl::keepFirstDiagnostics(std::vector<Diagnostic> &d) const {
  std::unordered_map<uint32_t, size_t> sheetPlace;
  for (size_t k = 0; k < w.order.size(); ++k) sheetPlace.emplace(w.order[k], k);
  auto place = [&](const CellAddress &at) {
    auto it = sheetPlace.find(at.sheetId);
    return std::tuple(it == sheetPlace.end() ? w.order.size() : it->second, at.row, at.column);
  };
  std::stable_sort(d.begin(), d.end(), [&](const Diagnostic &x, const Diagnostic &y) {
    return place(x.cell) < place(y.cell);
  });
  if (d.size() > kMaxDiagnostics + 1) d.resize(kMaxDiagnostics + 1);
}

void Evaluator::Impl::orderDiagnostics(std::vector<Diagnostic> &d) const {
  keepFirstDiagnostics(d);
  if (d.size() <= kMaxDiagnostics) return;
  d.back().message = "more problems not listed";
}

// ---- the scheduler -----------------------------------------------------------

namespace {

// Cells of the calculation order whose precedents one thread finds at a time.
constexpr size_t kGraphPart = 16384;
// A column read whole as GraphPart keeps it: sheet << kColumnKeyShift | column.
constexpr unsigned kColumnKeyShift = 32;
constexpr uint64_t kColumnKeyMask = 0xffffffffu;
// A program slot not asked about yet, beside poolable()'s 0 and 1.
constexpr uint8_t kNoVerdict = 2;

// The precedents of a part of the calculation order, as a thread finds them.
struct GraphPart {
  std::vector<uint32_t> reads;     // formulas; n + k for the k-th of `wide`
  std::vector<uint32_t> readsEnd;  // by cell of the part: where its reads end
  std::vector<uint64_t> wide;      // the columns read whole, as first read
};

// One recalculation's rounds: the graph, the pool threads and their hand-off.
class Scheduler {
 public:
  Scheduler(Evaluator::Impl &im, const std::vector<uint32_t> &order) : im_(im), order_(order) {}
  ~Scheduler() { stopThreads(); }

  // Calculates what the graph can place; the rest stays Stale.
  void run();

 private:
  // Makes the graph, or takes the one kept when it still holds.
  void buildGraph();
  // Fills `g` from the formulas' references (their programs made first).
  void makeGraph(Evaluator::Impl::PoolGraph &g);
  // The precedents of the cells of order_ from `first` on (kGraphPart of
  // them at most) into `part`, with their places, counts and verdicts in
  // `g` (`verdicts`: poolable() by program slot). Any thread; throws
  // std::bad_alloc.
  void findPrecedents(Evaluator::Impl::PoolGraph &g, const std::vector<uint8_t> &verdicts,
                      size_t first, GraphPart &part);
  // Releases the dependents of node v: those whose last precedent it was go
  // to `out`.
  void releaseNode(size_t v, RoundOutput &out);
  // Releases the dependents of formula i, once.
  void complete(uint32_t i, RoundOutput &out);
  // Counts formula i, completed, for its column's node, once (this thread
  // only).
  void countForColumn(uint32_t i, RoundOutput &out);
  // Runs formula i on a pool thread's run state.
  void runPooled(uint32_t i, Evaluator::Impl::RunState &rs, RoundOutput &out);
  // Runs the cells of the current round taken from the shared cursor.
  void work(PoolThread &t);
  // One round over `round_`: on the pool when it is large, else here.
  void runRound();
  // Calculates `cells` on this thread as the serial path does.
  void runOnMain(std::vector<uint32_t> &cells);
  // Starts the pool's other threads, once; where the system gives fewer,
  // the rounds run on those it gave.
  void startThreads();
  // Ends and joins them (again: nothing).
  void stopThreads();
  // A pool thread: one work() per round until stopThreads().
  void threadLoop(PoolThread &t);
  // Hands a thread's output on (and empties it): to the next round, to the
  // main thread's cells, to the columns' counts of formulas pending.
  void gather(RoundOutput &out);

  Evaluator::Impl &im_;
  const std::vector<uint32_t> &order_;
  // The run's copy of the graph's counts.
  std::unique_ptr<std::atomic<uint32_t>[]> waiting_;  // by formula: precedents not calculated
  std::vector<uint8_t> completed_;                    // by formula: kReleased, kCounted
  std::vector<uint32_t> columnWaiting_;               // by column node: formulas not calculated
  std::vector<uint32_t> round_, onMain_;
  std::atomic<size_t> cursor_{0};
  std::vector<std::unique_ptr<PoolThread>> threads_;  // [0] is this thread's pool state
  std::mutex mutex_;
  std::condition_variable start_, done_;
  uint64_t roundNumber_ = 0;
  size_t busy_ = 0;
  bool stop_ = false;
};

void Scheduler::buildGraph() {
  Workbook::Impl &w = im_.w;
  std::shared_ptr<Evaluator::Impl::PoolGraph> &kept = im_.poolGraph;
  bool current = kept && kept->layout == w.formulaLayout && kept->definitions == im_.definitions &&
                 kept->sheets == w.sheets.size() && kept->formulas == w.formulas.size();
  if (current) {
    for (uint32_t i : order_) im_.formula(i);  // this generation's state, before threads read it
  } else {
    im_.prepareProgramsConcurrently(order_);
    kept = std::make_shared<Evaluator::Impl::PoolGraph>();
    makeGraph(*kept);
  }
  const Evaluator::Impl::PoolGraph &g = *kept;
  size_t n = g.formulas;
  waiting_ = std::make_unique<std::atomic<uint32_t>[]>(n);
  for (size_t i = 0; i < n; ++i) waiting_[i].store(g.precedents[i], std::memory_order_relaxed);
  completed_.assign(n, 0);
  columnWaiting_ = g.columnSize;
}

void Scheduler::makeGraph(Evaluator::Impl::PoolGraph &g) {
  Workbook::Impl &w = im_.w;
  size_t n = w.formulas.size();
  g.layout = w.formulaLayout;
  g.definitions = im_.definitions;
  g.sheets = w.sheets.size();
  g.formulas = n;
  g.precedents.assign(n, kNeverReady);
  g.pooled.assign(n, 0);
  g.position.assign(n, 0);
  // Precedents per cell in order, found on all threads a part of the order
  // at a time, then turned around into dependents.
  // Cells filled down share a program: its verdict is asked once.
  std::vector<uint8_t> verdicts(w.programs.size(), kNoVerdict);  // by program slot: poolable()
  for (uint32_t i : order_) {
    const FormulaCell &f = im_.formula(i);  // this generation's state, before threads read it
    assert(f.program < verdicts.size());    // made by prepareProgramsConcurrently
    if (verdicts[f.program] == kNoVerdict)
      verdicts[f.program] = im_.poolable(*w.programs[f.program].program);
  }
  std::vector<GraphPart> parts((order_.size() + kGraphPart - 1) / kGraphPart);
  RunTasks(parts.size(), im_.threads,
           [&](size_t p) { findPrecedents(g, verdicts, p * kGraphPart, parts[p]); });
  // The parts' columns read whole become nodes in the order they are first read.
  std::vector<uint32_t> reads, readsEnd;
  readsEnd.reserve(order_.size());
  std::unordered_map<uint64_t, uint32_t> columnNodes;  // by PackCell(sheet, 0, column)
  std::vector<const Column *> columns;
  for (GraphPart &part : parts) {
    std::vector<uint32_t> node(part.wide.size());
    for (size_t c = 0; c < part.wide.size(); ++c) {
      auto [it, added] = columnNodes.try_emplace(part.wide[c], uint32_t(columns.size()));
      if (added)
        columns.push_back(w.column(uint32_t(part.wide[c] >> kColumnKeyShift),
                                   int32_t(part.wide[c] & kColumnKeyMask)));
      node[c] = it->second;
    }
    size_t base = reads.size();
    for (uint32_t v : part.reads) reads.push_back(v < n ? v : uint32_t(n + node[v - n]));
    for (uint32_t end : part.readsEnd) readsEnd.push_back(uint32_t(base + end));
    part = GraphPart();
  }
  size_t nodes = n + columns.size();
  g.firstDependent.assign(nodes + 1, 0);
  for (uint32_t v : reads) ++g.firstDependent[v + 1];
  for (size_t v = 0; v < nodes; ++v) g.firstDependent[v + 1] += g.firstDependent[v];
  g.dependents.resize(reads.size());
  std::vector<uint32_t> fill(g.firstDependent.begin(), g.firstDependent.end() - 1);
  for (size_t k = 0, r = 0; k < order_.size(); ++k)
    for (; r < readsEnd[k]; ++r) g.dependents[fill[reads[r]]++] = order_[k];
  g.columnSize.assign(columns.size(), 0);
  g.columnOf.assign(n, kNoColumn);
  for (size_t c = 0; c < columns.size(); ++c) {
    g.columnSize[c] = uint32_t(columns[c]->formulaRows.size());
    for (int32_t row : columns[c]->formulaRows)
      g.columnOf[columns[c]->find(row)->index] = uint32_t(c);
  }
}

void Scheduler::findPrecedents(Evaluator::Impl::PoolGraph &g, const std::vector<uint8_t> &verdicts,
                               size_t first, GraphPart &part) {
  Workbook::Impl &w = im_.w;
  size_t n = g.formulas;
  std::unordered_map<uint64_t, uint32_t> wideIndex;  // part.wide's places
  Evaluator::Impl::WideRead wide = [&](uint32_t sheetId, int32_t column) {
    uint64_t key = uint64_t(sheetId) << kColumnKeyShift | uint64_t(column);
    auto [it, added] = wideIndex.try_emplace(key, uint32_t(part.wide.size()));
    if (added) part.wide.push_back(key);
    part.reads.push_back(uint32_t(n + it->second));
  };
  size_t last = std::min(order_.size(), first + kGraphPart);
  for (size_t k = first; k < last; ++k) {
    uint32_t i = order_[k];
    g.position[i] = uint32_t(k);
    size_t begin = part.reads.size();
    const FormulaCell &f = w.formulas[i];
    im_.collectDependencies(i, part.reads, kMostPrecedentsFollowed, wide);
    g.pooled[i] = verdicts[f.program] && !Evaluator::Impl::arrayForm(im_.ownForm(i));
    if (f.live) g.precedents[i] = uint32_t(part.reads.size() - begin);
    part.readsEnd.push_back(uint32_t(part.reads.size()));
  }
}

void Scheduler::releaseNode(size_t v, RoundOutput &out) {
  const Evaluator::Impl::PoolGraph &g = *im_.poolGraph;
  for (uint32_t k = g.firstDependent[v]; k < g.firstDependent[v + 1]; ++k) {
    uint32_t d = g.dependents[k];
    if (waiting_[d].fetch_sub(1, std::memory_order_acq_rel) == 1)
      (g.pooled[d] ? out.ready : out.onMain).push_back(d);
  }
}

void Scheduler::complete(uint32_t i, RoundOutput &out) {
  if (completed_[i]) return;  // settled twice: a spill probe undid it between
  completed_[i] = kReleased;
  releaseNode(i, out);
}

void Scheduler::countForColumn(uint32_t i, RoundOutput &out) {
  if (completed_[i] != kReleased) return;
  completed_[i] = kCounted;
  uint32_t c = im_.poolGraph->columnOf[i];
  if (c != kNoColumn && --columnWaiting_[c] == 0) releaseNode(im_.poolGraph->formulas + c, out);
}

void Scheduler::runPooled(uint32_t i, Evaluator::Impl::RunState &rs, RoundOutput &out) {
  FormulaCell &f = im_.w.formulas[i];
  if (!ClaimState(f)) return;  // calculated on the main thread meanwhile
  rs.pooledCell = i;
  rs.gaveUp = false;
  size_t notes = rs.diagnostics.size();
  Value result;
  try {
    const FormulaForm *form = im_.ownForm(i);
    double number;
    if (f.program == kNoProgram || (form && (form->isArray || form->isDynamic)) ||
        im_.readsParked(i))  // made an array formula since the graph: the main thread's
      Evaluator::Impl::giveUp(rs);
    else if (const Program &p = *im_.w.programs[f.program].program;
             p.arithmetic && im_.arithmeticAt(p, f.at, number))
      result = Value::number(number);
    else
      result = im_.runFormula(i, p, f.at);
  } catch (...) {  // memory ran out: the main thread tries it, with its own outcome
    Evaluator::Impl::giveUp(rs);
  }
  if (rs.gaveUp) {
    rs.diagnostics.resize(notes);
    rs.refused.clear();
    rs.gaveUp = false;
    StoreState(f, FormulaState::Stale);
    out.onMain.push_back(i);
    return;
  }
  f.value = std::move(result);
  StoreState(f, FormulaState::Done);
  out.finished.push_back(i);
  if (Column *col = im_.w.column(f.at.sheetId, f.at.column)) {
    if (out.finishedByColumn.empty() || out.finishedByColumn.back().column != col)
      out.finishedByColumn.push_back(RoundOutput::ColumnRun{col, 0});
    ++out.finishedByColumn.back().cells;
  }
  complete(i, out);
}

void Scheduler::work(PoolThread &t) {
  const size_t size = round_.size();
  for (;;) {
    size_t first = cursor_.fetch_add(kBatch, std::memory_order_relaxed);
    if (first >= size) return;
    size_t last = std::min(size, first + kBatch);
    for (size_t k = first; k < last; ++k) runPooled(round_[k], t.run, t.out);
  }
}

void Scheduler::threadLoop(PoolThread &t) {
  Evaluator::Impl::boundRun = {&im_, &t.run};
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      start_.wait(lock, [&] { return stop_ || roundNumber_ != seen; });
      if (stop_) return;
      seen = roundNumber_;
    }
    work(t);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_ == 0) done_.notify_one();
  }
}

void Scheduler::startThreads() {
  if (threads_.size() > 1) return;
  for (unsigned k = 1; k < im_.threads; ++k) {
    auto t = std::make_unique<PoolThread>();
    t->run.pooled = true;
    PoolThread &ref = *t;
    try {
      t->thread = std::thread([this, &ref] { threadLoop(ref); });
    } catch (const std::system_error &) {
      return;  // the system gives no more threads: the round uses those it has
    }
    threads_.push_back(std::move(t));
  }
}

void Scheduler::stopThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto &t : threads_)
    if (t->thread.joinable()) t->thread.join();
}

void Scheduler::gather(RoundOutput &out) {
  for (const RoundOutput::ColumnRun &run : out.finishedByColumn)
    im_.pending(*run.column) -= run.cells;
  out.finishedByColumn.clear();
  std::vector<uint32_t> finished;
  finished.swap(out.finished);
  if (!columnWaiting_.empty())  // columns read whole wait for these
    for (uint32_t i : finished) countForColumn(i, out);
  round_.insert(round_.end(), out.ready.begin(), out.ready.end());
  out.ready.clear();
  onMain_.insert(onMain_.end(), out.onMain.begin(), out.onMain.end());
  out.onMain.clear();
}

void Scheduler::runRound() {
  im_.prepareTextValues();  // texts stored between rounds get their slots here
  PoolThread &here = *threads_[0];
  Evaluator::Impl::BoundRun outer = std::exchange(Evaluator::Impl::boundRun, {&im_, &here.run});
  cursor_.store(0, std::memory_order_relaxed);
  if (round_.size() >= kMinPoolRound && im_.threads > 1) {
    startThreads();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = threads_.size() - 1;
      ++roundNumber_;
    }
    start_.notify_all();
    work(here);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
  } else {
    work(here);
  }
  Evaluator::Impl::boundRun = outer;
  round_.clear();
  for (auto &t : threads_) gather(t->out);
}

void Scheduler::runOnMain(std::vector<uint32_t> &cells) {
  const std::vector<uint32_t> &position = im_.poolGraph->position;
  std::sort(cells.begin(), cells.end(),
            [&](uint32_t x, uint32_t y) { return position[x] < position[y]; });
  std::vector<uint32_t> settled;
  im_.settledLog = &settled;
  struct Leave {
    std::vector<uint32_t> *&log;
    ~Leave() { log = nullptr; }
  } leave{im_.settledLog};
  for (uint32_t i : cells)
    if (im_.w.formulas[i].live) im_.calculate(i);
  cells.clear();
  RoundOutput out;
  for (uint32_t i : settled)
    if (im_.w.formulas[i].state == FormulaState::Done) {
      complete(i, out);
      countForColumn(i, out);
    }
  gather(out);
}

void Scheduler::run() {
  im_.arrayBlocks();  // the blocks, and every cache below, are filled before threads read them
  im_.prepareTextValues();
  for (Sheet &s : im_.w.sheets)
    for (Column &col : s.columns) im_.pending(col);
  uint64_t layout = im_.w.formulaLayout;
  buildGraph();
  auto first = std::make_unique<PoolThread>();
  first->run.pooled = true;
  threads_.push_back(std::move(first));
  for (uint32_t i : order_)
    if (waiting_[i].load(std::memory_order_relaxed) == 0)
      (im_.poolGraph->pooled[i] ? round_ : onMain_).push_back(i);
  while (!round_.empty() || !onMain_.empty()) {
    if (!round_.empty()) {
      runRound();
      continue;
    }
    std::vector<uint32_t> cells;
    cells.swap(onMain_);
    runOnMain(cells);
    if (im_.w.formulaLayout != layout) break;  // a command stored formulas: the serial pass goes on
  }
  stopThreads();
  for (auto &t : threads_) {
    std::vector<Diagnostic> &d = t->run.diagnostics;
    im_.mainRun.diagnostics.insert(im_.mainRun.diagnostics.end(),
                                   std::make_move_iterator(d.begin()),
                                   std::make_move_iterator(d.end()));
    d.clear();
  }
}

}  // namespace

void Evaluator::Impl::recalculateConcurrently(const std::vector<uint32_t> &order) {
  Scheduler(*this, order).run();
}

}  // namespace xllhost
