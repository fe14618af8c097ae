// The block deflater: zlib's raw deflate per block (a sync flush ends each,
// so they concatenate), on worker threads started as blocks wait, with the
// blocks' CRCs combined in order and an empty final block at the end.
#include "xllhost/io/part_deflater.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <new>
#include <system_error>
#include <utility>

namespace xllhost {

namespace {

// zlib's default trade-off of time against size, as the writer always used.
constexpr int kDeflateLevel = 6;
constexpr int kRawWindowBits = -MAX_WBITS;  // negative: no zlib header, as ZIP wants
constexpr int kMemLevel = 8;                // zlib's default
// Blocks given but not yet deflated, per worker, before fill() waits: the
// memory held is bounded while the workers stay busy.
constexpr size_t kWaitingPerWorker = 2;
// What one call to deflate() takes and gives at most (zlib counts in uInt).
constexpr size_t kMaxChunk = size_t(1) << 30;
// Room past deflateBound() for the sync flush's empty stored block.
constexpr size_t kFlushRoom = 16;

// Sets up `stream` for raw deflate, or resets it for a new block; false
// with `error` set when zlib cannot (memory).
bool Prepare(z_stream &stream, bool &ready, const ZlibAllocator &allocator, std::string &error) {
  if (ready) return deflateReset(&stream) == Z_OK;
  stream = z_stream{};
  stream.zalloc = allocator.alloc;
  stream.zfree = allocator.free;
  stream.opaque = allocator.opaque;
  int rc = deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, kRawWindowBits, kMemLevel,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    error = rc == Z_MEM_ERROR ? "not enough memory to compress" : "zlib cannot compress";
    return false;
  }
  ready = true;
  return true;
}

// Deflates all of `input` into `output` (replaced), ending with `flush`
// (Z_SYNC_FLUSH or Z_FINISH). False with `error` set on failure. Throws
// std::bad_alloc for the output buffer.
bool Deflate(z_stream &stream, const std::string &input, int flush, std::string &output,
             std::string &error) {
  output.resize(size_t(deflateBound(&stream, uLong(std::min(input.size(), size_t(ULONG_MAX))))) +
                kFlushRoom);
  size_t in = 0, out = 0;
  for (;;) {
    if (out == output.size()) output.resize(output.size() * 2);
    size_t inChunk = std::min(input.size() - in, kMaxChunk);
    size_t outChunk = std::min(output.size() - out, kMaxChunk);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data() + in));
    stream.avail_in = uInt(inChunk);
    stream.next_out = reinterpret_cast<Bytef *>(output.data() + out);
    stream.avail_out = uInt(outChunk);
    bool last = in + inChunk == input.size();
    int rc = deflate(&stream, last ? flush : Z_NO_FLUSH);
    in += inChunk - stream.avail_in;
    out += outChunk - stream.avail_out;
    if (rc == Z_STREAM_ERROR) {
      error = "zlib cannot compress";
      return false;
    }
    // Done when everything went in and zlib left room: it had no more to give.
    bool finished = flush == Z_FINISH ? rc == Z_STREAM_END : stream.avail_out != 0;
    if (last && in == input.size() && finished) break;
  }
  output.resize(out);
  return true;
}

}  // namespace

PartDeflater::PartDeflater(unsigned threads, ZlibAllocator allocator)
    : maxWorkers_(threads > 1 ? threads : 0), allocator_(allocator) {}

PartDeflater::~PartDeflater() {
  stopWorkers();
  if (ownReady_) deflateEnd(&own_);
}

size_t PartDeflater::reserve() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.emplace_back();
  return blocks_.size() - 1;
}

void PartDeflater::fill(size_t place, std::string bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  Block &b = blocks_.at(place);
  b.filled = true;
  b.size = bytes.size();
  if (maxWorkers_ == 0) {
    lock.unlock();
    deflateBlock(place, bytes, own_, ownReady_);
    return;
  }
  room_.wait(lock, [this] { return pending_ < kWaitingPerWorker * maxWorkers_; });
  jobs_.push_back(Job{place, std::move(bytes)});
  pending_++;
  if (idle_ == 0 && !startWorker() && workers_.empty()) {
    // No thread could start: this one deflates its block itself.
    Job job = std::move(jobs_.back());
    jobs_.pop_back();
    pending_--;
    lock.unlock();
    deflateBlock(job.place, job.input, own_, ownReady_);
    return;
  }
  wake_.notify_one();
}

bool PartDeflater::startWorker() {
  if (workers_.size() >= maxWorkers_) return false;
  try {
    workers_.emplace_back([this] { work(); });
    return true;
  } catch (const std::system_error &) {
    return false;
  }
}

void PartDeflater::work() {
  z_stream stream{};
  bool ready = false;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    idle_++;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    idle_--;
    if (jobs_.empty()) break;  // stopping, nothing left
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    deflateBlock(job.place, job.input, stream, ready);
    std::string().swap(job.input);  // the input's memory goes before the next is taken
    lock.lock();
    pending_--;
    room_.notify_one();
    settled_.notify_all();
  }
  lock.unlock();
  if (ready) deflateEnd(&stream);
}

void PartDeflater::deflateBlock(size_t place, const std::string &input, z_stream &stream,
                                bool &ready) {
  std::string output, error;
  uint32_t crc = uint32_t(crc32_z(0, reinterpret_cast<const Bytef *>(input.data()), input.size()));
  bool ok = false;
  try {
    ok = Prepare(stream, ready, allocator_, error) &&
         Deflate(stream, input, Z_SYNC_FLUSH, output, error);
  } catch (const std::bad_alloc &) {
    error = "not enough memory to compress";
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Block &b = blocks_[place];
  b.done = true;
  b.crc = crc;
  b.output = std::move(output);
  if (!ok && error_.empty()) error_ = error;
}

void PartDeflater::stopWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread &t : workers_) t.join();
  workers_.clear();
}

bool PartDeflater::finish(DeflatedData &out, std::string &error) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    settled_.wait(lock, [this] { return pending_ == 0; });
  }
  stopWorkers();
  if (!error_.empty()) {
    error = error_;
    return false;
  }
  out = DeflatedData();
  try {
    for (Block &b : blocks_) {
      assert(b.filled && b.done);
      out.crc = uint32_t(crc32_combine(out.crc, b.crc, z_off_t(b.size)));
      out.size += b.size;
      out.compressedSize += b.output.size();
      out.pieces.push_back(std::move(b.output));
    }
    // The stream's end: an empty final block, as zlib makes it.
    std::string end;
    if (!Prepare(own_, ownReady_, allocator_, error) ||
        !Deflate(own_, std::string(), Z_FINISH, end, error))
      return false;
    out.compressedSize += end.size();
    out.pieces.push_back(std::move(end));
  } catch (const std::bad_alloc &) {
    error = "not enough memory to compress";
    return false;
  }
  return true;
}

}  // namespace xllhost
