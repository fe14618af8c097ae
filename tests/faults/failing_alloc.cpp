/*
** The interposed allocator of the allocation-failure tests (failing_alloc.h).
** The linker sends the program's malloc, calloc, realloc and free here
** (--wrap); __real_* are the C library's.
*/
#include "tests/faults/failing_alloc.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

extern "C" {
// The wrappers first ask whether this allocation is to fail, otherwise call the C library, and
// then note the new block in a list. The counters and the list are plain globals without a lock,
// so a window belongs to one thread.
void *__real_malloc(size_t bytes);
void *__real_calloc(size_t count, size_t bytes);
void *__real_realloc(void *block, size_t bytes);
void __real_free(void *block);
void *__wrap_malloc(size_t bytes);
void *__wrap_calloc(size_t count, size_t bytes);
void *__wrap_realloc(void *block, size_t bytes);
void __wrap_free(void *block);
}

namespace {

constexpr int kMaxLive = 4096;
constexpr int kMaxFailurePoints = 500;

bool counting = false;
// A depth and not a flag, so that pauses can nest.
int paused = 0;
int failAt = 0;
int seen = 0;
bool hit = false;
void *live[kMaxLive];
int liveCount = 0;

/* Whether this allocation is the one to fail; counts it. */
bool Refuse() {
  // Returning before the count keeps paused allocations from shifting the number of the one to
  // fail.
  if (!counting || paused) return false;
  if (++seen != failAt) return false;
  hit = true;
  return true;
}

void Remember(void *block) {
  if (block == nullptr || paused || !counting) return;
  // Dropping a block silently would make the live count too low, so a full list stops the program.
  if (liveCount == kMaxLive) std::abort();
  live[liveCount++] = block;
}

void Forget(void *block) {
  // Works after the window has closed too, so a block freed later still leaves the live count.
  // Unknown blocks are ignored.
  for (int i = 0; i < liveCount; i++)
    if (live[i] == block) {
      // The last entry fills the gap; the order of the list does not matter.
      live[i] = live[--liveCount];
      return;
    }
}

}  // namespace

void *__wrap_malloc(size_t bytes) {
  if (Refuse()) return nullptr;
  void *block = __real_malloc(bytes);
  Remember(block);
  return block;
}

void *__wrap_calloc(size_t count, size_t bytes) {
  if (Refuse()) return nullptr;
  void *block = __real_calloc(count, bytes);
  Remember(block);
  return block;
}

void *__wrap_realloc(void *block, size_t bytes) {
  // As with a real failure, the old block stays valid and stays in the list.
  if (Refuse()) return nullptr;
  void *moved = __real_realloc(block, bytes);
  if (moved != nullptr) {
    Forget(block);
    Remember(moved);
  }
  return moved;
}

void __wrap_free(void *block) {
  Forget(block);
  __real_free(block);
}

void FailingAllocStart(int n) {
  liveCount = 0;
  failAt = n;
  seen = 0;
  hit = false;
  counting = true;
}

int FailingAllocStop(void) {
  counting = false;
  return hit ? 1 : 0;
}

int FailingAllocLive(void) { return liveCount; }

FailingAllocPause::FailingAllocPause() { paused++; }
FailingAllocPause::~FailingAllocPause() { paused--; }

int ExerciseEveryFailure(FaultCall call) {
  int points = 0;
  // A call with three allocations fails for n = 1, 2 and 3, passes at n = 4, and 3 is returned.
  for (int n = 1; n <= kMaxFailurePoints; n++) {
    if (!call(n)) return points;
    points++;
  }
  ADD_FAILURE() << "more than " << kMaxFailurePoints << " allocations in one call";
  return points;
}
