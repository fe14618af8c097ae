// A probe XLL with a data race planted on purpose, for the ThreadSanitizer
// build: RACE_BUMP is registered thread-safe (`$`) but adds into a plain
// shared total. A call waits until a second one has started, so two calls
// are in flight at once and nothing the host's pool does orders them.
#include <atomic>
#include <chrono>

#include "tests/host/capi/support/probe_support.h"
#include "xlapi/xlcall.h"

namespace {

// How long a call waits for a second call to start: a host that calculates
// the cells one after the other gets past the first call after this long.
constexpr auto kMeetingWait = std::chrono::seconds(2);

// Calls started so far; relaxed on purpose, so that it orders nothing and
// ThreadSanitizer sees the two writes to Total as unordered.
std::atomic<int> Started{0};
// The shared total that RACE_BUMP writes without a lock: the planted race.
double Total = 0;

// Spins until at least two calls have started, or kMeetingWait has passed.
void WaitForSecondCall() {
  auto until = std::chrono::steady_clock::now() + kMeetingWait;
  while (Started.load(std::memory_order_relaxed) < 2 && std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace

// RACE_BUMP(x): x, after adding x into the shared total (unlocked).
XLEXPORT double XLSTDCALL RACE_BUMP(double x) {
  Started.fetch_add(1, std::memory_order_relaxed);
  WaitForSecondCall();
  Total = Total + x;
  return x;
}

XLEXPORT int XLSTDCALL xlAutoOpen() {
  probe::FindHost();
  probe::FindModule();
  probe::Register("RACE_BUMP", "BB$", "RACE_BUMP", 1);
  return 1;
}

XLEXPORT int XLSTDCALL xlAutoClose() { return 1; }
