// Crash handlers behind InstallCrashGuard. The message is a few pieces of
// text that stay in place while their scope lives, and at most a cell name
// that the handler formats without allocating.
#include "xllhost/bridge/crash_guard.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <deque>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace xllhost {

namespace {

constexpr size_t kMessageSize = 1024;
const char kOutsideCall[] = "xllhost: crashed outside any call into an XLL\n";

// The message of the innermost scope. `g_set` is cleared while the pieces
// change, so that a crash in between writes the generic message rather than
// a mix.
CrashPieces g_pieces = {kOutsideCall, nullptr, sizeof kOutsideCall - 1, 0, false, 0, 0};
volatile bool g_set = true;
int g_exitCode = 1;
// The copied messages of the copying scopes still open, innermost last. A
// deque keeps every text in place while later ones are added, and the
// buffers stay for reuse.
std::deque<std::string> g_copies;
size_t g_copyDepth = 0;
// Written by the one thread that makes the calls, read by any: a plain
// load and store, no locked increment, on every call.
std::atomic<uint64_t> g_changes{0};

void SetPieces(const CrashPieces &p) {
  g_changes.store(g_changes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  g_set = false;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_pieces = p;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_set = true;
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

// Writes the message, at most kMessageSize bytes of it.
void WriteMessage() {
  size_t left = kMessageSize;
  if (!g_set) {
    WriteLimited(kOutsideCall, sizeof kOutsideCall - 1, left);
    return;
  }
  WriteLimited(g_pieces.head, g_pieces.headLength, left);
  if (g_pieces.hasCell) {
    char name[kCellNameSize];
    WriteLimited(name, FormatCellName(g_pieces.row, g_pieces.column, name), left);
  }
  WriteLimited(g_pieces.tail, g_pieces.tailLength, left);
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

}  // namespace

void InstallCrashGuard(int exitCode) {
  g_exitCode = exitCode;
#if defined(_WIN32)
  SetUnhandledExceptionFilter(OnUnhandled);
  std::signal(SIGABRT, OnAbort);
#else
  // A stack overflow in the XLL leaves no stack for the handler but this.
  static char alternate[64 * 1024];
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

uint64_t CrashScopeChanges() { return g_changes.load(std::memory_order_relaxed); }

void WriteCallInProgressAndExit(std::string_view lead, int exitCode) {
  static const char kNoCall[] = "the host's own work, in no call into an XLL\n";
  static const char kHost[] = "xllhost: ";
  size_t left = kMessageSize;
  WriteLimited(lead.data(), lead.size(), left);
  if (!g_set || g_pieces.head == kOutsideCall) {
    WriteLimited(kNoCall, sizeof kNoCall - 1, left);
    ExitNow(exitCode);
  }
  std::string_view head(g_pieces.head, g_pieces.headLength);
  if (head.substr(0, kCrashLead.size()) == kCrashLead)
    head.remove_prefix(kCrashLead.size());
  else if (head.substr(0, sizeof kHost - 1) == kHost)
    head.remove_prefix(sizeof kHost - 1);
  WriteLimited(head.data(), head.size(), left);
  if (g_pieces.hasCell) {
    char name[kCellNameSize];
    WriteLimited(name, FormatCellName(g_pieces.row, g_pieces.column, name), left);
  }
  WriteLimited(g_pieces.tail, g_pieces.tailLength, left);
  ExitNow(exitCode);
}

CrashScope::CrashScope(const std::string &message) : saved_(g_pieces), copied_(true) {
  if (g_copies.size() <= g_copyDepth) g_copies.emplace_back();
  std::string &copy = g_copies[g_copyDepth++];
  copy.assign(message);
  CrashPieces p;
  p.head = copy.data();
  p.headLength = copy.size();
  SetPieces(p);
}

CrashScope::CrashScope(std::string_view head, const CellAddress *cell, std::string_view tail)
    : saved_(g_pieces) {
  CrashPieces p;
  p.head = head.data();
  p.headLength = head.size();
  if (cell != nullptr) {
    p.hasCell = true;
    p.row = cell->row;
    p.column = cell->column;
  }
  p.tail = tail.data();
  p.tailLength = tail.size();
  SetPieces(p);
}

CrashScope::~CrashScope() {
  if (copied_) g_copyDepth--;
  SetPieces(saved_);
}

}  // namespace xllhost
