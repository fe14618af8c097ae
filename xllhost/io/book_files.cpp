// ReaderFor: the first bytes of a file tell a ZIP package from an OLE
// compound file from anything else; a package holding xl/workbook.bin is a
// binary workbook, and a compound file's directory tells an encrypted
// package from an old .xls.
#include "xllhost/io/book_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "xllhost/io/compound_file.h"
#include "xllhost/io/zip_reader.h"

namespace xllhost {

namespace {

// A local file header, or the end record of an empty archive.
constexpr std::string_view kZipMagic{"PK\x03\x04", 4};
constexpr std::string_view kEmptyZipMagic{"PK\x05\x06", 4};
constexpr std::string_view kBinaryWorkbookPart = "xl/workbook.bin";

bool StartsWith(std::string_view data, std::string_view magic) {
  return data.size() >= magic.size() && data.substr(0, magic.size()) == magic;
}

std::string CompoundFileReason(const std::string &path, std::ifstream &in) {
  ByteReader read = [&in](uint64_t offset, size_t size, char *out) {
    in.clear();
    in.seekg(std::streamoff(offset));
    return bool(in.read(out, std::streamsize(size)));
  };
  switch (InspectCompoundFile(read)) {
    case CompoundContent::EncryptedPackage:
      return path + ": an encrypted (password-protected) workbook; save it without a password";
    case CompoundContent::BinaryWorkbook:
      return path + ": an Excel 97-2003 workbook (.xls); save it as .xlsx";
    case CompoundContent::Other:
      return path + ": an OLE compound file that holds no workbook";
    case CompoundContent::Damaged:
      break;
  }
  return path + ": a damaged OLE compound file (an .xls or an encrypted workbook)";
}

}  // namespace

bool SniffBookFormat(const std::string &path, BookFormat &format, std::string &why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = path + ": cannot read the file: " + std::strerror(errno);
    return false;
  }
  char head[8] = {};
  in.read(head, sizeof head);
  std::string_view data(head, size_t(in.gcount()));
  if (StartsWith(data, kCompoundFileMagic)) {
    why = CompoundFileReason(path, in);
    return false;
  }
  if (!StartsWith(data, kZipMagic) && !StartsWith(data, kEmptyZipMagic)) {
    format = BookFormat::Csv;
    return true;
  }
  std::string error;
  std::unique_ptr<ZipArchive> zip = ZipArchive::Open(path, ZipLimits{}, error);
  if (zip && zip->has(kBinaryWorkbookPart)) {
    why = path + ": binary workbooks are not supported; save as .xlsx";
    return false;
  }
  // A damaged archive still goes to the package reader, which says why.
  format = BookFormat::Xlsx;
  return true;
}

std::unique_ptr<WorkbookReader> ReaderFor(const std::string &path, std::string &why,
                                          ReadOptions options) {
  BookFormat format;
  if (!SniffBookFormat(path, format, why)) return nullptr;
  if (format == BookFormat::Xlsx) return std::make_unique<XlsxReader>(options);
  return std::make_unique<CsvReader>();
}

}  // namespace xllhost
