// The host's memory ledger: the heap parts of records under construction,
// and the memory the host put into result records, so that xlFree and
// --check know what is the host's, which call received it and on which
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "xlapi/xlcall.h"

namespace xllhost {

// Heap parts of one record under construction, freed together unless handed
// on. Allocation failures leave `failed` set and return null.
class RecordParts {
 public:
  RecordParts() = default;
  ~RecordParts();
  RecordParts(const RecordParts &) = delete;
  RecordParts &operator=(const RecordParts &) = delete;

  void *allocate(size_t bytes);
  // Zeroed room for one argument record: the first few come from storage
  // inside this object (a worksheet call must not cost a heap block per
  // argument), later ones from allocate. Such room is never handed on.
  void *record(size_t bytes);
  bool failed() const { return failed_; }
  // Gives up ownership of every heap part; the caller frees them with free.
  std::vector<std::pair<void *, size_t>> release();
  // True when `p` lies inside one of the parts or the records.
  bool contains(const void *p) const;

 private:
  static constexpr size_t kInlineBytes = 8 * sizeof(XLOPER12);
  alignas(XLOPER12) unsigned char inline_[kInlineBytes];
  size_t inlineUsed_ = 0;
  std::vector<std::pair<void *, size_t>> parts_;
  bool failed_ = false;
};

// Memory that the host put into result records, keyed by the record's root
// pointer (its string, array or rectangle list), each block tagged with the
// call during which it was handed out and the thread that made the call.
// Requests of $ functions come from any thread. Each thread hands out its
// small blocks from a pool of its own (as Excel keeps callback memory per
// thread), without a lock; the ordinary blocks, a small block freed by
// another thread than its own, and the sums over all threads take the
// ledger's lock.
class HostMemory {
 public:
  struct Block {
    std::vector<void *> parts;
    uint64_t call = 0;
    std::string context;
    bool bigData = false;  // its one part came from adoptBigData
    std::thread::id thread = std::this_thread::get_id();
  };
  // What release did: freed a block handed out on the calling thread, or
  // on another one (Excel hands callback memory out per thread), or found
  // none.
  enum class Release { kFreed, kFreedFromOtherThread, kNotOwned };

  HostMemory();
  ~HostMemory();
  HostMemory(const HostMemory &) = delete;
  HostMemory &operator=(const HostMemory &) = delete;

  // Records the parts of a filled record as one block under `root`.
  void adopt(const void *root, RecordParts &parts, uint64_t call, std::string context);
  // Zeroed memory of `bytes` for a small part (a one-area rectangle list, a
  // short string), recorded at once as a block of its own, with no heap
  // work and no lock: it comes from the calling thread's pool of fixed
  // slots. Null when `bytes` exceeds a slot, every slot of the thread is in
  // use, or memory for the thread's pool ran out; the caller then takes
  // ordinary parts. `context` is a text that lives as long as the program
  // (a request name).
  void *adoptSmall(size_t bytes, uint64_t call, const char *context);
  // Zeroed memory of `bytes` for xltypeBigData data (on Windows a fixed
  // GlobalAlloc block, so that the handle is the data's address), recorded
  // at once as a block of its own under its address. Null when memory ran
  // out.
  void *adoptBigData(size_t bytes, uint64_t call, std::string context);
  // Frees the block of `root`, the calling thread's or another's, and
  // tells whose it was. Allocates nothing.
  Release releaseAndTell(const void *root);
  // The same; false when the host owns no such block.
  bool release(const void *root) { return releaseAndTell(root) != Release::kNotOwned; }
  bool owns(const void *root) const;
  // Takes out every block handed out during `call`, a call made on the
  // calling thread (the caller reports them; the memory is freed).
  std::vector<Block> takeBlocksOf(uint64_t call);
  // The blocks live on every thread.
  size_t liveBlocks() const;

 private:
  // One thread's pool of small blocks (memory_ledger.cpp). Shared by the
  // ledger and the thread's binding, so that it outlives whichever ends
  // first.
  struct ThreadPool;
  // What a thread keeps of the ledger it last used: its serial and the
  // thread's pool in it (memory_ledger.cpp).
  struct ThreadBinding;
  // The calling thread's pool of this ledger, or null when the thread has
  // none yet (boundPool) or memory for one ran out (ownPool, which makes
  // it: a pool of a thread that ended, with every slot back, else a new
  // one).
  ThreadPool *boundPool() const;
  ThreadPool *ownPool();
  // A pool of a thread that ended and whose slots are all back, taken over
  // by the calling thread; null when there is none. With lock_ held.
  std::shared_ptr<ThreadPool> takeOverIdlePool();
  // The slots that other threads freed, back into `pool`'s free list;
  // false when there were none. On `pool`'s thread.
  bool takeBackReturned(ThreadPool &pool);
  // release, with lock_ held: an ordinary block, or a small block of any
  // thread's pool (put on that pool's returned list).
  Release releaseLocked(const void *root);

  const uint64_t serial_;  // tells this ledger's thread bindings from an earlier one's
  mutable std::mutex lock_;
  std::unordered_map<const void *, Block> blocks_;
  std::vector<std::shared_ptr<ThreadPool>> pools_;  // every thread's, under lock_
};

}  // namespace xllhost
