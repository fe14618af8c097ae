// The compound file header, the allocation table lookups the directory chain
// needs, and a scan of the directory's stream names. Every sector number is
// checked against the file before it is read, and chains are cut at a fixed
// length, so a damaged file ends in Damaged rather than a loop.
#include "xllhost/io/compound_file.h"

#include <cstring>
#include <string>
#include <vector>

namespace xllhost {

namespace {

constexpr size_t kHeaderBytes = 512;
constexpr size_t kDirectoryEntryBytes = 128;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr int kHeaderDifatEntries = 109;
// No directory of a workbook needs more sectors than this.
constexpr int kMaxDirectorySectors = 1 << 16;
constexpr int kMaxDifatSectors = 1 << 16;
constexpr uint8_t kStreamObject = 2;

uint32_t Le32(const char *p) {
  return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
         uint32_t(uint8_t(p[3])) << 24;
}
uint16_t Le16(const char *p) { return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8); }

class CompoundFile {
 public:
  explicit CompoundFile(const ByteReader &read) : read_(read) {}

  CompoundContent inspect() {
    char header[kHeaderBytes];
    if (!read_(0, kHeaderBytes, header) ||
        std::memcmp(header, kCompoundFileMagic.data(), kCompoundFileMagic.size()) != 0)
      return CompoundContent::Damaged;
    uint16_t shift = Le16(header + 0x1E);
    if (shift != 9 && shift != 12) return CompoundContent::Damaged;
    sectorBytes_ = size_t(1) << shift;
    if (!readDifat(header)) return CompoundContent::Damaged;
    return scanDirectory(Le32(header + 0x30));
  }

 private:
  const ByteReader &read_;
  size_t sectorBytes_ = 512;
  std::vector<uint32_t> fatSectors_;  // where each sector of the allocation table lies

  uint64_t offsetOf(uint32_t sector) const { return (uint64_t(sector) + 1) * sectorBytes_; }

  bool readDifat(const char *header) {
    for (int i = 0; i < kHeaderDifatEntries; ++i) {
      uint32_t s = Le32(header + 0x4C + 4 * i);
      if (s <= kMaxRegularSector) fatSectors_.push_back(s);
    }
    uint32_t next = Le32(header + 0x44);
    std::vector<char> sector(sectorBytes_);
    size_t perSector = sectorBytes_ / 4 - 1;
    for (int n = 0; next <= kMaxRegularSector; ++n) {
      if (n >= kMaxDifatSectors || !read_(offsetOf(next), sectorBytes_, sector.data()))
        return false;
      for (size_t i = 0; i < perSector; ++i) {
        uint32_t s = Le32(sector.data() + 4 * i);
        if (s <= kMaxRegularSector) fatSectors_.push_back(s);
      }
      next = Le32(sector.data() + 4 * perSector);
    }
    return true;
  }

  // The sector after `sector` in its chain; false when the table cannot say.
  bool nextSector(uint32_t sector, uint32_t &next) const {
    size_t perSector = sectorBytes_ / 4;
    size_t fatIndex = sector / perSector;
    if (fatIndex >= fatSectors_.size()) return false;
    char entry[4];
    if (!read_(offsetOf(fatSectors_[fatIndex]) + 4 * (sector % perSector), 4, entry)) return false;
    next = Le32(entry);
    return true;
  }

  CompoundContent scanDirectory(uint32_t sector) {
    bool encryptionInfo = false, encryptedPackage = false, workbook = false;
    std::vector<char> data(sectorBytes_);
    for (int n = 0; sector != kEndOfChain; ++n) {
      if (sector > kMaxRegularSector || n >= kMaxDirectorySectors ||
          !read_(offsetOf(sector), sectorBytes_, data.data()))
        return CompoundContent::Damaged;
      for (size_t e = 0; e + kDirectoryEntryBytes <= sectorBytes_; e += kDirectoryEntryBytes) {
        const char *entry = data.data() + e;
        if (uint8_t(entry[0x42]) != kStreamObject) continue;
        std::u16string name = EntryName(entry);
        encryptionInfo |= name == u"EncryptionInfo";
        encryptedPackage |= name == u"EncryptedPackage";
        workbook |= name == u"Workbook" || name == u"Book";
      }
      if (!nextSector(sector, sector)) return CompoundContent::Damaged;
    }
    if (encryptionInfo && encryptedPackage) return CompoundContent::EncryptedPackage;
    if (workbook) return CompoundContent::BinaryWorkbook;
    return CompoundContent::Other;
  }

  // An entry's name: UTF-16LE, its length in bytes with the terminating zero.
  static std::u16string EntryName(const char *entry) {
    constexpr size_t kNameBytes = 64;
    size_t bytes = Le16(entry + 0x40);
    if (bytes < 2 || bytes > kNameBytes) return {};
    std::u16string name;
    for (size_t i = 0; i < bytes / 2 - 1; ++i) name += char16_t(Le16(entry + 2 * i));
    return name;
  }
};

}  // namespace

CompoundContent InspectCompoundFile(const ByteReader &read) { return CompoundFile(read).inspect(); }

}  // namespace xllhost
