// Writing a workbook with its computed values as a SpreadsheetML package
// (.xlsx, or .xlsm): every sheet, constant and formula (shared, array and
// dynamic-array formulas as such), the defined names, the tables, the date
// system, and each formula cell's value as its saved value. Formatting is not
// written.
#pragma once

#include <string>
#include <string_view>

#include "xllhost/engine/evaluator.h"
#include "xllhost/io/part_deflater.h"

namespace xllhost {

// Whether `path` names a workbook file: it ends in ".xlsx" or ".xlsm" (any
// case). ".xlsm" files are written with the macro-enabled content type.
bool IsWorkbookFileName(const std::string &path);

// How a package is written: the threads that deflate its parts (the bytes
// are the same for every number), and zlib's allocation functions.
struct XlsxWriteOptions {
  unsigned threads = 1;
  ZlibAllocator allocator;
};

// Writes the book of `ev` to `path`, calculating what is not yet
// calculated. The same book gives the same bytes on every run. Failure
// (file, memory, zlib, libzip): false with the reason in `error`; the file
// at `path` is untouched unless writing the file itself failed (then a file
// already there may be lost).
bool WriteXlsx(Evaluator &ev, const std::string &path, std::string &error,
               const XlsxWriteOptions &options = {});

// The package bytes of the same into `out` (replaced); `macroEnabled` picks
// the .xlsm content type. Failure (a sheet name Excel would refuse: longer
// than 31 characters, holding one of : \ / ? * [ ], beginning or ending with
// an apostrophe, or "History"; memory; zlib; libzip): false with the reason
// in `error`.
bool XlsxBytes(Evaluator &ev, bool macroEnabled, std::string &out, std::string &error,
               const XlsxWriteOptions &options = {});

// Appends `text` for XML content or an attribute value: & < > " as entity
// references; the characters XML cannot hold (controls other than tab and
// line feed, U+FFFE, U+FFFF) as _xHHHH_; the "_" of a literal "_xHHHH_" as
// _x005F_ so that it reads back as itself. UTF-8.
void AppendXmlText(std::u16string_view text, std::string &out);

// Appends a finite number in its shortest form that reads back as the same
// double ("0.1", "1e+100", "-2.5e-07").
void AppendXmlNumber(double n, std::string &out);

// `formula` (without "=") with the prefix Excel's files need before each
// function newer than Excel 2007 ("TEXTJOIN(" -> "_xlfn.TEXTJOIN("); string
// literals, quoted sheet names and bracketed parts are left alone.
std::u16string AddFunctionPrefixes(std::u16string_view formula);

}  // namespace xllhost
