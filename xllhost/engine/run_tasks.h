// Numbered tasks shared out over threads: the calling thread and as many
// others as asked for (and the system gives) take the next task from one
// cursor until none is left; and the machine's thread count.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace xllhost {

// The threads "as many as the machine has" means: its cores, 1 where the
// system cannot tell.
inline unsigned MachineThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Runs task(i) for every i < n on up to `threads` threads, the calling one
// among them, and returns when all have ended. The first exception a task
// throws is thrown again here; tasks not started by then are skipped. When
// the system gives fewer threads, the ones there do all the tasks.
template <typename Task>
void RunTasks(size_t n, unsigned threads, const Task &task) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorLock;
  std::exception_ptr error;
  auto work = [&] {
    for (size_t i; !failed && (i = next++) < n;) {
      try {
        task(i);
      } catch (...) {
        std::lock_guard<std::mutex> hold(errorLock);
        if (!error) error = std::current_exception();
        failed = true;
      }
    }
  };
  if (n == 0) return;
  std::vector<std::thread> pool;
  size_t helpers = std::min<size_t>(std::max(threads, 1u), n) - 1;
  pool.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      pool.emplace_back(work);
    } catch (...) {
      break;
    }
  }
  work();
  for (std::thread &t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace xllhost
