// Runs a table of function cases: each line of a cases file is a formula,
// the value Excel shows for it, and where that value comes from. The
// formulas go into column A of a sheet "Cases" beside the optional sheets
// of the cases' folder (each *.csv a sheet named after it), the book is
// recalculated, and every value is compared with the expected text.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook_reader.h"

namespace {

using namespace xllhost;

struct Case {
  size_t line = 0;
  std::string formula, expected, source;
};

// Splits "formula<TAB>expected<TAB>source"; comments (#) and blank lines
// are skipped. Returns false with `error` set for a malformed line.
bool ReadCases(const std::string &path, std::vector<Case> &out, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::string text;
  for (size_t number = 1; std::getline(in, text); ++number) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text[0] == '#') continue;
    size_t a = text.find('\t'), b = a == std::string::npos ? a : text.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      error = path + ":" + std::to_string(number) + ": expected formula, value and source";
      return false;
    }
    out.push_back(
        Case{number, text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1)});
  }
  return true;
}

// Places each case's formula in column A of `sheet`: "{=...}" as an array
// formula of one cell, "=..." as a plain formula.
void PlaceCases(Workbook &book, uint32_t sheet, const std::vector<Case> &cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    CellAddress at{sheet, int32_t(i), 0};
    const std::string &f = cases[i].formula;
    if (f.size() > 3 && f.compare(0, 2, "{=") == 0 && f.back() == '}') {
      FormulaForm form;
      form.isArray = true;
      form.arrayRange = Area{at.row, at.row, 0, 0};
      book.setFormula(at, FromUtf8(f.substr(2, f.size() - 3)), form);
    } else {
      book.setFormula(at, FromUtf8(f[0] == '=' ? f.substr(1) : f));
    }
  }
}

// The folder of a file's path ("." for a bare file name).
std::filesystem::path Folder(const std::string &path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CASES.tsv\n", argv[0]);
    return 2;
  }
  std::string path = argv[1], error;
  std::vector<Case> cases;
  if (!ReadCases(path, cases, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  Workbook book;
  uint32_t sheet = book.addSheet(u"Cases");
  std::vector<std::filesystem::path> sheets;
  for (const auto &entry : std::filesystem::directory_iterator(Folder(path)))
    if (entry.path().extension() == ".csv") sheets.push_back(entry.path());
  std::sort(sheets.begin(), sheets.end());
  CsvReader reader;
  for (const auto &p : sheets) {
    std::vector<std::string> problems;
    reader.read(p.string(), book, problems);
    for (const std::string &m : problems) std::fprintf(stderr, "%s\n", m.c_str());
  }
  PlaceCases(book, sheet, cases);
  Evaluator ev(book);
  DefineBuiltins(ev);
  ev.recalculate();
  size_t failed = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string got = DisplayText(ev.cellValue(CellAddress{sheet, int32_t(i), 0}));
    if (got == cases[i].expected) continue;
    ++failed;
    std::fprintf(stderr, "%s:%zu: %s: expected \"%s\", got \"%s\" (%s)\n", path.c_str(),
                 cases[i].line, cases[i].formula.c_str(), cases[i].expected.c_str(), got.c_str(),
                 cases[i].source.c_str());
  }
  std::printf("%zu cases, %zu failed\n", cases.size(), failed);
  return failed == 0 ? 0 : 1;
}
