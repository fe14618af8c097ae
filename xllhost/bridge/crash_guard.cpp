// Crash handlers behind InstallCrashGuard. The message lives in a fixed
// buffer so that the handler formats nothing.
#include "xllhost/bridge/crash_guard.h"

#include <csignal>
#include <cstring>
#include <vector>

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

char g_message[kMessageSize] = "xllhost: crashed outside any call into an XLL\n";
volatile size_t g_length = sizeof kOutsideCall - 1;
int g_exitCode = 1;

// The messages of the scopes still open, outermost first. The buffers stay
// for reuse, so that a scope per worksheet call allocates nothing.
std::vector<std::string> g_saved;
size_t g_depth = 0;

void SetMessage(const std::string &text) {
  size_t n = text.size() < kMessageSize ? text.size() : kMessageSize;
  g_length = 0;
  std::memcpy(g_message, text.data(), n);
  g_length = n;
}

#if defined(_WIN32)

void WriteAndExit() {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_message, DWORD(g_length), &written, nullptr);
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
  ssize_t ignored = write(2, g_message, g_length);
  (void)ignored;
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

CrashScope::CrashScope(const std::string &message) {
  if (g_saved.size() <= g_depth) g_saved.emplace_back();
  g_saved[g_depth++].assign(g_message, g_length);
  SetMessage(message);
}

CrashScope::~CrashScope() { SetMessage(g_saved[--g_depth]); }

}  // namespace xllhost
