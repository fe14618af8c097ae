// The C API bridge: loads XLLs, opens and closes them as Excel does, answers
// their requests (MdCallBack12 for XLOPER12, MdCallBack for XLOPER), defines
// each registered function in the engine and calls it from worksheets with
// the arguments its type text asks for. With --check it also watches the
// XLL's use of host memory and of the result protocol. Thread-safe ($)
// functions may be called on any thread of a recalculation; everything else
// runs on the thread that made the bridge (the main thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "xlapi/xlcall.h"
#include "xllhost/bridge/invoke.h"
#include "xllhost/bridge/loader.h"
#include "xllhost/bridge/records.h"
#include "xllhost/bridge/registry.h"
#include "xllhost/bridge/requests.h"
#include "xllhost/bridge/type_text.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/value.h"
#include "xllhost/engine/workbook.h"

namespace xllhost {

struct BridgeOptions {
  bool check = false;  // report memory and protocol faults of the XLL
  bool trace = false;  // log every C API request
  // Receives every message (alerts, refused registrations, findings, trace)
  // as one line without its newline, one line at a time (under a lock).
  // Null: standard error.
  std::function<void(const std::string &)> report;
};

// The memory of a worksheet call's argument that the call may change, read
// back after it (worksheet_call.cpp).
struct KeptArgument;

class Bridge {
 public:
  // The bridge serves the exported callbacks from construction until it is
  // destroyed; one bridge at a time.
  Bridge(Workbook &book, Evaluator &ev, BridgeOptions options = {});
  ~Bridge();
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // Loads an XLL that exports xlAutoOpen, without calling it. Returns its
  // index, or nullopt with `error` naming the file and the loader's reason.
  std::optional<size_t> load(const std::string &path, std::string &error);
  // Calls an exported xlAuto* procedure; false when the XLL lacks it.
  bool callAuto(size_t addin, const char *procedure);
  // The XLL's answer to xlAddInManagerInfo12 (else xlAddInManagerInfo) for
  // `action`; nullopt when it exports neither.
  std::optional<Value> managerInfo(size_t addin, double action);
  // Calls `procedure12` (else `procedure4`) of the XLL with one argument
  // record of `argument` and reads its XLOPER12 (XLOPER) result, honouring
  // its memory bits; nullopt when the XLL exports neither.
  std::optional<Value> callWithArgument(size_t addin, const char *procedure12,
                                        const char *procedure4, const Value &argument);
  // The host's state: XLLs, registrations, hidden names (for tests and info).
  const HostState &state() const { return host_; }
  // xlAutoClose and unloading for every XLL still loaded, last first;
  // reports memory the XLLs never handed back (with --check).
  void closeAll();

  size_t addinCount() const { return host_.addins.size(); }
  const std::string &addinPath(size_t addin) const { return host_.addins[addin].path; }
  const std::deque<Registration> &registrations() const { return host_.registrations; }
  size_t checkFindings() const { return findings_.load(); }
  size_t refusedRegistrations() const { return host_.refused; }
  size_t hostBlocks() const { return memory_.liveBlocks(); }

  // Brackets a recalculation: progress goes to standard error when it runs
  // longer than a second and standard error is a terminal. The lines said
  // inside calls of $ functions meanwhile are held, and said at its end in
  // the order of their cells (sheet, row, column), whatever thread made
  // the calls and when. At its end the user break is cleared and the XLLs'
  // event handlers run: those of xleventCalculationCanceled first when a
  // break was pending, then those of xleventCalculationEnded. Main thread.
  void beginRecalculation();
  void endRecalculation();
  // After a recalculation's pass (requests_async.cpp): waits for the
  // asynchronous calls still pending, and calculates again the formulas
  // that made them, with their values, and every formula that reads those;
  // again while that starts new calls. A user break cancels the calls still
  // pending: their formulas read #N/A, each named on the report sink.
  void settleAsyncCalls();

  // Commands (requests_commands.cpp). The active command (macro type 2)
  // registered under `name`, compared as Excel compares names; nullopt when
  // there is none.
  std::optional<size_t> findCommand(std::u16string_view name) const;
  // Runs command `registration` as Excel runs one: caller class 3, no
  // calling cell, its answer read and ignored; the user break is cleared
  // when it ends.
  void runCommand(size_t registration);

  // Runs `body` as a command of XLL `addin` (caller class 3, no calling
  // cell): the requests it makes come from that XLL, as when the host acts
  // for it.
  void runAsCommand(size_t addin, const std::function<void()> &body);

  // The C API entry points.
  int request12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result);
  int request4(int xlfn, int count, LPXLOPER *args, LPXLOPER result);

 private:
  friend struct RequestContext;
  // The crash message of a worksheet call, before and after its cell name.
  struct CrashText;
  // A line said inside a call of a $ function during a recalculation, held
  // until its end: its cell, the thread that said it, the order it came in.
  struct HeldLine {
    CellAddress cell;
    std::thread::id thread;
    uint64_t order = 0;
    std::string text;
    bool isFinding = false;  // counted as a finding when said
  };
  // Where a result record was last returned by a $ function (--check).
  struct ReturnStamp {
    std::thread::id thread;
    uint64_t ended = 0;  // callClock_ at the return
  };

  // Runs the commands registered for `event` with xlEventRegister.
  void raiseEvent(int event);

  // The one path of every request (dispatch.cpp): `handle` answers
  // running out of memory, `serve` the rest.
  // Out of line, so that the quick requests pay for none of its frame.
  template <class R>
  [[gnu::noinline]] int handle(int xlfn, int count, R **args, R *result);
  template <class R>
  int serve(int xlfn, int count, R **args, R *result);
  // xlAsyncReturn, from any thread (dispatch.cpp).
  template <class R>
  int serveAnyThread(const RequestSpec &row, int count, R **args, R *result);
  template <class R>
  RequestContext contextFor(R **args, int count);
  // xlretSuccess when the current caller's class is one of `allowed` and,
  // for a request that is not `threadSafe`, the caller no $ function; else
  // the code Excel gives (xlretInvXlfn, xlretFailed outside any call,
  // xlretNotThreadSafe), and
  // with --check a finding naming `request`.
  int callerCode(CallerClasses allowed, bool threadSafe, const char *request);
  // Writes an answer into `result` (host memory into the ledger under
  // `request`). False when it does not fit the form or memory ran out; the
  // result is then #VALUE!.
  template <class R>
  bool writeAnswer(const Answer &a, R *result, const char *request);
  // Writes a one-area xltypeRef into `out` with its rectangle list from the
  // ledger's small pool (else from `parts`); `pooled` tells which. False
  // when the area does not fit the form or memory ran out.
  template <class R>
  bool writeRef(uint32_t sheet, const Area &area, R &out, RecordParts &parts, const char *request,
                bool &pooled);
  // The pooled half of writeRef: false, `out` untouched, when the area does
  // not fit the form or the pool has no slot.
  template <class R>
  bool pooledRef(uint32_t sheet, const Area &area, R &out, const char *request);
  // Writes an xltypeBigData of a copy of `bytes` in a block of the ledger
  // (the one xlFree frees); false when memory ran out.
  template <class R>
  bool writeBigData(const std::vector<unsigned char> &bytes, R &out, const char *request);
  // What a fast path answers for a request it leaves to the general path
  // (every return code is at least 0).
  static constexpr int kGeneralPath = -1;
  // The one entry of every request: the two that a range walk makes for
  // each cell are answered here before any other work, unless --check or
  // --trace is on (they see every request on the general path); every
  // other request, and one whose answer needs more, goes to handle.
  template <class R>
  int quickRequest(int xlfn, int count, R **args, R *result);
  // xlCoerce(args[0], args[1]) (`xlfn`, with or without xlIntl) of a
  // one-cell xltypeRef under an xltypeInt mask that TakesCellValue, in a
  // call in progress that met no cell not calculated yet; handle's answer
  // for the rest and for a cell not calculated yet.
  template <class R>
  int quickCoerce(int xlfn, R **args, R *result);
  // quickCoerce under a mask that keeps the reference: a one-area SRef or
  // Ref (the form's grid holding it) becomes that area's xltypeRef, its
  // rectangle in a slot of the ledger's pool; handle's answer for the rest
  // and when the pool has no slot.
  template <class R>
  int quickReference(int xlfn, R **args, R *result);
  // xlFree of one record (not null): one that holds no host block (no
  // memory, the shared empty text) is decided at once, the rest as fastFree
  // frees them.
  template <class R>
  int quickFree(R *record);
  // The hot requests read straight from their records (see handle);
  // kGeneralPath when the request is not one of them, and the general path
  // answers it. An int, not an optional: the optional's parts, stored one
  // by one and loaded whole, stall the store buffer on every request.
  template <class R>
  int fastRequest(int base, int count, R **args, R *result);
  // fastRequest's xlCoerce, and its xlfMatch and xlfIndex (`base`).
  template <class R>
  int fastCoerce(CallerClass caller, int count, R **args, R *result);
  template <class R>
  int fastLookup(int base, int count, R **args, R *result);
  // CallFunctionByNumber's answer to `number` with `args`, written into
  // `result` as writeAnswer writes it (the ledger's name `request`): a
  // number, logical, error, empty value or one-area reference straight
  // into the record, the rest through writeAnswer. The return code.
  template <class R>
  int answerNumbered(RequestContext &ctx, int number, std::span<const Value> args, R *result,
                     const char *request);
  // xlFree of `count` records (fastRequest); kGeneralPath when one is null.
  template <class R>
  int fastFree(int count, R **args);
  // xlCoerce of one area on `sheet` under a mask given as a number record
  // (`mask`), for `caller` (dispatch.cpp): a Ref mask's reference, or the
  // one cell read under the caller's read rule and its value under a
  // scalar mask, written straight into `result`. kGeneralPath, with
  // nothing written, when the general path must answer (other masks, a cell not
  // calculated yet).
  template <class R>
  int coerceArea(CallerClass caller, uint32_t sheet, const Area &area, const R &mask, R *result);
  // coerceArea of the one cell `at` under `bits`, a mask that asks for a
  // scalar type and for no reference (TakesCellValue). Most cells of a
  // walk are empty: their answer is a store here; the rest is coerceValue's,
  // out of line.
  template <class R>
  int coerceCell(CallerClass caller, const CellAddress &at, uint32_t bits, R *result);
  // The rest of coerceCell: `v`, a value read that is not answered as an
  // empty cell, under `bits`, written into `result`.
  template <class R>
  [[gnu::noinline]] int coerceValue(Value v, uint32_t bits, R *result);
  // Writes `text` into `out` with its string in a small block of the
  // ledger's pool; false, with `out` untouched, when no block fits or is
  // free.
  template <class R>
  bool pooledText(std::u16string_view text, R &out, const char *request);
  uint64_t callSerial() const;

  // Worksheet calls (worksheet_call.cpp).
  template <class R>
  std::optional<Value> prepareRecord(const Value &arg, bool mayRef, uint32_t sheet,
                                     RecordParts &arena, CallArgument &out);
  template <class R>
  Value readResult(const R *p, size_t addin, const RecordParts &arena, uint32_t sheet);
  // A worksheet call of registration `index` (`r`, which the caller looked
  // up: a worksheet function holds its own, so that calls on other threads
  // read no deque the main thread may grow).
  Value callWorksheet(size_t index, const Registration &r, Evaluator &ev,
                      std::span<const Value> args);
  // One call for `cell`; the cells it read before they were calculated go
  // to `uncalced` (callWorksheet then calls again).
  Value callOnce(size_t index, const Registration &r, Evaluator &ev, std::span<const Value> args,
                 const std::optional<CellAddress> &cell, std::vector<CellAddress> &uncalced);
  // Fills the call words of one argument (three for O and O%) and `kept`
  // with the memory the call may change; a value instead when the function
  // is not called (#VALUE!, #NUM!, an error argument).
  std::optional<Value> prepare(Letter letter, const Value &arg, uint32_t sheet, RecordParts &arena,
                               CallArgument *wire, KeptArgument &kept);
  // The result of a function that returns a value of `letter`.
  Value readReturned(Letter letter, const CallOutcome &out, size_t addin, const RecordParts &arena,
                     uint32_t sheet);
  // --check, before a $ function's result is read: when it returned a
  // record of `letter` that is neither flagged xlbitDLLFree nor the
  // host's, checkReturnedRecord watches it.
  void checkReturned(Letter letter, const CallOutcome &out, size_t index);
  // The result of a function that changes an argument of `letter` in place.
  Value readModified(Letter letter, const KeptArgument &kept, size_t addin, uint32_t sheet);
  // The crash message of the call of registration `index` (`r`) in the
  // innermost of `frames` (the calling thread's), kept in that thread's
  // buffers.
  const CrashText &composeCrashText(const CallFrames &frames, size_t index, const Registration &r);

  // Frames of the calling thread. `threadSafe`: a call of a $ function.
  // pushFrame returns the thread's frames, the new one innermost; popFrame
  // takes them (when the caller has them at hand) or finds them.
  // `what` must outlive the frame.
  CallFrames &pushFrame(size_t addin, std::string_view what, const std::optional<CellAddress> &cell,
                        CallerClass caller, std::optional<size_t> registration,
                        bool threadSafe = false);
  void popFrame(CallFrames &frames);
  void popFrame() { popFrame(HostState::frames()); }
  std::string frameText(const CallFrame &f) const;
  void appendFrameText(std::string &out, const CallFrame &f) const;
  std::optional<size_t> currentAddin() const;
  // The sheet of the calling cell (CallingSheetOf the thread's innermost frame).
  uint32_t callingSheet() const;
  // One line to the report sink, whole. Inside a call of a $ function
  // during a recalculation it is held (endRecalculation says it).
  void say(const std::string &line);
  // say, for a line that `isFinding` counts as a --check finding once said.
  void sayOrHold(const std::string &line, bool isFinding);
  // Whether lines said in frame `f` are held until the recalculation ends:
  // in a call of a $ function for a cell, during a recalculation.
  bool holdsLinesOf(const CallFrame *f) const;
  // Writes one line to the report sink at once, under the sink's lock.
  void emit(const std::string &line);
  // Says the held lines in the order of their cells, and the static-record
  // findings; each counted as a finding when it is one. Main thread.
  void sayHeldLines();
  // Forgets the lines held for `cell` on the calling thread: the engine
  // gave up its calculation there, and calculates it again on the main
  // thread, whose lines are then the cell's.
  void dropHeldLinesOf(const CellAddress &cell);
  void finding(const std::string &message);
  void progress();
  // --check: a $ function's call (the calling thread's innermost frame)
  // returned record `p`, which is neither the host's nor flagged
  // xlbitDLLFree; notes a static record when a call on another thread that
  // overlapped this one returned `p` too.
  void checkReturnedRecord(const void *p, size_t registration);

  Workbook &book_;
  Evaluator &ev_;
  BridgeOptions options_;
  HostState host_;
  // The crash message of a worksheet call around its cell name, one per
  // depth of the thread's frames (a call can calculate cells that make
  // calls of their own), kept for the last registration and sheet (and the
  // bridge, by its serial_), as a recalculation calls one function from
  // many cells of a sheet. Each thread keeps its own (composeCrashText),
  // each in a block that stays in place, as the crash handler reads them there.
  struct CrashText {
    std::string head, tail;
    uint64_t bridge = 0;
    size_t registration = SIZE_MAX;
    uint32_t sheet = 0;
  };
  // Tells this bridge's cached crash texts from an earlier bridge's.
  const uint64_t serial_;
  HostMemory memory_;  // locks itself: any thread's requests hand memory out
  std::atomic<size_t> findings_{0};

  // The report sink's lock, and the lines held during a recalculation.
  std::mutex reportLock_;
  std::vector<HeldLine> heldLines_;
  uint64_t heldOrder_ = 0;

  // --check's static-record watch: a clock that ticks at every start and
  // return of a $ function's call, the last return of each record, and
  // the registrations found returning a static record in this
  // recalculation.
  std::atomic<uint64_t> callClock_{0};
  std::mutex returnsLock_;
  std::unordered_map<const void *, ReturnStamp> lastReturns_;
  std::set<size_t> staticRecords_;

  // Progress: the calls counted on any thread (progress()), the rest the
  // main thread's.
  std::atomic<bool> recalculating_{false};
  bool progressShown_ = false;
  bool progressToTerminal_ = false;  // standard error was a terminal when it began
  std::atomic<size_t> calls_{0};
  std::chrono::steady_clock::time_point recalcStart_, lastProgress_;
};

}  // namespace xllhost
