// The user break behind user_break.h: two lock-free flags, set by the
// Ctrl-C handler or the time-limit thread, read by the requests.
#include "xllhost/bridge/user_break.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

namespace xllhost {

namespace {

std::atomic<bool> g_pending{false};
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

#if defined(_WIN32)
// Runs on a thread of its own. FALSE passes the event on to the default
// handler, which ends the process.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (g_interrupted.exchange(true)) return FALSE;
  RaiseUserBreak();
  return TRUE;
}
#else
void OnInterrupt(int) {
  g_interrupted.store(true);
  RaiseUserBreak();
}
#endif

}  // namespace

void InstallUserBreakHandler() {
#if defined(_WIN32)
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
#endif
}

void RaiseUserBreak() { g_pending.store(true); }
bool UserBreakPending() { return g_pending.load(); }
void ClearUserBreak() { g_pending.store(false); }
bool Interrupted() { return g_interrupted.load(); }

}  // namespace xllhost
