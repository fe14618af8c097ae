// The --timeout watch behind time_limit.h. The message is written on the
// watched thread itself (Linux: a signal sent to it) or with that thread
// suspended (Windows), as the crash guard's pieces are read unlocked.
#include "xllhost/bridge/time_limit.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "xllhost/bridge/crash_guard.h"
#include "xllhost/bridge/user_break.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

namespace xllhost {

namespace {

// A call into an XLL has this long to return after the break, and so has
// each call after it.
constexpr std::chrono::seconds kGrace{1};

#if !defined(_WIN32)
// What the watched thread's signal handler writes (set before the signal).
const std::string *g_lead = nullptr;
int g_exitCode = 1;
constexpr int kStopSignal = SIGUSR1;

void OnStop(int) { WriteCallInProgressAndExit(*g_lead, g_exitCode); }
#endif

}  // namespace

TimeLimit::TimeLimit(double seconds, int exitCode) : exitCode_(exitCode) {
  char number[32];
  std::snprintf(number, sizeof number, "%g", seconds);
  lead_ = std::string("xllhost: the time limit of ") + number +
          " s passed, and a second after the user break this had not returned: ";
#if defined(_WIN32)
  HANDLE self = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                  THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0);
  caller_ = self;
#else
  caller_ = pthread_self();
#endif
  thread_ = std::thread([this, seconds] { watch(seconds); });
}

TimeLimit::~TimeLimit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
#if defined(_WIN32)
  if (caller_ != nullptr) CloseHandle(caller_);
#endif
}

bool TimeLimit::expired() const { return expired_.load(); }

void TimeLimit::watch(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto limit = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds));
  if (wake_.wait_until(lock, limit, [this] { return done_; })) return;
  expired_.store(true);
  RaiseUserBreak();
  for (;;) {
    uint64_t changes = CrashScopeChanges();
    if (wake_.wait_for(lock, kGrace, [this] { return done_; })) return;
    if (CrashScopeChanges() == changes) stopCaller();
  }
}

void TimeLimit::stopCaller() {
#if defined(_WIN32)
  if (caller_ != nullptr && SuspendThread(caller_) != DWORD(-1)) {
    // SuspendThread returns before the thread has stopped; reading its
    // context waits for that.
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    GetThreadContext(caller_, &context);
  }
  WriteCallInProgressAndExit(lead_, exitCode_);
#else
  g_lead = &lead_;
  g_exitCode = exitCode_;
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(kStopSignal, &sa, nullptr);
  pthread_kill(caller_, kStopSignal);
  // A thread that blocks the signal never writes: end the process here,
  // without the call's name, which only that thread may read.
  std::this_thread::sleep_for(kGrace);
  static const char kBlocked[] = "the call in progress (it blocks the signal that names it)\n";
  std::fwrite(lead_.data(), 1, lead_.size(), stderr);
  std::fwrite(kBlocked, 1, sizeof kBlocked - 1, stderr);
  std::fflush(stderr);
  std::_Exit(exitCode_);
#endif
}

}  // namespace xllhost
