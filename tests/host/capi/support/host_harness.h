// Host-side harness of the C API tests: a workbook, its evaluator and a
// bridge with a probe XLL loaded and opened (ProbeHost), requests made as
// the probe's command, the records a test hands to a probe (TestRecords),
// and the texts the cases compare values by.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlapi/xlcall.h"
#include "xllhost/bridge/bridge.h"
#include "xllhost/bridge/loader.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/value.h"
#include "xllhost/engine/workbook.h"

namespace xllhost::probe_test {

// The text of a scalar value as the cases write it; "<no text>" for a value
// that has none (an array, a reference).
std::string ScalarText(const Value &v);

// ScalarText, with an array written as {a,b;c,d} (rows by ';').
std::string ValueText(const Value &v);

// The record form a parameterised case runs in, and its name in the test's.
enum class Form { Xloper12, Xloper };
std::string FormName(const ::testing::TestParamInfo<Form> &info);

// A workbook, its evaluator with Excel's functions, and a bridge over them.
// The owner fills the workbook, then calls open() once; what the bridge
// reports is kept in lines. Members are public for the tests to use.
class ProbeHost {
 public:
  ProbeHost() : ev(book) {}

  // Defines the built-in functions and makes the bridge with options (its
  // report replaced by one into lines). Called once, after the workbook is
  // filled.
  void startBridge(BridgeOptions options = {});

  // Loads the XLL at path into the started bridge and calls its xlAutoOpen.
  // Result: the add-in's index, or nothing when loading failed (also a gtest
  // failure, with the loader's error).
  std::optional<size_t> loadAndOpen(const char *path);

  // startBridge(options), then loadAndOpen(path).
  std::optional<size_t> open(const char *path, BridgeOptions options = {});

  // Whether a reported line contains part.
  bool reported(const std::string &part) const;

  // A request made through the bridge as the command of add-in 0 (caller
  // class 3), in each record form. Result: the return code; -1 when the
  // request was not made. The caller owns result and frees what it holds.
  int request(int fn, std::vector<LPXLOPER12> args, XLOPER12 *result);
  int request4(int fn, std::vector<LPXLOPER> args, XLOPER *result);

  Workbook book;
  Evaluator ev;
  std::vector<std::string> lines;
  std::unique_ptr<Bridge> bridge;
};

// XLOPER12 records a test builds and keeps alive (with their texts, areas
// and elements) as long as this object, while a probe makes its request.
// Every pointer returned stays valid until the TestRecords is destroyed.
class TestRecords {
 public:
  LPXLOPER12 str(std::u16string_view s);
  LPXLOPER12 str(const std::string &utf8);
  LPXLOPER12 num(double n);
  LPXLOPER12 integer(int n);
  LPXLOPER12 boolean(bool b);
  LPXLOPER12 error(int e);
  LPXLOPER12 missing();
  LPXLOPER12 nil();
  // A rectangle on the current sheet, rows and columns from 0.
  LPXLOPER12 sref(int r0, int r1, int c0, int c1);
  // The rectangles rects on the sheet with id sheet.
  LPXLOPER12 ref(uint32_t sheet, std::vector<XLREF12> rects);
  LPXLOPER12 ref(uint32_t sheet, int r0, int r1, int c0, int c1);
  // An array of copies of the records cells, row by row.
  LPXLOPER12 multi(int rows, int columns, std::vector<LPXLOPER12> cells);
  // A one-row array of copies of the records cells.
  LPXLOPER12 row(std::vector<LPXLOPER12> cells);

 private:
  XLOPER12 &add(uint32_t type);
  std::deque<std::u16string> texts_;
  std::deque<XLOPER12> records_;
  std::deque<std::vector<unsigned char>> blocks_;
  std::deque<std::vector<XLOPER12>> arrays_;
};

// The staging exports of a probe XLL (ProbeStage, ProbeLastCode,
// ProbeLastText) through a second load of the same file: the process holds
// one copy of the module, so the probe's state is shared with the host's.
struct StagedProbe {
  using Stage = void(XLSTDCALL *)(int, int, LPXLOPER12 *);
  using LastCode = int(XLSTDCALL *)();
  using LastText = const char *(XLSTDCALL *)();

  // Loads path again and finds the three exports. Failure: a gtest failure
  // (the loader's error, or a missing export); the handles stay null.
  void open(const std::string &path);

  // The opened library's export name as an F; null when it has none.
  template <class F>
  F find(const char *name) const {
    return reinterpret_cast<F>(library.find(name));
  }

  LoadedLibrary library;
  Stage stage = nullptr;
  LastCode lastCode = nullptr;
  LastText lastText = nullptr;
};

}  // namespace xllhost::probe_test
