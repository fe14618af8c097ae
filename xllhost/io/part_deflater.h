// Deflating a package part in blocks on several threads: each block is raw
// deflate of its own, ended with a sync flush, so that the blocks in order
// make one stream; an empty final block closes it. The cut between blocks
// is the caller's, so the bytes do not depend on the number of threads.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xllhost {

// A part's bytes deflated: `pieces` concatenated are one raw deflate stream.
struct DeflatedData {
  std::vector<std::string> pieces;
  uint32_t crc = 0;             // CRC-32 of the uncompressed bytes
  uint64_t size = 0;            // uncompressed
  uint64_t compressedSize = 0;  // the pieces' total
};

// The allocation functions zlib is given; null ones are zlib's own (tests
// give one that fails).
struct ZlibAllocator {
  alloc_func alloc = nullptr;
  free_func free = nullptr;
  void *opaque = nullptr;
};

class PartDeflater {
 public:
  // The size at which a writer hands a block over: large enough that the
  // cuts cost nothing in size, small enough to spread over threads.
  static constexpr size_t kBlockSize = size_t(1) << 20;

  // `threads` (>= 1) deflate at once; 1 deflates each block when it is
  // given, on the caller's thread.
  explicit PartDeflater(unsigned threads, ZlibAllocator allocator = {});
  ~PartDeflater();
  PartDeflater(const PartDeflater &) = delete;
  PartDeflater &operator=(const PartDeflater &) = delete;

  // The place of a block given later with fill(): blocks are in the order
  // of their places, whatever the order they are filled in.
  size_t reserve();
  // Gives the block for `place` (from reserve(), filled once); the
  // deflater owns it. Waits while too many blocks are waiting to be
  // deflated. Throws std::bad_alloc.
  void fill(size_t place, std::string bytes);
  // reserve() and fill() of the next block.
  void add(std::string bytes) { fill(reserve(), std::move(bytes)); }

  // Waits for every block, then the stream in `out` (replaced), its final
  // block added. Every place must be filled. Failure (memory, zlib): false
  // and `error` says why. Called once.
  bool finish(DeflatedData &out, std::string &error);

 private:
  struct Block {
    std::string output;
    uint32_t crc = 0;
    uint64_t size = 0;
    bool filled = false, done = false;
  };
  struct Job {
    size_t place;
    std::string input;
  };

  // A worker's loop: takes jobs until finish() or the destructor stops it.
  void work();
  // Deflates `input` with `stream` (set up first when not `ready`) into
  // the block of `place`; a failure is kept for finish(). Takes the lock
  // itself: the caller must not hold it.
  void deflateBlock(size_t place, const std::string &input, z_stream &stream, bool &ready);
  // Starts a worker when every one is busy and there may be more; false
  // when there is none and none can start.
  bool startWorker();
  void stopWorkers();

  unsigned maxWorkers_;
  ZlibAllocator allocator_;
  std::mutex mutex_;
  std::condition_variable wake_, room_, settled_;
  std::deque<Block> blocks_;  // by place; a deque keeps them in place as it grows
  std::deque<Job> jobs_;
  size_t pending_ = 0;  // blocks filled and not yet deflated
  unsigned idle_ = 0;
  bool stopping_ = false;
  std::string error_;  // the first failure
  std::vector<std::thread> workers_;
  // The caller's stream when one thread deflates.
  z_stream own_{};
  bool ownReady_ = false;
};

}  // namespace xllhost
