// The uncalculated-cell rule of the C API requests (see uncalced.h): the
// engine's read rule chosen by the caller's class, the cells refused to a
// call kept in its frame, and their calculation before the call is made
// again.
#include "xllhost/bridge/uncalced.h"

#include <cassert>

#include "xllhost/bridge/registry.h"

namespace xllhost {

// A worksheet function without # may not read a cell before it is
// calculated; a # function reads what the cell shows; anyone else has it
// calculated first.
Evaluator::PendingRead PendingReadRule(CallerClass caller) {
  switch (caller) {
    case CallerClass::kFunction:
      return Evaluator::PendingRead::kRefuse;
    case CallerClass::kMacroFunction:
      return Evaluator::PendingRead::kPrevious;
    default:
      return Evaluator::PendingRead::kCalculate;
  }
}

namespace {

// How many calls are in progress on the calling thread, without making
// its list of frames (HostState::currentFrame's way).
size_t CallDepth() {
  const CallFrames *frames = ThreadOwnedSlot<CallFrames>();
  return frames == nullptr ? 0 : frames->size();
}

}  // namespace

PendingReads::PendingReads(RequestContext &ctx)
    : ctx_(ctx),
      outer_(ctx.ev.setPendingRead(PendingReadRule(ctx.caller))),
      first_(ctx.ev.refusedCount()),
      frameDepth_(CallDepth()) {}

PendingReads::~PendingReads() {
  // A read after answer() would be a handler's mistake: its cells would
  // pass to the enclosing scope's request. Left without answer(), nothing
  // read was answered (a fast path handing over to the general one): the
  // cells are dropped.
  assert(!answered_ || ctx_.ev.refusedCount() == first_);
  if (!answered_) ctx_.ev.takeRefusedCells(first_);
  ctx_.ev.setPendingRead(outer_);
}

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
