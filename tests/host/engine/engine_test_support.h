// Helpers for the engine tests: filling cells from short texts ("=A1+1",
// "12", "abc"), reading values back, and temporary files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#if defined(_WIN32)
#include <process.h>
#define TEST_PROCESS_ID _getpid
#else
#include <unistd.h>
#define TEST_PROCESS_ID getpid
#endif

#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook.h"

namespace enginetest {

using namespace xllhost;

// Concatenation of texts (used instead of operator+, which GCC 12 flags
// with a false -Wrestrict warning when optimising).
template <class... T>
std::string Cat(const T &...parts) {
  std::string s;
  (s.append(std::string_view(parts)), ...);
  return s;
}
inline std::string Num(int64_t n) { return std::to_string(n); }

// "B3" -> (row 2, column 1).
inline CellAddress At(uint32_t sheet, std::string_view a1) {
  int32_t column = 0, row = 0;
  size_t i = 0;
  while (i < a1.size() && a1[i] >= 'A' && a1[i] <= 'Z') column = column * 26 + (a1[i++] - 'A' + 1);
  while (i < a1.size()) row = row * 10 + (a1[i++] - '0');
  return CellAddress{sheet, row - 1, column - 1};
}

// A cell's content as typed: "=..." a formula, a number, TRUE/FALSE, else text.
inline void Put(Workbook &book, uint32_t sheet, std::string_view a1, std::string_view content) {
  CellAddress at = At(sheet, a1);
  std::u16string text = FromUtf8(content);
  if (!text.empty() && text[0] == u'=') return book.setFormula(at, text.substr(1));
  if (text == u"TRUE" || text == u"FALSE")
    return book.setValue(at, Value::boolean(text == u"TRUE"));
  if (std::optional<double> n = TextToNumber(text)) return book.setValue(at, Value::number(*n));
  book.setValue(at, Value::text(text));
}

// A value as a short printable text: numbers in Excel's form, texts quoted,
// errors by name, "(empty)", "(array RxC)", "(ref ...)".
inline std::string Show(const Value &v) {
  switch (v.kind()) {
    case Value::Kind::Text:
      return Cat("\"", ToUtf8(v.asText()), "\"");
    case Value::Kind::Empty:
      return "(empty)";
    case Value::Kind::Missing:
      return "(missing)";
    case Value::Kind::Array:
      return Cat("(array ", Num(v.asArray().rows), "x", Num(v.asArray().columns), ")");
    case Value::Kind::Reference: {
      std::string out = "(ref";
      for (const Area &a : v.asReference().areas)
        out +=
            Cat(" ", CellName(a.firstRow, a.firstColumn), ":", CellName(a.lastRow, a.lastColumn));
      return Cat(out, ")");
    }
    default:
      return ToUtf8(*ScalarToText(v));
  }
}

// A book with one sheet "Sheet1" and an evaluator with the built-ins.
struct Book {
  Workbook book;
  uint32_t sheet = book.addSheet(u"Sheet1");
  Evaluator ev{book};
  Book() { DefineBuiltins(ev); }
  void put(std::string_view a1, std::string_view content) { Put(book, sheet, a1, content); }
  std::string value(std::string_view a1) { return Show(ev.cellValue(At(sheet, a1))); }
  std::string eval(std::string_view formula) {
    return Show(ev.evaluate(FromUtf8(formula), At(sheet, "Z1000")));
  }
};

// A file in a fresh temporary folder, removed with the object.
struct TempDir {
  std::filesystem::path dir;
  TempDir() {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps two builds that run the same test at once apart.
    std::string name = Cat("xllhost_engine_", t->test_suite_name(), "_", t->name(), "_",
                           std::to_string(TEST_PROCESS_ID()));
    for (char &c : name)
      if (c == '/') c = '_';
    dir = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string write(const std::string &name, std::string_view bytes) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
  }
  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace enginetest
