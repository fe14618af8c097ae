// Naming the XLL call in progress when the process crashes inside it: a
// message prepared before each call, written from the crash handler with
// nothing but write(2) (Linux) or WriteFile (Windows), then a fixed exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "xllhost/engine/workbook.h"

namespace xllhost {

// Installs the handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT on Linux,
// on an alternate stack; the unhandled-exception filter and SIGABRT on
// Windows). A crash outside any guarded call writes a generic message.
// Exits with `exitCode`.
void InstallCrashGuard(int exitCode);

// Gives the calling thread what the handlers need on it: on Linux an
// alternate signal stack, so that a stack overflow in an XLL is reported on
// a thread other than the one that installed the guard too. Once per
// thread; a thread without memory for it goes without.
void GuardCallingThread();

// One thread's crash scopes (crash_guard.cpp).
struct ThreadCrashScopes;

// A crash message: a head, the A1 name of a cell (when `hasCell`) and a
// tail, written one after another.
struct CrashPieces {
  const char *head = nullptr, *tail = nullptr;
  size_t headLength = 0, tailLength = 0;
  bool hasCell = false;
  int32_t row = 0, column = 0;
};

// While it lives, a crash on its thread writes its message (a line of its
// own, at most 1024 bytes of it); the previous message comes back when it
// ends, so guarded calls nest. Each thread has its own scopes.
class CrashScope {
 public:
  // Copies `message`.
  explicit CrashScope(const std::string &message);
  // The message is `head`, the A1 name of `cell` (none when null) and
  // `tail`, none of them copied or formatted until a crash: a scope per
  // worksheet call must cost no message text. The caller keeps `head` and
  // `tail` alive and unchanged until the scope ends.
  CrashScope(std::string_view head, const CellAddress *cell, std::string_view tail);
  ~CrashScope();
  CrashScope(const CrashScope &) = delete;
  CrashScope &operator=(const CrashScope &) = delete;

 private:
  ThreadCrashScopes &scopes_;  // the thread's, looked up once per scope
  CrashPieces pieces_;         // this scope's message, which the thread points at
  const CrashPieces *saved_;   // the enclosing scope's, back when this one ends
  bool copied_ = false;
};

// How often a guarded call began or returned so far (any thread may read
// it): a count unchanged over a while means no call began or returned.
uint64_t CrashScopeChanges();

// Writes `lead`, then the call that the innermost scope of the thread that
// installed the guard names (its message without the words kCrashLead;
// outside any, the host's own work), as one line, and ends the process
// with `exitCode`. Only on that thread (in a signal handler), or with that
// thread suspended: it reads the scope's pieces unlocked.
[[noreturn]] void WriteCallInProgressAndExit(std::string_view lead, int exitCode);

// The words a crash message begins with, before the call it names.
inline constexpr std::string_view kCrashLead = "xllhost: the XLL crashed in ";

}  // namespace xllhost
