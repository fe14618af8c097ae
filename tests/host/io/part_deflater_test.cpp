// The block deflater: its blocks in order inflate (by zlib) to the bytes
// given, with their CRC-32 and sizes, the same bytes on every number of
// threads; blocks filled out of order keep their places; a failing
// allocation is reported and gives no data.
#include "xllhost/io/part_deflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace {

using namespace xllhost;

// The pieces concatenated, raw-inflated by zlib; a failure when they are
// not one complete stream.
std::string Inflate(const DeflatedData &d) {
  std::string in, out;
  for (const std::string &p : d.pieces) in += p;
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, -MAX_WBITS), Z_OK);
  s.next_in = reinterpret_cast<Bytef *>(in.data());
  s.avail_in = uInt(in.size());
  int rc = Z_OK;
  char buf[1 << 16];
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef *>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "the stream does not end";
  EXPECT_EQ(s.avail_in, 0u) << "bytes after the stream's end";
  inflateEnd(&s);
  return out;
}

// `size` bytes of rows like a sheet's, with numbers that do not repeat, so
// that they compress but not to nothing.
std::string SheetLikeBytes(size_t size) {
  std::string s;
  uint64_t x = 88172645463325252u;
  for (int row = 1; s.size() < size; ++row) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
         std::to_string(x % 100000) + "</v></c></row>";
  }
  s.resize(size);
  return s;
}

uint32_t Crc(const std::string &bytes) {
  return uint32_t(crc32_z(0, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size()));
}

// `bytes` deflated in blocks of `cut` bytes on `threads` threads.
DeflatedData Deflated(const std::string &bytes, size_t cut, unsigned threads) {
  PartDeflater d(threads);
  for (size_t at = 0; at < bytes.size(); at += cut) d.add(bytes.substr(at, cut));
  DeflatedData out;
  std::string error;
  EXPECT_TRUE(d.finish(out, error)) << error;
  return out;
}

TEST(PartDeflater, BlocksMakeOneStreamOfTheBytesOnEveryThreadCount) {
  struct Case {
    size_t size, cut;
  };
  const Case cases[] = {
      {0, PartDeflater::kBlockSize},                                 // no block at all
      {100, PartDeflater::kBlockSize},                               // one small block
      {PartDeflater::kBlockSize * 7 / 2, PartDeflater::kBlockSize},  // past several blocks
      {300000, 997},                                                 // many small ones
  };
  for (const Case &c : cases) {
    std::string bytes = SheetLikeBytes(c.size);
    DeflatedData one = Deflated(bytes, c.cut, 1);
    EXPECT_EQ(Inflate(one), bytes) << c.size;
    EXPECT_EQ(one.crc, Crc(bytes)) << c.size;
    EXPECT_EQ(one.size, bytes.size());
    size_t total = 0;
    for (const std::string &p : one.pieces) total += p.size();
    EXPECT_EQ(one.compressedSize, total);
    if (c.size > 10000) {
      EXPECT_LT(one.compressedSize, bytes.size() / 2) << "not compressed";
    }
    for (unsigned threads : {2u, 8u}) {
      DeflatedData many = Deflated(bytes, c.cut, threads);
      EXPECT_EQ(many.pieces, one.pieces) << c.size << " bytes on " << threads << " threads";
      EXPECT_EQ(many.crc, one.crc);
    }
  }
}

TEST(PartDeflater, BlocksFilledOutOfOrderKeepTheirPlaces) {
  for (unsigned threads : {1u, 4u}) {
    PartDeflater d(threads);
    size_t head = d.reserve();
    std::string body = SheetLikeBytes(PartDeflater::kBlockSize + 5000);
    d.add(body);
    d.add("</end>");
    d.fill(head, "<head>");
    DeflatedData out;
    std::string error;
    ASSERT_TRUE(d.finish(out, error)) << error;
    std::string whole = "<head>" + body + "</end>";
    EXPECT_EQ(Inflate(out), whole);
    EXPECT_EQ(out.crc, Crc(whole));
  }
}

// zlib's allocations fail from the `failAt`-th on (counted from 0).
struct FailingAllocator {
  std::atomic<int> count{0};
  int failAt;
  static voidpf Alloc(voidpf opaque, uInt items, uInt size) {
    auto *self = static_cast<FailingAllocator *>(opaque);
    if (self->count++ >= self->failAt) return Z_NULL;
    return calloc(items, size);
  }
  static void Free(voidpf, voidpf p) { free(p); }
  ZlibAllocator allocator() { return ZlibAllocator{Alloc, Free, this}; }
};

TEST(PartDeflater, AllocationFailureIsReportedAndGivesNoData) {
  std::string bytes = SheetLikeBytes(PartDeflater::kBlockSize * 2 + 10);
  for (unsigned threads : {1u, 4u})
    for (int failAt : {0, 1, 2, 3, 4}) {  // each of deflateInit2's allocations
      FailingAllocator failing{{}, failAt};
      PartDeflater d(threads, failing.allocator());
      d.add(bytes.substr(0, PartDeflater::kBlockSize));
      d.add(bytes.substr(PartDeflater::kBlockSize));
      DeflatedData out;
      std::string error;
      EXPECT_FALSE(d.finish(out, error)) << threads << " threads, failing at " << failAt;
      EXPECT_EQ(error, "not enough memory to compress");
      EXPECT_TRUE(out.pieces.empty());
    }
}

}  // namespace
