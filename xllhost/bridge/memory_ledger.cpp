// The host's memory ledger (see memory_ledger.h): record parts, the blocks
// handed out in results, and each thread's pool of small blocks.
#include "xllhost/bridge/memory_ledger.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "xllhost/bridge/thread_owned.h"

namespace xllhost {

namespace {

void *AllocateBigData(size_t bytes) {
#if defined(_WIN32)
  return GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, bytes == 0 ? 1 : bytes);
#else
  return std::calloc(1, bytes == 0 ? 1 : bytes);
#endif
}

// Frees one part as it was allocated.
void FreePart(void *p, bool bigData) {
#if defined(_WIN32)
  if (bigData) {
    GlobalFree(p);
    return;
  }
#else
  (void)bigData;
#endif
  std::free(p);
}

void FreeParts(const HostMemory::Block &b) {
  for (void *p : b.parts) FreePart(p, b.bigData);
}

}  // namespace

RecordParts::~RecordParts() {
  for (auto &p : parts_) std::free(p.first);
}

void *RecordParts::record(size_t bytes) {
  size_t at = (inlineUsed_ + alignof(XLOPER12) - 1) / alignof(XLOPER12) * alignof(XLOPER12);
  if (at + bytes > kInlineBytes) return allocate(bytes);
  inlineUsed_ = at + bytes;
  std::memset(inline_ + at, 0, bytes);
  return inline_ + at;
}

void *RecordParts::allocate(size_t bytes) {
  void *p = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (p == nullptr) {
    failed_ = true;
    return nullptr;
  }
  parts_.emplace_back(p, bytes);
  return p;
}

std::vector<std::pair<void *, size_t>> RecordParts::release() {
  std::vector<std::pair<void *, size_t>> out;
  out.swap(parts_);
  return out;
}

bool RecordParts::contains(const void *p) const {
  auto *b = static_cast<const unsigned char *>(p);
  if (b >= inline_ && b < inline_ + inlineUsed_) return true;
  for (auto &part : parts_) {
    auto *start = static_cast<const unsigned char *>(part.first);
    if (b >= start && b < start + part.second) return true;
  }
  return false;
}

// A thread's pool: fixed slots handed out and freed by the thread alone,
// without a lock; a slot that another thread frees is put on `returned`
// under the ledger's lock and comes back into the free list when the
// thread runs out of slots.
struct HostMemory::ThreadPool {
  // A slot holds an XLOPER12 string of 14 units or an XLOPER one of 30
  // bytes; enough of them for the results an XLL holds at once before it
  // frees them.
  static constexpr size_t kSlotBytes = 32;
  static constexpr size_t kSlots = 256;
  static_assert(kSlots <= 256, "slot numbers fit a byte");
  static_assert(sizeof(XLMREF12) <= kSlotBytes && sizeof(XLMREF) <= kSlotBytes,
                "a one-area rectangle list fits a slot");
  struct Slot {
    alignas(8) unsigned char bytes[kSlotBytes];
  };

  ThreadPool() { reset(); }

  // Every slot free, for a thread that starts using the pool.
  void reset() {
    for (size_t i = 0; i < kSlots; i++) {
      freeList[i] = uint8_t(kSlots - 1 - i);
      used[i].store(false, std::memory_order_relaxed);
    }
    freeCount = kSlots;
    returnedCount = 0;
    returnedPending.store(0, std::memory_order_relaxed);
    inUse.store(0, std::memory_order_relaxed);
    threadEnded.store(false, std::memory_order_relaxed);
  }

  // The index of the slot in use that starts at `root`, or -1.
  long slotOf(const void *root) const {
    auto *b = static_cast<const unsigned char *>(root);
    auto *first = reinterpret_cast<const unsigned char *>(slots);
    if (b < first || b >= first + sizeof slots) return -1;
    size_t offset = size_t(b - first);
    if (offset % sizeof(Slot) != 0) return -1;
    size_t i = offset / sizeof(Slot);
    return used[i].load(std::memory_order_relaxed) ? long(i) : -1;
  }

  // The blocks handed out and not yet freed: the pool thread's count, less
  // the slots other threads freed that it has not taken back.
  size_t live() const {
    return inUse.load(std::memory_order_relaxed) - returnedPending.load(std::memory_order_relaxed);
  }

  // The pool thread's own, but for `used` (read by any thread that looks a
  // root up) and what the comments say.
  Slot slots[kSlots];
  uint64_t call[kSlots] = {};
  const char *context[kSlots] = {};
  std::atomic<bool> used[kSlots];
  uint8_t freeList[kSlots];
  size_t freeCount = 0;
  std::atomic<size_t> inUse{0};  // written by the pool thread only
  // Slots freed by other threads: written under the ledger's lock;
  // `returnedPending` mirrors the count for the pool thread's check.
  uint8_t returned[kSlots];
  size_t returnedCount = 0;
  std::atomic<size_t> returnedPending{0};
  std::atomic<bool> threadEnded{false};  // the pool thread ended or left the ledger
  std::thread::id thread;                // the pool thread, under the ledger's lock
};

// Deleted when its thread ends (ThreadOwned), which leaves the pool to the
// ledger; one bridge, so one ledger, at a time.
struct HostMemory::ThreadBinding {
  uint64_t ledger = 0;
  std::shared_ptr<ThreadPool> pool;
  ~ThreadBinding() {
    if (pool != nullptr) pool->threadEnded.store(true, std::memory_order_release);
  }
};

namespace {

uint64_t NewLedgerSerial() {
  static std::atomic<uint64_t> serials{0};
  return serials.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

HostMemory::HostMemory() : serial_(NewLedgerSerial()) {}

HostMemory::~HostMemory() {
  for (auto &entry : blocks_) FreeParts(entry.second);
}

HostMemory::ThreadPool *HostMemory::boundPool() const {
  const ThreadBinding *b = ThreadOwnedSlot<ThreadBinding>();
  return b != nullptr && b->ledger == serial_ ? b->pool.get() : nullptr;
}

HostMemory::ThreadPool *HostMemory::ownPool() {
  if (ThreadPool *pool = boundPool()) return pool;
  try {
    ThreadBinding &b = ThreadOwned<ThreadBinding>();
    std::shared_ptr<ThreadPool> pool;
    {
      std::lock_guard<std::mutex> guard(lock_);
      pool = takeOverIdlePool();
      if (pool == nullptr) {
        pool = std::make_shared<ThreadPool>();
        pools_.push_back(pool);
      }
      pool->thread = std::this_thread::get_id();
    }
    // The pool of an earlier ledger is left to it (or freed with it).
    if (b.pool != nullptr) b.pool->threadEnded.store(true, std::memory_order_release);
    b.pool = std::move(pool);
    b.ledger = serial_;
    return b.pool.get();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

std::shared_ptr<HostMemory::ThreadPool> HostMemory::takeOverIdlePool() {
  for (const std::shared_ptr<ThreadPool> &pool : pools_) {
    if (!pool->threadEnded.load(std::memory_order_acquire) || pool->live() != 0) continue;
    pool->reset();
    return pool;
  }
  return nullptr;
}

bool HostMemory::takeBackReturned(ThreadPool &pool) {
  if (pool.returnedPending.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = pool.returnedCount;
  for (size_t k = 0; k < n; k++) pool.freeList[pool.freeCount++] = pool.returned[k];
  pool.returnedCount = 0;
  pool.inUse.store(pool.inUse.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
  pool.returnedPending.store(0, std::memory_order_relaxed);
  return n != 0;
}

void *HostMemory::adoptSmall(size_t bytes, uint64_t call, const char *context) {
  if (bytes > ThreadPool::kSlotBytes) return nullptr;
  // The thread's pool is looked at here first: ownPool's frame (it makes
  // pools) costs more than the look.
  ThreadPool *pool = boundPool();
  if (pool == nullptr) pool = ownPool();
  if (pool == nullptr || (pool->freeCount == 0 && !takeBackReturned(*pool))) return nullptr;
  size_t i = pool->freeList[--pool->freeCount];
  assert(!pool->used[i].load(std::memory_order_relaxed));
  pool->used[i].store(true, std::memory_order_relaxed);
  pool->call[i] = call;
  pool->context[i] = context;
  pool->inUse.store(pool->inUse.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::memset(pool->slots[i].bytes, 0, ThreadPool::kSlotBytes);
  return pool->slots[i].bytes;
}

void HostMemory::adopt(const void *root, RecordParts &parts, uint64_t call, std::string context) {
  std::vector<std::pair<void *, size_t>> list = parts.release();
  if (list.empty()) return;
  Block b;
  b.call = call;
  b.context = std::move(context);
  try {
    b.parts.reserve(list.size());
    for (auto &p : list) b.parts.push_back(p.first);
    std::lock_guard<std::mutex> guard(lock_);
    bool added = blocks_.emplace(root, std::move(b)).second;
    assert(added && "a root is fresh memory");
    (void)added;
  } catch (...) {
    // The parts are no one's now: freed here, and the request fails.
    for (auto &p : list) std::free(p.first);
    throw;
  }
}

void *HostMemory::adoptBigData(size_t bytes, uint64_t call, std::string context) {
  Block b;
  b.call = call;
  b.context = std::move(context);
  b.bigData = true;
  b.parts.reserve(1);
  void *p = AllocateBigData(bytes);
  if (p == nullptr) return nullptr;
  b.parts.push_back(p);
  try {
    std::lock_guard<std::mutex> guard(lock_);
    blocks_.emplace(p, std::move(b));
  } catch (...) {
    FreePart(p, true);
    throw;
  }
  return p;
}

HostMemory::Release HostMemory::releaseAndTell(const void *root) {
  if (ThreadPool *own = boundPool()) {
    if (long slot = own->slotOf(root); slot >= 0) {
      own->used[slot].store(false, std::memory_order_relaxed);
      own->freeList[own->freeCount++] = uint8_t(slot);
      own->inUse.store(own->inUse.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      return Release::kFreed;
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  return releaseLocked(root);
}

HostMemory::Release HostMemory::releaseLocked(const void *root) {
  std::thread::id self = std::this_thread::get_id();
  for (const std::shared_ptr<ThreadPool> &pool : pools_) {
    long slot = pool->slotOf(root);
    if (slot < 0) continue;
    // Its thread takes the slot back when it runs out of free ones.
    pool->used[slot].store(false, std::memory_order_relaxed);
    assert(pool->returnedCount < ThreadPool::kSlots);
    pool->returned[pool->returnedCount++] = uint8_t(slot);
    pool->returnedPending.store(pool->returnedCount, std::memory_order_release);
    return pool->thread == self ? Release::kFreed : Release::kFreedFromOtherThread;
  }
  auto it = blocks_.find(root);
  if (it == blocks_.end()) return Release::kNotOwned;
  bool own = it->second.thread == self;
  FreeParts(it->second);
  blocks_.erase(it);
  return own ? Release::kFreed : Release::kFreedFromOtherThread;
}

bool HostMemory::owns(const void *root) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const std::shared_ptr<ThreadPool> &pool : pools_)
    if (pool->slotOf(root) >= 0) return true;
  return blocks_.count(root) != 0;
}

size_t HostMemory::liveBlocks() const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = blocks_.size();
  for (const std::shared_ptr<ThreadPool> &pool : pools_) n += pool->live();
  return n;
}

std::vector<HostMemory::Block> HostMemory::takeBlocksOf(uint64_t call) {
  std::vector<Block> out;
  if (ThreadPool *own = boundPool()) {
    for (size_t i = 0; i < ThreadPool::kSlots && own->live() > 0; i++) {
      if (own->slotOf(own->slots[i].bytes) < 0 || own->call[i] != call) continue;
      out.push_back(Block{{}, call, own->context[i]});
      releaseAndTell(own->slots[i].bytes);
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (it->second.call == call) {
      FreeParts(it->second);
      it->second.parts.clear();
      out.push_back(std::move(it->second));
      it = blocks_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace xllhost
