// Every workbook of the folder named by the environment variable
// QUIBLON_EXCEL_WORKBOOKS (Excel-saved books, not part of the repository)
// read through ReaderFor: each must be read, and each problem reported must
// be one the file really has (a reference into another workbook), and
// each read on several threads in small pieces gives the book of one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/io/book_dump.h"
#include "xllhost/io/book_files.h"
#include "xllhost/io/xlsx_reader.h"

namespace {

using namespace xllhost;

// Problems that Excel-saved books may rightly carry.
constexpr std::string_view kExpectedProblems[] = {"refers to another workbook"};

bool Expected(const std::string &problem) {
  for (std::string_view e : kExpectedProblems)
    if (problem.find(e) != std::string::npos) return true;
  return false;
}

TEST(ExcelWorkbooks, EveryBookIsRead) {
  const char *folder = std::getenv("QUIBLON_EXCEL_WORKBOOKS");
  if (!folder || !std::filesystem::is_directory(folder))
    GTEST_SKIP() << "QUIBLON_EXCEL_WORKBOOKS does not name a folder";
  int books = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".xlsx" && ext != ".xlsm")) continue;
    ++books;
    std::string path = entry.path().string(), why;
    std::unique_ptr<WorkbookReader> reader = ReaderFor(path, why);
    ASSERT_NE(reader, nullptr) << why;
    Workbook book;
    std::vector<std::string> problems;
    EXPECT_TRUE(reader->read(path, book, problems)) << path;
    EXPECT_FALSE(book.sheets().empty()) << path;
    for (const std::string &p : problems) EXPECT_TRUE(Expected(p)) << p;
  }
  EXPECT_GT(books, 0) << "no workbook in " << folder;
}

// The Excel-saved books of the folder; none when it is not set.
std::vector<std::string> Books() {
  std::vector<std::string> books;
  const char *folder = std::getenv("QUIBLON_EXCEL_WORKBOOKS");
  if (!folder || !std::filesystem::is_directory(folder)) return books;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".xlsx" || ext == ".xlsm"))
      books.push_back(entry.path().string());
  }
  return books;
}

TEST(ExcelWorkbooks, EveryBookReadsTheSameOnThreads) {
  std::vector<std::string> books = Books();
  if (books.empty()) GTEST_SKIP() << "QUIBLON_EXCEL_WORKBOOKS names no folder of books";
  for (const std::string &path : books) {
    SCOPED_TRACE(path);
    Workbook serial, parallel;
    std::vector<std::string> serialProblems, parallelProblems;
    XlsxReader one(ReadOptions{{}, 1});
    XlsxReader several(ReadOptions{{}, 4, 1});  // a piece per row
    EXPECT_EQ(one.read(path, serial, serialProblems),
              several.read(path, parallel, parallelProblems));
    EXPECT_EQ(serialProblems, parallelProblems);
    EXPECT_EQ(one.notes(), several.notes());
    EXPECT_EQ(iotest::DumpBook(serial), iotest::DumpBook(parallel));
  }
}

}  // namespace
