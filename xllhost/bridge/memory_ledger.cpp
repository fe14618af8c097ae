// The host's memory ledger (see memory_ledger.h): record parts, the blocks
// handed out in results, and the small pool for one-area rectangle lists.
#include "xllhost/bridge/memory_ledger.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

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

static_assert(sizeof(XLMREF12) <= 32 && sizeof(XLMREF) <= 32,
              "a one-area rectangle list fits a small slot");

HostMemory::HostMemory() {
  static_assert(kSlots <= 256, "slot numbers fit a byte");
  for (size_t i = 0; i < kSlots; i++) freeSlots_[i] = uint8_t(kSlots - 1 - i);
}

long HostMemory::slotOf(const void *root) const {
  auto *b = static_cast<const unsigned char *>(root);
  auto *first = reinterpret_cast<const unsigned char *>(slots_);
  if (b < first || b >= first + sizeof slots_) return -1;
  size_t offset = size_t(b - first);
  if (offset % sizeof(Slot) != 0 || !slotUsed_[offset / sizeof(Slot)]) return -1;
  return long(offset / sizeof(Slot));
}

void *HostMemory::adoptSmall(size_t bytes, uint64_t call, const char *context) {
  if (bytes > kSlotBytes) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  if (freeCount_ == 0) return nullptr;
  size_t i = freeSlots_[--freeCount_];
  assert(!slotUsed_[i]);
  slotUsed_[i] = true;
  slotCall_[i] = call;
  slotThread_[i] = std::this_thread::get_id();
  slotContext_[i] = context;
  slotsInUse_++;
  std::memset(slots_[i].bytes, 0, kSlotBytes);
  return slots_[i].bytes;
}

HostMemory::~HostMemory() {
  for (auto &entry : blocks_) FreeParts(entry.second);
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
  std::lock_guard<std::mutex> guard(lock_);
  return releaseLocked(root);
}

HostMemory::Release HostMemory::releaseLocked(const void *root) {
  std::thread::id self = std::this_thread::get_id();
  if (long slot = slotOf(root); slot >= 0) {
    slotUsed_[slot] = false;
    freeSlots_[freeCount_++] = uint8_t(slot);
    slotsInUse_--;
    return slotThread_[slot] == self ? Release::kFreed : Release::kFreedFromOtherThread;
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
  return slotOf(root) >= 0 || blocks_.count(root) != 0;
}

size_t HostMemory::liveBlocks() const {
  std::lock_guard<std::mutex> guard(lock_);
  return blocks_.size() + slotsInUse_;
}

std::vector<HostMemory::Block> HostMemory::takeBlocksOf(uint64_t call) {
  std::vector<Block> out;
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < kSlots && slotsInUse_ > 0; i++) {
    if (!slotUsed_[i] || slotCall_[i] != call) continue;
    out.push_back(Block{{}, call, slotContext_[i]});
    releaseLocked(slots_[i].bytes);
  }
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
