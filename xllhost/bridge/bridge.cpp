// The bridge's life cycle: loading XLLs, calling their xlAuto* and Add-in
// Manager procedures, the frames of calls in progress, messages and
// progress, and the two callbacks the program exports for XLLs to find.
#include "xllhost/bridge/bridge.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "xllhost/bridge/crash_guard.h"
#include "xllhost/bridge/user_break.h"
#include "xllhost/engine/text_form.h"

#if defined(_WIN32)
#include <io.h>
#define XLLHOST_ISATTY _isatty
#else
#include <unistd.h>
#define XLLHOST_ISATTY isatty
#endif

namespace xllhost {

namespace {

// The bridge the exported callbacks serve. Atomic: xlAsyncReturn may come
// from an XLL's own thread while the main thread makes or ends the bridge.
std::atomic<Bridge *> g_bridge{nullptr};
// Numbers the bridges of the process (serial_).
std::atomic<uint64_t> g_bridges{0};

using AutoProc = int(XLSTDCALL *)();
using ManagerProc12 = LPXLOPER12(XLSTDCALL *)(LPXLOPER12);
using ManagerProc4 = LPXLOPER(XLSTDCALL *)(LPXLOPER);

// Nothing checks that F matches the exported procedure; a wrong signature or calling convention
// makes the call undefined.
template <class F>
F As(RawProc p) {
  return reinterpret_cast<F>(p);
}

}  // namespace

// The first bridge gets serial 1, so 0, the value in a fresh CrashText, matches no bridge. The
// pointer is published in the body, once every member is initialized, because another thread may
// use it at once.
Bridge::Bridge(Workbook &book, Evaluator &ev, BridgeOptions options)
    : book_(book), ev_(ev), options_(std::move(options)), serial_(++g_bridges) {
  g_bridge = this;
}

Bridge::~Bridge() {
  // Closing comes before the pointer is cleared, since an XLL may still make requests from its
  // xlAutoClose and these reach the bridge through g_bridge.
  closeAll();
  Bridge *self = this;
  // Clears the pointer only while it still names this bridge.
  g_bridge.compare_exchange_strong(self, nullptr);
}

void Bridge::emit(const std::string &line) {
  // The lock is held while the sink runs, so a sink that makes the bridge say another line would
  // block on its own lock.
  std::lock_guard<std::mutex> guard(reportLock_);
  if (options_.report) {
    options_.report(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

bool Bridge::holdsLinesOf(const CallFrame *f) const {
  return f != nullptr && f->threadSafe && f->cell && recalculating_.load();
}

void Bridge::say(const std::string &line) { sayOrHold(line, false); }

void Bridge::sayOrHold(const std::string &line, bool isFinding) {
  const CallFrame *f = HostState::currentFrame();
  if (!holdsLinesOf(f)) {
    // A line said at once is counted here; a held one is counted in sayHeldLines, because
    // dropHeldLinesOf may still discard it.
    if (isFinding) findings_++;
    emit(line);
    return;
  }
  std::lock_guard<std::mutex> guard(reportLock_);
  // The order number is taken under the lock, so lines of one cell keep the sequence in which they
  // were said.
  heldLines_.push_back(
      HeldLine{*f->cell, std::this_thread::get_id(), heldOrder_++, line, isFinding});
}

namespace {

constexpr std::string_view kFindingLead = "xllhost: check: ";

}  // namespace

void Bridge::finding(const std::string &message) {
  const CallFrame *f = HostState::currentFrame();
  std::string where = f == nullptr ? std::string("outside any call") : frameText(*f);
  sayOrHold(std::string(kFindingLead) + where + ": " + message, true);
}

void Bridge::sayHeldLines() {
  std::vector<HeldLine> held;
  std::set<size_t> statics;
  {
    std::lock_guard<std::mutex> guard(reportLock_);
    // The lines are swapped out and the lock released before any is said, because emit takes the
    // same lock. Lines held from now on wait for the next call.
    held.swap(heldLines_);
  }
  {
    std::lock_guard<std::mutex> guard(returnsLock_);
    statics.swap(staticRecords_);
    // Forgets the returns seen so far, so a record address used again later is not compared with
    // them.
    lastReturns_.clear();
  }
  std::vector<uint32_t> sheets = book_.sheets();
  auto sheetPlace = [&](uint32_t id) {
    // Sheets sort by their position in the workbook, not by id: with sheets 7 and 3 in that order,
    // lines of sheet 7 come first. An id no longer in the workbook gets the size of the list and
    // sorts last.
    return size_t(std::find(sheets.begin(), sheets.end(), id) - sheets.begin());
  };
  std::stable_sort(held.begin(), held.end(), [&](const HeldLine &a, const HeldLine &b) {
    size_t sa = sheetPlace(a.cell.sheetId), sb = sheetPlace(b.cell.sheetId);
    if (sa != sb) return sa < sb;
    if (a.cell.row != b.cell.row) return a.cell.row < b.cell.row;
    if (a.cell.column != b.cell.column) return a.cell.column < b.cell.column;
    return a.order < b.order;
  });
  // A held finding counts once said: its call could have been given up.
  for (const HeldLine &line : held) {
    if (line.isFinding) findings_++;
    emit(line.text);
  }
  // The set gives each registration one finding, however many of its calls overlapped.
  for (size_t index : statics) {
    const Registration &r = host_.registrations[index];
    findings_++;
    emit(std::string(kFindingLead) + r.functionUtf8 + " (" + host_.addins[r.addin].fileName +
         "): thread-safe function returns a static record: calls that overlapped on different "
         "threads returned the same record, which one call overwrites while the host reads "
         "another's result (return a thread-local record, or one flagged xlbitDLLFree)");
  }
}

void Bridge::dropHeldLinesOf(const CellAddress &cell) {
  std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> guard(reportLock_);
  std::erase_if(heldLines_, [&](const HeldLine &l) { return l.cell == cell && l.thread == self; });
}

void Bridge::checkReturnedRecord(const void *p, size_t registration) {
  const CallFrame *f = HostState::currentFrame();
  assert(f != nullptr && f->threadSafe);
  // Trace: call A starts at tick 1, call B on another thread at 2, A returns the record at 3 and B
  // returns it at 4. A's 3 is later than B's start at 2, so they overlapped. Had B started at 4,
  // after A's return, 3 > 4 would fail and nothing is noted.
  uint64_t ended = callClock_.fetch_add(1) + 1;
  std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> guard(returnsLock_);
  auto [at, fresh] = lastReturns_.try_emplace(p, ReturnStamp{self, ended});
  if (fresh) return;
  // The other call returned after this one started: they overlapped.
  if (at->second.thread != self && at->second.ended > f->started)
    staticRecords_.insert(registration);
  // Only the latest return of each record is kept for the next comparison.
  at->second = ReturnStamp{self, ended};
}

std::string Bridge::frameText(const CallFrame &f) const {
  std::string text;
  appendFrameText(text, f);
  return text;
}

void Bridge::appendFrameText(std::string &out, const CallFrame &f) const {
  out += f.what;
  if (f.cell) {
    out += " at '";
    AppendUtf8(book_.sheetName(f.cell->sheetId), out);
    out += "'!";
    AppendCellName(f.cell->row, f.cell->column, out);
  }
  out += " (";
  out += host_.addins[f.addin].fileName;
  out += ')';
}

std::optional<size_t> Bridge::currentAddin() const {
  const CallFrame *f = HostState::currentFrame();
  if (f == nullptr) return std::nullopt;
  return f->addin;
}

uint32_t Bridge::callingSheet() const {
  return CallingSheetOf(HostState::currentFrame(), ev_, book_);
}

CallFrames &Bridge::pushFrame(size_t addin, std::string_view what,
                              const std::optional<CellAddress> &cell, CallerClass caller,
                              std::optional<size_t> registration, bool threadSafe) {
  if (threadSafe && !host_.onMainThread()) GuardCallingThread();
  CallFrames &frames = HostState::frames();
  // Made in place: a frame built aside and moved in costs a copy more per call.
  CallFrame &f = frames.emplace_back();
  f.addin = addin;
  f.registration = registration;
  f.caller = caller;
  f.what = what;
  f.cell = cell;
  f.threadSafe = threadSafe;
  // Host memory handed out during the call is found again by this number when popFrame looks for
  // leaks.
  f.serial = HostState::newSerial();
  // The start tick is what checkReturnedRecord compares with other calls' returns; it is taken
  // only with --check.
  if (threadSafe && options_.check) f.started = callClock_.fetch_add(1) + 1;
  return frames;
}

void Bridge::popFrame(CallFrames &frames) {
  if (options_.check) {
    // Must run before the frame is removed: finding reads the current frame to name the call and
    // to decide whether the line is held.
    for (const HostMemory::Block &b : memory_.takeBlocksOf(frames.back().serial))
      finding("leak: the result of " + b.context + " was never handed back with xlFree");
  }
  frames.pop_back();
  // An XLL whose last registration went while it ran unloads on its return.
  FinishPendingUnloads(host_);
}

// ---- loading and the Add-in Manager ----

std::optional<size_t> Bridge::load(const std::string &path, std::string &error) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  // When no absolute path can be made, the path is tried as given.
  if (ec) full = path;
  Addin a;
  a.path = full.string();
  a.fileName = full.filename().string();
  a.library = std::make_unique<LoadedLibrary>();
  std::string reason;
  if (!a.library->open(a.path, reason)) {
    error = "cannot load the XLL " + path + ": " + reason;
    return std::nullopt;
  }
  // A library refused here was not added to the list yet, so no index refers to it; its owner `a`
  // goes on return.
  if (a.library->find("xlAutoOpen") == nullptr) {
    error = "the file " + path + " is not an XLL: it exports no xlAutoOpen";
    return std::nullopt;
  }
  host_.addins.push_back(std::move(a));
  // The index stays good for the bridge's life: closeAll closes the library but leaves its entry
  // in the list.
  return host_.addins.size() - 1;
}

bool Bridge::callAuto(size_t addin, const char *procedure) {
  RawProc p = host_.addins[addin].library->find(procedure);
  if (p == nullptr) return false;
  if (options_.trace) say(std::string("xllhost: trace: call ") + procedure);
  // The frame tells the requests made during the call which XLL makes them and that it runs as a
  // command; without one they count as outside any call.
  pushFrame(addin, procedure, std::nullopt, CallerClass::kCommand, std::nullopt);
  {
    // The inner block ends the scope before popFrame, so the message covers the XLL's own call and
    // not the host's work after it.
    CrashScope scope("xllhost: the XLL " + host_.addins[addin].fileName + " crashed in " +
                     procedure + "\n");
    As<AutoProc>(p)();
  }
  popFrame();
  return true;
}

std::optional<Value> Bridge::managerInfo(size_t addin, double action) {
  return callWithArgument(addin, "xlAddInManagerInfo12", "xlAddInManagerInfo",
                          Value::number(action));
}

std::optional<Value> Bridge::callWithArgument(size_t addin, const char *procedure12,
                                              const char *procedure4, const Value &argument) {
  LoadedLibrary &lib = *host_.addins[addin].library;
  RecordParts arena;
  Value result;
  // The XLOPER12 procedure is preferred, and the XLOPER one is looked up only when the first is
  // not exported.
  if (RawProc p12 = lib.find(procedure12)) {
    auto *arg = static_cast<XLOPER12 *>(arena.allocate(sizeof(XLOPER12)));
    // Returns before the frame is pushed, so there is none to pop.
    if (arg == nullptr || !ToRecord(argument, *arg, arena)) return Value::error(ErrorCode::Value);
    pushFrame(addin, procedure12, std::nullopt, CallerClass::kCommand, std::nullopt);
    {
      CrashScope scope("xllhost: the XLL " + host_.addins[addin].fileName + " crashed in " +
                       procedure12 + "\n");
      LPXLOPER12 r = As<ManagerProc12>(p12)(arg);
      // Read while the frame and the argument's arena still stand, because the XLL may return a
      // pointer to its own argument.
      result = readResult(r, addin, arena, book_.activeSheet());
    }
    popFrame();
    return result;
  }
  if (RawProc p4 = lib.find(procedure4)) {
    auto *arg = static_cast<XLOPER *>(arena.allocate(sizeof(XLOPER)));
    if (arg == nullptr || !ToRecord(argument, *arg, arena)) return Value::error(ErrorCode::Value);
    pushFrame(addin, procedure4, std::nullopt, CallerClass::kCommand, std::nullopt);
    {
      CrashScope scope("xllhost: the XLL " + host_.addins[addin].fileName + " crashed in " +
                       procedure4 + "\n");
      // Same steps as above in the older record form, with the argument converted to an XLOPER.
      LPXLOPER r = As<ManagerProc4>(p4)(arg);
      result = readResult(r, addin, arena, book_.activeSheet());
    }
    popFrame();
    return result;
  }
  return std::nullopt;
}

void Bridge::closeAll() {
  // Counts down with an unsigned index: three XLLs give 2, 1, 0, and an empty list ends at once
  // because the test comes before the decrement.
  for (size_t i = host_.addins.size(); i-- > 0;) {
    // Lets closeAll run twice, as when it was called before the destructor calls it; an XLL
    // already closed gets no second xlAutoClose.
    if (!host_.addins[i].library->isOpen()) continue;
    callAuto(i, "xlAutoClose");
    // Registrations are made inactive before the library closes, as their procedures go with it.
    for (Registration &r : host_.registrations)
      if (r.addin == i) r.active = false;
    // Indexed again: xlAutoClose may have loaded another XLL (xlfRegister
    // Form 2), which moves the list.
    host_.addins[i].library->close();
  }
}

// ---- progress ----

void Bridge::beginRecalculation() {
  recalculating_ = true;
  progressShown_ = false;
  // Asked once: a call per formula cell must not ask the system each time.
  progressToTerminal_ = XLLHOST_ISATTY(2) != 0;
  calls_ = 0;
  recalcStart_ = lastProgress_ = std::chrono::steady_clock::now();
}

void Bridge::endRecalculation() {
  // Says the lines of the pass first, so that they come before those of the formulas
  // settleAsyncCalls calculates again. recalculating_ is still true during that work, so its lines
  // are held too and need the second call.
  sayHeldLines();
  settleAsyncCalls();
  sayHeldLines();
  if (progressShown_) {
    std::fprintf(stderr, "\rxllhost: recalculated, %zu calls into XLLs\n", calls_.load());
    std::fflush(stderr);
  }
  recalculating_ = false;
  progressShown_ = false;
  // The break is read and cleared before the handlers run, so they do not start with it pending.
  bool cancelled = UserBreakPending();
  ClearUserBreak();
  if (cancelled) raiseEvent(kEventCalculationCanceled);
  raiseEvent(kEventCalculationEnded);
}

void Bridge::progress() {
  // Other threads add their calls in batches, so that they rarely share
  // the counter: the count shown may miss the last few of each.
  constexpr unsigned kCallBatch = 64;
  if (!host_.onMainThread()) {
    // The remainder lives with the thread: after 130 calls 128 are in the shared counter and 2
    // wait here, and they carry over into that thread's later calls.
    thread_local unsigned untold = 0;
    if (++untold == kCallBatch) {
      untold = 0;
      calls_.fetch_add(kCallBatch, std::memory_order_relaxed);
    }
    return;
  }
  calls_.fetch_add(1, std::memory_order_relaxed);
  if (!progressToTerminal_ || !recalculating_.load(std::memory_order_relaxed)) return;
  auto now = std::chrono::steady_clock::now();
  // Nothing is shown in the first second. The first line then appears at once, and later ones at
  // least 250 milliseconds apart.
  if (now - recalcStart_ < std::chrono::seconds(1)) return;
  if (progressShown_ && now - lastProgress_ < std::chrono::milliseconds(250)) return;
  lastProgress_ = now;
  progressShown_ = true;
  std::fprintf(stderr, "\rxllhost: recalculating, %zu calls into XLLs so far", calls_.load());
  std::fflush(stderr);
}

}  // namespace xllhost

XLEXPORT int XLSTDCALL MdCallBack12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result) {
  // Loaded once, so the null test and the call use the same pointer even if another thread changes
  // g_bridge between them. Outside a bridge's life the request fails with xlretFailed.
  xllhost::Bridge *bridge = xllhost::g_bridge.load();
  if (bridge == nullptr) return xlretFailed;
  return bridge->request12(xlfn, count, args, result);
}

// Excel4 and Excel4v in the XLCall32 library look this export up by name at run time, so its name
// and parameter order must match what they expect.
XLEXPORT int XLSTDCALL MdCallBack(int xlfn, int count, LPXLOPER *args, LPXLOPER result) {
  xllhost::Bridge *bridge = xllhost::g_bridge.load();
  if (bridge == nullptr) return xlretFailed;
  return bridge->request4(xlfn, count, args, result);
}
