// The asynchronous calls of a recalculation: each call of an X function
// gets a handle, its value arrives later through xlAsyncReturn from any
// thread of the XLL, and the host waits for every pending call after the
// pass. Thread-safe: one lock guards the table and a condition variable
// wakes the waiting host.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "xllhost/engine/value.h"
#include "xllhost/engine/workbook.h"

namespace xllhost {

class AsyncCalls {
 public:
  // What a completed or cancelled call is known by: the cell, the
  // registration and the formula's arguments of the call. A formula
  // calculated again makes the same call, which the value then answers.
  struct Key {
    std::optional<CellAddress> cell;  // none for a call from no cell (xlUDF of a command)
    size_t registration = 0;
    std::vector<Value> args;
  };
  // Starts a call and returns its handle: never null, never one an earlier
  // call had in this process. The caller puts it in the X argument.
  void *begin(Key key);
  // Forgets call `handle` (the call is made again: xlretUncalced); a value
  // sent for it later is refused as for a stale handle.
  void abandon(void *handle);
  // The value of call `handle` when it came during the call itself (the
  // XLL answered from inside it), taken out of the table; nullopt while it
  // is pending.
  std::optional<Value> takeIfDone(void *handle);

  // xlAsyncReturn: `values[i]` completes call `handles[i]`, all of them or
  // none. `decode(i, sheet)` reads value i as a host value, its
  // xltypeSRef on `sheet` (the call's cell's, else 0); it runs under the
  // lock, so that the XLL may free its records once the request returns.
  // Result: xlretSuccess; kRetInvAsyncContext when a handle is unknown,
  // already answered or from an earlier recalculation; xlretInvXloper when
  // a value cannot be read (nothing is then taken).
  int complete(std::span<void *const> handles,
               const std::function<std::optional<Value>(size_t, uint32_t)> &decode);

  // Waits until no call is pending or `stop` answers true (asked every few
  // milliseconds, and at each value that comes). True when none is pending.
  bool waitForAll(const std::function<bool()> &stop);
  // Makes the calls completed since the last time answers for the formulas
  // calculated again (answer); returns their cells.
  std::vector<CellAddress> keepCompleted();
  // Cancels every pending call: each becomes an answer of #N/A. Returns
  // their keys in cell order, for the diagnostics.
  std::vector<Key> cancelPending();
  // The value that an answer holds for a call of `key` (each answers
  // every such call until clear); nullopt when none does: the call is
  // then made.
  std::optional<Value> answer(const Key &key);
  // Ends the recalculation: the answers go, and every handle handed out
  // so far is stale.
  void clear();

 private:
  struct Call {
    Key key;
    bool done = false;
    Value value;
  };
  // Where answers are looked up: the call's cell and registration (no cell:
  // the first sheet id is never 0, so none collides).
  using Place = std::tuple<uint32_t, int32_t, int32_t, size_t>;
  static Place PlaceOf(const Key &key);

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::unordered_map<uintptr_t, Call> calls_;  // pending, and done but not yet kept
  size_t pending_ = 0;                         // calls_ not done
  std::multimap<Place, Call> answers_;         // kept, for the formulas calculated again
  uintptr_t nextHandle_ = 1;
};

}  // namespace xllhost
