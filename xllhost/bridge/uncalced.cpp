// The uncalculated-cell rule of the C API requests (see uncalced.h): the
// cells refused to a call kept in its frame (or dropped with a scope left
// unanswered), and their calculation before the call is made again.
#include "xllhost/bridge/uncalced.h"

#include <cassert>

#include "xllhost/bridge/registry.h"

namespace xllhost {

void PendingReads::dropRefused() { ctx_.ev.takeRefusedCells(first_); }

Answer PendingReads::answer(Answer a) {
  return settle() ? std::move(a) : Answer::fail(xlretUncalced);
}

bool PendingReads::keepRefused() {
  std::vector<CellAddress> cells = ctx_.ev.takeRefusedCells(first_);
  if (cells.empty()) return true;
  // Only a function's call is made again: it alone gets the refusal. The
  // frame is found anew: calls made meanwhile may have moved the frames.
  CallFrames &frames = HostState::frames();
  assert(frameDepth_ > 0 && frames.size() == frameDepth_);
  std::vector<CellAddress> &kept = frames[frameDepth_ - 1].uncalced;
  kept.insert(kept.end(), cells.begin(), cells.end());
  return false;
}

bool UncalcedBlocks(const CallFrame *frame, int number) {
  return frame != nullptr && !frame->uncalced.empty() && number != xlFree;
}

void CalculateCells(Evaluator &ev, std::span<const CellAddress> cells) {
  // The outer rule comes back also when a worker thread gives the cell up
  // and the engine unwinds the calculation.
  struct Restore {
    Evaluator &ev;
    Evaluator::PendingRead outer;
    ~Restore() { ev.setPendingRead(outer); }
  } restore{ev, ev.setPendingRead(Evaluator::PendingRead::kCalculate)};
  for (const CellAddress &at : cells) ev.cellValue(at);
}

}  // namespace xllhost
