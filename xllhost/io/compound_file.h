// Telling what an OLE compound file (the container of old .xls workbooks
// and of encrypted .xlsx packages) holds, from the names in its directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace xllhost {

// The eight bytes every compound file starts with.
constexpr std::string_view kCompoundFileMagic{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

enum class CompoundContent {
  EncryptedPackage,  // streams EncryptionInfo and EncryptedPackage: a protected .xlsx
  BinaryWorkbook,    // a stream Workbook or Book: an .xls of Excel 97-2003 or older
  Other,             // a compound file holding neither
  Damaged,           // the header or the directory cannot be read
};

// Reads `size` bytes at `offset` into `out`; false when the file ends first.
using ByteReader = std::function<bool(uint64_t offset, size_t size, char *out)>;

// What the compound file behind `read` holds, from its root storage's
// directory entries. Reads only the header, the allocation table sectors
// the directory chain needs, and the directory itself.
CompoundContent InspectCompoundFile(const ByteReader &read);

}  // namespace xllhost
