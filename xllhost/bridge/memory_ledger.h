// The host's memory ledger: the heap parts of records under construction,
// and the memory the host put into result records, so that xlFree and
// --check know what is the host's, which call received it and on which
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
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
// Every member locks the ledger: requests of $ functions come from any
// thread.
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
  // work: it comes from a pool of fixed slots. Null when `bytes` exceeds a slot or every
  // slot is in use; the caller then takes ordinary parts. `context` is a
  // text that lives as long as the program (a request name).
  void *adoptSmall(size_t bytes, uint64_t call, const char *context);
  // Zeroed memory of `bytes` for xltypeBigData data (on Windows a fixed
  // GlobalAlloc block, so that the handle is the data's address), recorded
  // at once as a block of its own under its address. Null when memory ran
  // out.
  void *adoptBigData(size_t bytes, uint64_t call, std::string context);
  // Frees the block of `root`, the calling thread's or another's, and
  // tells whose it was.
  Release releaseAndTell(const void *root);
  // The same; false when the host owns no such block.
  bool release(const void *root) { return releaseAndTell(root) != Release::kNotOwned; }
  bool owns(const void *root) const;
  // Takes out every block handed out during `call` (the caller reports
  // them; the memory is freed).
  std::vector<Block> takeBlocksOf(uint64_t call);
  size_t liveBlocks() const;

 private:
  // release, with lock_ held.
  Release releaseLocked(const void *root);

  // A slot holds an XLOPER12 string of 14 units or an XLOPER one of 30
  // bytes; enough of them for the results an XLL holds at once before it
  // frees them.
  static constexpr size_t kSlotBytes = 32;
  static constexpr size_t kSlots = 256;
  struct Slot {
    alignas(8) unsigned char bytes[kSlotBytes];
  };
  // The index of the slot in use that starts at `root`, or -1.
  long slotOf(const void *root) const;

  mutable std::mutex lock_;
  std::unordered_map<const void *, Block> blocks_;
  Slot slots_[kSlots];
  uint64_t slotCall_[kSlots] = {};
  std::thread::id slotThread_[kSlots];
  const char *slotContext_[kSlots] = {};
  bool slotUsed_[kSlots] = {};
  uint8_t freeSlots_[kSlots];
  size_t freeCount_ = kSlots;
  size_t slotsInUse_ = 0;
};

}  // namespace xllhost
