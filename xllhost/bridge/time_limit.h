// The --timeout watch: a thread of its own that, once the limit has passed,
// raises the user break (user_break.h) and gives the XLL a second to stop.
// When after that a second passes in which no call into an XLL begins or
// returns, it names the call still running (crash_guard.h) and ends the
// process. It never touches the engine or the bridge.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace xllhost {

class TimeLimit {
 public:
  // Starts watching the calls that the calling thread makes; `seconds` > 0.
  // The process ends with `exitCode` after the line "xllhost: the time
  // limit of N s passed ...: still in <call>".
  TimeLimit(double seconds, int exitCode);
  // Stops watching (the thread ends).
  ~TimeLimit();
  TimeLimit(const TimeLimit &) = delete;
  TimeLimit &operator=(const TimeLimit &) = delete;

  // Whether the limit has passed (and the user break was raised).
  bool expired() const;

 private:
  void watch(double seconds);
  // Ends the process with the message, from the watching thread.
  [[noreturn]] void stopCaller();

  int exitCode_;
  std::string lead_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
#if defined(_WIN32)
  void *caller_ = nullptr;  // the watched thread's HANDLE
#else
  pthread_t caller_;
#endif
  std::thread thread_;
};

}  // namespace xllhost
