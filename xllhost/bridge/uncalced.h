// Cells that a request reads before the recalculation has calculated them,
// treated as Excel treats them by the caller's class: a worksheet function
// without # gets xlretUncalced and is called again once they are
// calculated; a # function reads their previous values; commands and the
// host's own calls have them calculated first.
#pragma once

#include <cassert>
#include <cstddef>
#include <span>
#include <utility>

#include "xllhost/bridge/registry.h"
#include "xllhost/bridge/requests.h"
#include "xllhost/engine/evaluator.h"

namespace xllhost {

// The engine's read rule for the requests of a caller of class `caller`
// (what PendingReads sets): kRefuse for a worksheet function without #,
// kPrevious for a # function, kCalculate for the others.
inline Evaluator::PendingRead PendingReadRule(CallerClass caller) {
  switch (caller) {
    case CallerClass::kFunction:
      return Evaluator::PendingRead::kRefuse;
    case CallerClass::kMacroFunction:
      return Evaluator::PendingRead::kPrevious;
    default:
      return Evaluator::PendingRead::kCalculate;
  }
}

// How many calls are in progress on the calling thread, without making
// its list of frames (HostState::currentFrame's way).
inline size_t CallDepth() {
  const CallFrames *frames = ThreadOwnedSlot<CallFrames>();
  return frames == nullptr ? 0 : frames->size();
}

// The rule for the engine reads of one request, while it lives (on the
// stack of the handler, around every read of cells). Scopes nest: a
// request made by a function that the request's own work calls keeps its
// cells apart from the outer request's.
// Inline, as the rule's scope is: every request that reads cells opens one.
class PendingReads {
 public:
  explicit PendingReads(RequestContext &ctx);
  ~PendingReads() {
    // A read after answer() would be a handler's mistake: its cells would
    // pass to the enclosing scope's request.
    assert(!answered_ || state_.refused->size() == first_);
    if (!answered_) dropRefused();
    *state_.rule = outer_;
  }
  PendingReads(const PendingReads &) = delete;
  PendingReads &operator=(const PendingReads &) = delete;

  // The request's answer: `a`, or, when a read met a cell not calculated
  // yet, xlretUncalced; the cells then go to the frame, whose call is made
  // again once they are calculated, and until the XLL returns every request
  // but xlFree gets xlretUncalced (UncalcedBlocks). Call once, last.
  Answer answer(Answer a);
  // answer() without an Answer: true when every read was calculated; else
  // false, the cells gone to the frame as answer() hands them, and the
  // caller answers xlretUncalced. Call once, last, instead of answer().
  // Inline: most requests read only calculated cells.
  bool settle() {
    assert(!answered_);
    answered_ = true;
    return state_.refused->size() == first_ || keepRefused();
  }

 private:
  // settle() for a request whose reads refused cells.
  bool keepRefused();
  // Left without answer(), nothing read was answered (a fast path handing
  // over to the general one): the cells are dropped.
  void dropRefused();

  RequestContext &ctx_;
  // The thread's rule and refused cells, looked up once for the scope.
  Evaluator::ReadState state_;
  Evaluator::PendingRead outer_;
  size_t first_;       // the engine's refused cells before this scope: not ours
  size_t frameDepth_;  // the request's frame is frames[frameDepth_ - 1]
  bool answered_ = false;
};

inline PendingReads::PendingReads(RequestContext &ctx)
    : ctx_(ctx),
      state_(ctx.ev.readState()),
      outer_(std::exchange(*state_.rule, PendingReadRule(ctx.caller))),
      first_(state_.refused->size()),
      frameDepth_(CallDepth()) {}

// Whether request `number` (xlIntl stripped) must get xlretUncalced: an
// earlier request of the same call did, and it is not xlFree.
bool UncalcedBlocks(const CallFrame *frame, int number);

// Calculates `cells` (the uncalced cells of a call that returned), whatever
// read rule is in force around the call. The worksheet call then calls the
// function again.
void CalculateCells(Evaluator &ev, std::span<const CellAddress> cells);

}  // namespace xllhost
