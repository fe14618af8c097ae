// Naming the XLL call in progress when the process crashes inside it: a
// message prepared before each call, written from the crash handler with
// nothing but write(2) (Linux) or WriteFile (Windows), then a fixed exit.
#pragma once

#include <string>

namespace xllhost {

// Installs the handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT on Linux,
// on an alternate stack; the unhandled-exception filter and SIGABRT on
// Windows). A crash outside any guarded call writes a generic message.
// Exits with `exitCode`.
void InstallCrashGuard(int exitCode);

// While it lives, a crash writes `message` (a line of its own); the previous
// message comes back when it ends, so guarded calls nest.
class CrashScope {
 public:
  explicit CrashScope(const std::string &message);
  ~CrashScope();
  CrashScope(const CrashScope &) = delete;
  CrashScope &operator=(const CrashScope &) = delete;
};

}  // namespace xllhost
