// The table of asynchronous calls behind async_calls.h: pending calls by
// handle, their values as they come from the XLL's threads, and the
// answers the formulas calculated again after the pass read.
#include "xllhost/bridge/async_calls.h"

#include <algorithm>
#include <chrono>

#include "xllhost/bridge/requests.h"

namespace xllhost {

namespace {

// How often a wait asks whether to stop (the user break, the time limit).
constexpr auto kStopPoll = std::chrono::milliseconds(10);

uintptr_t HandleValue(void *handle) { return reinterpret_cast<uintptr_t>(handle); }

}  // namespace

// The arguments are left out of the place, so several calls of one cell can share it; answer
// compares the arguments itself.
AsyncCalls::Place AsyncCalls::PlaceOf(const Key &key) {
  CellAddress at = key.cell.value_or(CellAddress{});
  return Place{at.sheetId, at.row, at.column, key.registration};
}

void *AsyncCalls::begin(Key key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // clear leaves this counter alone, so a handle kept from an earlier recalculation cannot match a
  // newer call.
  uintptr_t h = nextHandle_++;
  calls_.emplace(h, Call{std::move(key), false, Value()});
  pending_++;
  return reinterpret_cast<void *>(h);
}

void AsyncCalls::abandon(void *handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(HandleValue(handle));
  if (it == calls_.end()) return;
  // A call that is done left the count when complete or cancelPending marked it, so only a pending
  // one is taken off here.
  if (!it->second.done) pending_--;
  calls_.erase(it);
  arrived_.notify_all();
}

std::optional<Value> AsyncCalls::takeIfDone(void *handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(HandleValue(handle));
  if (it == calls_.end() || !it->second.done) return std::nullopt;
  Value v = std::move(it->second.value);
  // Once erased, the call is not seen by keepCompleted, so its cell is not reported as one to
  // calculate again. pending_ was already lowered by complete.
  calls_.erase(it);
  return v;
}

int AsyncCalls::complete(std::span<void *const> handles,
                         const std::function<std::optional<Value>(size_t, uint32_t)> &decode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Three passes: find every call, decode every value, then store. Nothing in the table changes
  // before the first two succeed. The pointers stay good because no call is added or erased under
  // this lock. For handles 5 and 5, the second is found in targets and call 5 stays pending.
  std::vector<Call *> targets;
  std::vector<Value> values;
  targets.reserve(handles.size());
  values.reserve(handles.size());
  for (void *h : handles) {
    auto it = calls_.find(HandleValue(h));
    // A handle twice in one batch is answered twice: the second is stale.
    if (it == calls_.end() || it->second.done ||
        std::find(targets.begin(), targets.end(), &it->second) != targets.end())
      return kRetInvAsyncContext;
    targets.push_back(&it->second);
  }
  for (size_t i = 0; i < targets.size(); i++) {
    const std::optional<CellAddress> &cell = targets[i]->key.cell;
    std::optional<Value> v = decode(i, cell ? cell->sheetId : 0);
    if (!v) return xlretInvXloper;
    values.push_back(std::move(*v));
  }
  for (size_t i = 0; i < targets.size(); i++) {
    targets[i]->done = true;
    targets[i]->value = std::move(values[i]);
  }
  // Each target was pending and is listed once, so the count cannot fall below zero.
  pending_ -= targets.size();
  arrived_.notify_all();
  return xlretSuccess;
}

bool AsyncCalls::waitForAll(const std::function<bool()> &stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (pending_ > 0) {
    // Runs with the lock held, so `stop` must not call back into this object. The wait below
    // releases the lock, which lets complete store values meanwhile.
    if (stop()) return false;
    arrived_.wait_for(lock, kStopPoll, [this] { return pending_ == 0; });
  }
  return true;
}

std::vector<CellAddress> AsyncCalls::keepCompleted() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CellAddress> cells;
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (!it->second.done) {
      ++it;
      continue;
    }
    if (it->second.key.cell) cells.push_back(*it->second.key.cell);
    // std::move only makes a reference here; the call itself is moved inside emplace, after
    // PlaceOf has read its key.
    answers_.emplace(PlaceOf(it->second.key), std::move(it->second));
    it = calls_.erase(it);
  }
  return cells;
}

std::vector<AsyncCalls::Key> AsyncCalls::cancelPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Key> keys;
  for (auto &[h, c] : calls_) {
    if (c.done) continue;
    // The call stays in the table as done: a late value is then refused by complete, and
    // keepCompleted turns the #N/A into an answer.
    c.done = true;
    c.value = Value::error(ErrorCode::NA);
    keys.push_back(c.key);
  }
  pending_ = 0;
  // In the order of the sheets' cells, whatever the table's.
  std::sort(keys.begin(), keys.end(),
            [](const Key &a, const Key &b) { return PlaceOf(a) < PlaceOf(b); });
  return keys;
}

std::optional<Value> AsyncCalls::answer(const Key &key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The answer is copied and stays, and among equal arguments the one kept first wins.
  auto [first, last] = answers_.equal_range(PlaceOf(key));
  for (auto it = first; it != last; ++it)
    if (it->second.key.args == key.args) return it->second.value;
  return std::nullopt;
}

void AsyncCalls::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  answers_.clear();
  pending_ = 0;
}

}  // namespace xllhost
