// The host's state that the request groups share: the loaded XLLs, their
// accepted registrations, the calls into XLLs in progress (each thread's
// own), and what XLLs define in the host (hidden names, binary names, event
// handlers), with the locks that let $ functions read it from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "xllhost/bridge/async_calls.h"
#include "xllhost/bridge/loader.h"
#include "xllhost/bridge/requests.h"
#include "xllhost/bridge/thread_owned.h"
#include "xllhost/bridge/type_text.h"
#include "xllhost/engine/value.h"
#include "xllhost/engine/workbook.h"

namespace xllhost {

// One loaded XLL (or one that was loaded: its library is then closed).
struct Addin {
  std::string path;
  std::string fileName;
  std::unique_ptr<LoadedLibrary> library;
  // The XLL's hidden namespace (xlfSetName, and the function texts that
  // name register ids), by UpperName. xlfEvaluate of a bare name reads it.
  std::map<std::u16string, Value> hiddenNames;
  bool autoRegistering = false;  // inside its xlAutoRegister12/xlAutoRegister
  bool closing = false;          // its xlAutoClose was called for xlfUnregister
  bool unloadPending = false;    // nothing registered: unload once no call is in it
};

// A flag that one thread may set while others read it (a registration's
// `active`, which a function's xlfSetName on the main thread clears while
// $ functions run). Copied by value, so that the record holding it stays
// copyable.
class SharedFlag {
 public:
  SharedFlag(bool on = false) : on_(on) {}
  SharedFlag(const SharedFlag &other) : on_(bool(other)) {}
  SharedFlag &operator=(const SharedFlag &other) { return *this = bool(other); }
  SharedFlag &operator=(bool on) {
    on_.store(on, std::memory_order_relaxed);
    return *this;
  }
  operator bool() const { return on_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> on_;
};

// xlfRegister's macro types: a function the Wizard does not list, a
// function, a command.
constexpr int kMacroTypeHidden = 0, kMacroTypeFunction = 1, kMacroTypeCommand = 2;

// One procedure of an XLL registered under one function text (or none),
// from its first xlfRegister until its last xlfUnregister; the newest
// registration's texts describe it.
struct Registration {
  size_t addin = 0;
  std::u16string procedure;  // the export name, or "#" and the ordinal
  std::u16string typeText, functionText, argumentText, category, shortcut, helpTopic, functionHelp;
  std::vector<std::u16string> argumentHelp;
  std::string procedureUtf8, functionUtf8;  // for frames and messages of every call
  TypeText type;
  RawProc proc = nullptr;
  double registerId = 0;
  int macroType = kMacroTypeFunction;
  int useCount = 1;          // registrations less unregistrations; 0: unregistered
  SharedFlag active = true;  // callable: registered, its name not deleted, its XLL loaded
  bool isCommand() const { return macroType == kMacroTypeCommand; }
};

// One call into an XLL in progress: whose, what, for which cell, and who
// the XLL is while it runs.
struct CallFrame {
  size_t addin = 0;
  std::optional<size_t> registration;  // the function or command called, if any
  CallerClass caller = CallerClass::kCommand;
  // The function text or procedure, for messages. A copy: a command may
  // register its own function text again while it runs, which rewrites the
  // registration's.
  std::string what;
  std::optional<CellAddress> cell;
  bool threadSafe = false;  // a call of a $ function: it may run on any thread
  uint64_t serial = 0;      // tags the host memory handed out during the call
  uint64_t started = 0;     // the bridge's call clock at the start (--check, $ calls)
  // Cells this call read before they were calculated (xlretUncalced).
  std::vector<CellAddress> uncalced;
};

// True when `frame` (null: no call) is a call of a thread-safe ($)
// function. Inline, as the two below: every request asks.
inline bool CallerIsThreadSafe(const CallFrame *frame) {
  return frame != nullptr && frame->threadSafe;
}

// The calling cell of a request made during call `frame` (null: outside
// any call): the cell a worksheet call was made for, which is the engine's
// calling cell whenever its XLL runs (the engine's own calls in between
// have returned), so that a request need not ask the engine; for a call
// without a cell (a command), the engine's calling cell, if any.
inline std::optional<CellAddress> CallingCellOf(const CallFrame *frame, const Evaluator &ev) {
  if (frame != nullptr && frame->cell) return frame->cell;
  return ev.callingCell();
}
// The sheet of CallingCellOf, else the active sheet: where an SRef of the
// request lies.
inline uint32_t CallingSheetOf(const CallFrame *frame, const Evaluator &ev, const Workbook &book) {
  std::optional<CellAddress> cell = CallingCellOf(frame, ev);
  return cell ? cell->sheetId : book.activeSheet();
}

// The events of xlEventRegister: a recalculation ended; it was cancelled
// by a user break (raised before the ended event).
constexpr int kEventCalculationEnded = 1, kEventCalculationCanceled = 2;

// A command run after each recalculation (xlEventRegister).
struct EventHandler {
  int event = 0;
  std::u16string command;
};

// The calls into XLLs in progress on one thread, innermost last.
using CallFrames = std::vector<CallFrame>;

// Who may touch what while a recalculation runs $ functions on other
// threads than the main one (the thread that made the bridge):
// - only the main thread loads XLLs, runs commands and xlAuto* procedures
//   and calls functions without $, so `addins` and `registrations` change
//   only there, and during a recalculation only through a function's
//   xlfSetName (hidden names, `active`) and xlfRegisterId (a registration
//   added); those changes hold `registry` exclusively, and the reads of
//   other threads that look registrations or hidden names up hold it
//   shared (a registration's call fields never change while it is called;
//   the deques keep every element in place);
// - binary names may be defined from any thread: `binaryNamesLock`;
// - `async` locks itself; `frames()` and `newSerial()` are the calling
//   thread's own.
struct HostState {
  // Deques: an XLL may register, or load another XLL, while a call into it
  // holds its registration and XLL by reference.
  std::deque<Addin> addins;
  std::deque<Registration> registrations;
  mutable std::shared_mutex registry;
  // xlDefineBinaryName's data, by the sheet active when it was defined and
  // the UpperName of its name.
  std::map<std::pair<uint32_t, std::u16string>, std::vector<unsigned char>> binaryNames;
  std::mutex binaryNamesLock;
  std::vector<EventHandler> eventHandlers;
  // The asynchronous calls of the recalculation (xlAsyncReturn): the one
  // member that threads of the XLLs reach.
  AsyncCalls async;
  size_t refused = 0;                                       // registrations refused
  std::thread::id mainThread = std::this_thread::get_id();  // the thread that made the bridge

  // Whether some XLL waits to be unloaded (Addin::unloadPending): every
  // call's return asks, from any thread; it is set and cleared on the main
  // thread only.
  std::atomic<bool> unloadsPending{false};
  // Marks XLL `addin` to be unloaded once no call is inside it.
  void markUnloadPending(size_t addin) {
    addins[addin].unloadPending = true;
    unloadsPending.store(true, std::memory_order_relaxed);
  }

  bool onMainThread() const { return std::this_thread::get_id() == mainThread; }

  // The calls in progress on the calling thread (one bridge at a time, so
  // one list per thread).
  static CallFrames &frames() { return ThreadOwned<CallFrames>(); }
  // A number for a call starting on the calling thread, never 0 and never
  // one another call of the process had: the thread's own count under a
  // number of the thread, so that threads share no counter per call.
  static uint64_t newSerial();
  // The calling thread's innermost call in progress, null when there is
  // none.
  // Allocates nothing: a thread that never made a call has no list yet.
  static CallFrame *currentFrame() {
    CallFrames *f = ThreadOwnedSlot<CallFrames>();
    return f == nullptr || f->empty() ? nullptr : &f->back();
  }
};

// Holds HostState::registry shared while it lives, on any thread but the
// main one: the registry changes only there, so the main thread's reads
// need no lock.
class RegistryReadLock {
 public:
  explicit RegistryReadLock(const HostState &host);
  ~RegistryReadLock();
  RegistryReadLock(const RegistryReadLock &) = delete;
  RegistryReadLock &operator=(const RegistryReadLock &) = delete;

 private:
  const HostState *locked_;  // null on the main thread
};

// A name in Excel's case-insensitive comparison form (ASCII letters upper).
std::u16string UpperName(std::u16string_view s);
bool SameName(std::u16string_view a, std::u16string_view b);
// The text in double quotes, as UTF-8, for messages.
std::string Quote(std::u16string_view s);

// Registration `index`, looked up under the registry's read lock off the
// main thread. The reference stays valid (the deque keeps its elements).
const Registration &RegistrationAt(const HostState &host, size_t index);

// The value of `name` in XLL `addin`'s hidden namespace: a function text's
// register id (a number) until the name is deleted, or what xlfSetName
// defined (references as Reference values). nullopt when undefined or the
// XLL is unloaded.
std::optional<Value> FindHiddenName(const HostState &host, size_t addin, std::u16string_view name);

// The index of the registration with register id `id` that is not
// unregistered (FindRegisteredId), and also callable (FindRegistrationById:
// its name not deleted, its XLL loaded); nullopt for any other id. An id
// whose registration was unregistered is, with --check, reported as a
// finding of the calling XLL.
std::optional<size_t> FindRegisteredId(RequestContext &ctx, double id);
std::optional<size_t> FindRegistrationById(RequestContext &ctx, double id);

// The index of the callable worksheet function (macro type 0 or 1) or
// command (macro type 2) registered under `functionText` (any case), the
// newest when several were; nullopt when none is.
std::optional<size_t> FindFunctionByName(const HostState &host, std::u16string_view functionText);
std::optional<size_t> FindCommandByName(const HostState &host, std::u16string_view functionText);

// Unloads each XLL left with nothing registered (unloadPending) that no
// call in progress is inside; the others wait for the next call.
void FinishPendingUnloads(HostState &host);

}  // namespace xllhost
