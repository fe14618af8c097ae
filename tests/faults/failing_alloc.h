/*
** An interposed allocator for the allocation-failure tests: between
** FailingAllocStart and FailingAllocStop it counts the program's
** allocations and fails the one chosen; it remembers which of the blocks
** taken in that window are still live, until the next start.
*/
#ifndef QUIBLON_TESTS_FAULTS_FAILING_ALLOC_H
#define QUIBLON_TESTS_FAULTS_FAILING_ALLOC_H

/* Counts allocations from now on; allocation number `failAt` (1 = the first)
** returns null, every other one succeeds. Forgets the live blocks of the
** previous window. */
void FailingAllocStart(int failAt);

/* Ends the window. Returns 1 when the chosen allocation was reached (and so
** failed), 0 when the code under test made fewer allocations. */
int FailingAllocStop(void);

/* Blocks taken in the last window and not yet freed. */
int FailingAllocLive(void);

/* While one of these exists, allocations are neither counted nor failed nor
** tracked: for the stand-in for Excel, whose memory is not the add-in's. */
struct FailingAllocPause {
  FailingAllocPause();
  ~FailingAllocPause();
};

/* A call under test: makes the call with FailingAllocStart(failAt) in
** effect, checks its outcome with GoogleTest assertions and returns what
** FailingAllocStop returned. */
typedef int (*FaultCall)(int failAt);

/* Runs `call` with failAt = 1, 2, ... until a run reaches no failure; fails
** the test when that takes more than a few hundred runs. Returns the number
** of allocation-failure points exercised. */
int ExerciseEveryFailure(FaultCall call);

#endif
