// Crash handlers behind InstallCrashGuard. The message is a few pieces of
// text that stay in place while their scope lives, and at most a cell name
// that the handler formats without allocating; each thread that makes
// calls has its own, as the handler runs on the crashing thread.
#include "xllhost/bridge/crash_guard.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>

#include "xllhost/bridge/thread_owned.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace xllhost {

namespace {

constexpr size_t kMessageSize = 1024;
#if !defined(_WIN32)
constexpr size_t kAlternateStackSize = 64 * 1024;
#endif
const char kOutsideCall[] = "xllhost: crashed outside any call into an XLL\n";

// The counter every call writes fills a cache line of its own, apart from
// what every call reads.
constexpr size_t kCacheLine = 64;

}  // namespace

// The message outside any scope.
const CrashPieces kOutsidePieces = {kOutsideCall, nullptr, sizeof kOutsideCall - 1, 0, false, 0, 0};

// One thread's scopes. The message of the innermost scope is the one
// `current` points at, the pieces inside that scope: a scope begins and
// ends by one store of the pointer, which a crash sees whole or not at all.
struct ThreadCrashScopes {
  std::atomic<const CrashPieces *> current{&kOutsidePieces};
  // The copied messages of the copying scopes still open, innermost last.
  // A deque keeps every text in place while later ones are added, and the
  // buffers stay for reuse.
  std::deque<std::string> copies;
  size_t copyDepth = 0;
  // Calls began or returned on this thread since the last time it told
  // g_changes (other threads than the watched one tell it in batches).
  unsigned untold = 0;
};

namespace {

// The calling thread's scopes, made on its first scope.
ThreadCrashScopes &Scopes() { return ThreadOwned<ThreadCrashScopes>(); }
int g_exitCode = 1;
// The scopes of the thread that installed the guard (the one the time
// limit watches), which WriteCallInProgressAndExit reads from another
// thread while that one is suspended.
std::atomic<ThreadCrashScopes *> g_watched{nullptr};
// Read by any thread. The watched thread adds with a plain load and store
// (no locked increment on every call); other threads, which make $ calls,
// add in batches of kChangeBatch, so that they share the counter rarely.
struct alignas(kCacheLine) ChangeCount {
  std::atomic<uint64_t> value{0};
};
ChangeCount g_changes;
constexpr unsigned kChangeBatch = 64;

void CountChange(ThreadCrashScopes &t) {
  if (&t == g_watched.load(std::memory_order_relaxed)) {
    g_changes.value.store(g_changes.value.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
  } else if (++t.untold == kChangeBatch) {
    t.untold = 0;
    g_changes.value.fetch_add(kChangeBatch, std::memory_order_relaxed);
  }
}

// Makes `p`, written in full before, the thread's message.
void SetPieces(ThreadCrashScopes &t, const CrashPieces *p) {
  CountChange(t);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t.current.store(p, std::memory_order_relaxed);
}

#if defined(_WIN32)
void WriteOut(const char *text, size_t n) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(n), &written, nullptr);
}
#else
void WriteOut(const char *text, size_t n) {
  ssize_t ignored = write(2, text, n);
  (void)ignored;
}
#endif

// Writes `n` bytes of `text`, no more than `left` allows.
void WriteLimited(const char *text, size_t n, size_t &left) {
  if (n > left) n = left;
  if (n > 0) WriteOut(text, n);
  left -= n;
}

// Writes the crashing thread's message, at most kMessageSize bytes of it.
void WriteMessage() {
  size_t left = kMessageSize;
  const ThreadCrashScopes *t = ThreadOwnedSlot<ThreadCrashScopes>();
  const CrashPieces &p = t == nullptr ? kOutsidePieces : *t->current.load();
  WriteLimited(p.head, p.headLength, left);
  if (p.hasCell) {
    char name[kCellNameSize];
    WriteLimited(name, FormatCellName(p.row, p.column, name), left);
  }
  WriteLimited(p.tail, p.tailLength, left);
}

// Ends the process at once with `code`, running nothing of its own.
[[noreturn]] void ExitNow(int code) {
#if defined(_WIN32)
  TerminateProcess(GetCurrentProcess(), UINT(code));
#endif
  std::_Exit(code);
}

#if defined(_WIN32)
void WriteAndExit() {
  WriteMessage();
  TerminateProcess(GetCurrentProcess(), UINT(g_exitCode));
}

LONG WINAPI OnUnhandled(EXCEPTION_POINTERS *) {
  WriteAndExit();
  return EXCEPTION_EXECUTE_HANDLER;
}

// abort() (a failed assert, std::terminate) raises SIGABRT, which never
// reaches the exception filter.
void OnAbort(int) { WriteAndExit(); }
#else
void OnSignal(int) {
  WriteMessage();
  _exit(g_exitCode);
}
#endif

#if !defined(_WIN32)
// A thread's alternate signal stack, installed while the object lives.
class AlternateStack {
 public:
  AlternateStack() : room_(new (std::nothrow) char[kAlternateStackSize]) {
    if (room_ == nullptr) return;
    stack_t ss{};
    ss.ss_sp = room_.get();
    ss.ss_size = kAlternateStackSize;
    sigaltstack(&ss, nullptr);
  }
  ~AlternateStack() {
    if (room_ == nullptr) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
  }
  AlternateStack(const AlternateStack &) = delete;
  AlternateStack &operator=(const AlternateStack &) = delete;

 private:
  std::unique_ptr<char[]> room_;
};
#endif

}  // namespace

void GuardCallingThread() {
#if !defined(_WIN32)
  thread_local AlternateStack stack;
#endif
}

void InstallCrashGuard(int exitCode) {
  g_exitCode = exitCode;
  g_watched = &Scopes();
#if defined(_WIN32)
  SetUnhandledExceptionFilter(OnUnhandled);
  std::signal(SIGABRT, OnAbort);
#else
  // A stack overflow in the XLL leaves no stack for the handler but this.
  static char alternate[kAlternateStackSize];
  stack_t ss{};
  ss.ss_sp = alternate;
  ss.ss_size = sizeof alternate;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
#endif
}

uint64_t CrashScopeChanges() { return g_changes.value.load(std::memory_order_relaxed); }

void WriteCallInProgressAndExit(std::string_view lead, int exitCode) {
  static const char kNoCall[] = "the host's own work, in no call into an XLL\n";
  static const char kHost[] = "xllhost: ";
  size_t left = kMessageSize;
  WriteLimited(lead.data(), lead.size(), left);
  const ThreadCrashScopes *watched = g_watched.load();
  if (watched == nullptr) watched = ThreadOwnedSlot<ThreadCrashScopes>();
  const CrashPieces *p = watched == nullptr ? nullptr : watched->current.load();
  if (p == nullptr || p == &kOutsidePieces) {
    WriteLimited(kNoCall, sizeof kNoCall - 1, left);
    ExitNow(exitCode);
  }
  std::string_view head(p->head, p->headLength);
  if (head.substr(0, kCrashLead.size()) == kCrashLead)
    head.remove_prefix(kCrashLead.size());
  else if (head.substr(0, sizeof kHost - 1) == kHost)
    head.remove_prefix(sizeof kHost - 1);
  WriteLimited(head.data(), head.size(), left);
  if (p->hasCell) {
    char name[kCellNameSize];
    WriteLimited(name, FormatCellName(p->row, p->column, name), left);
  }
  WriteLimited(p->tail, p->tailLength, left);
  ExitNow(exitCode);
}

CrashScope::CrashScope(const std::string &message)
    : scopes_(Scopes()), saved_(scopes_.current.load(std::memory_order_relaxed)), copied_(true) {
  ThreadCrashScopes &t = scopes_;
  if (t.copies.size() <= t.copyDepth) t.copies.emplace_back();
  std::string &copy = t.copies[t.copyDepth++];
  copy.assign(message);
  pieces_.head = copy.data();
  pieces_.headLength = copy.size();
  SetPieces(t, &pieces_);
}

CrashScope::CrashScope(std::string_view head, const CellAddress *cell, std::string_view tail)
    : scopes_(Scopes()), saved_(scopes_.current.load(std::memory_order_relaxed)) {
  pieces_.head = head.data();
  pieces_.headLength = head.size();
  if (cell != nullptr) {
    pieces_.hasCell = true;
    pieces_.row = cell->row;
    pieces_.column = cell->column;
  }
  pieces_.tail = tail.data();
  pieces_.tailLength = tail.size();
  SetPieces(scopes_, &pieces_);
}

CrashScope::~CrashScope() {
  SetPieces(scopes_, saved_);
  if (copied_) scopes_.copyDepth--;
}

}  // namespace xllhost
