// Choosing the reader for a workbook file by its content, not its name:
// a ZIP package is read as .xlsx/.xlsm, an OLE compound file is refused
// with the reason (an encrypted workbook or an old .xls), anything else is
// read as a CSV sheet.
#pragma once

#include <memory>
#include <string>

#include "xllhost/engine/workbook_reader.h"
#include "xllhost/io/xlsx_reader.h"

namespace xllhost {

enum class BookFormat { Csv, Xlsx };

// What the file at `path` holds. Null with `why` set when it cannot be
// read or is a workbook form xllhost does not read (.xlsb, .xls, an
// encrypted package); `why` names the file.
std::unique_ptr<WorkbookReader> ReaderFor(const std::string &path, std::string &why,
                                          ReadOptions options = {});
// The format ReaderFor would pick, with the same refusals.
bool SniffBookFormat(const std::string &path, BookFormat &format, std::string &why);

}  // namespace xllhost
