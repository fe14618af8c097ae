// The reader on workbooks that LibreOffice wrote (tests/host/io/fixtures,
// made by make_fixtures.py). Every expected value below is what the recipe
// put into the cell, or what that cell's formula gives by hand; LibreOffice
// saves numbers to 15 significant digits, so saved results are written so.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/host/engine/engine_test_support.h"
#include "xllhost/io/book_files.h"

namespace {

using namespace xllhost;
using enginetest::At;
using enginetest::Show;

// A fixture read through ReaderFor, as the command line reads a book; the
// test runs in the fixtures folder.
struct Loaded {
  Workbook book;
  std::vector<std::string> problems;
  bool ok = false;
};

// Reads `file`; the caller owns the result. A refused file leaves ok false
// with the reason in problems.
std::unique_ptr<Loaded> Load(const std::string &file) {
  auto loaded = std::make_unique<Loaded>();
  std::string why;
  std::unique_ptr<WorkbookReader> reader = ReaderFor(file, why);
  if (!reader) {
    loaded->problems.push_back(why);
    return loaded;
  }
  loaded->ok = reader->read(file, loaded->book, loaded->problems);
  return loaded;
}

// The problems of a read, one per line, for failure messages.
std::string Joined(const std::vector<std::string> &problems) {
  std::string out;
  for (const std::string &p : problems) out += p + "\n";
  return out;
}

// The id of sheet `name`, 0 when the book has none.
uint32_t SheetId(const Workbook &book, std::u16string_view name) {
  return book.findSheet(name).value_or(0);
}

Value N(double n) { return Value::number(n); }
Value T(std::u16string s) { return Value::text(std::move(s)); }
Value B(bool b) { return Value::boolean(b); }
Value E(ErrorCode e) { return Value::error(e); }

// "00000,00001,...,00999,": the recipe's long text.
std::u16string LongText() {
  std::u16string s;
  for (int i = 0; i < 1000; ++i) {
    std::string n = std::to_string(i);
    s += FromUtf8(std::string(5 - n.size(), '0') + n + ",");
  }
  return s;
}

// One cell of a fixture: its constant, or its formula (without "=") and
// the result LibreOffice saved with it.
struct Expected {
  const char16_t *sheet;
  const char *cell;
  const char16_t *formula;  // null for a constant
  Value value;
  const char16_t *written = nullptr;  // the file's text when it differs from `formula`
};

// An array formula: its anchor, text, range and the saved value of every
// cell of the range, row by row.
struct ExpectedArray {
  const char16_t *sheet;
  const char *anchor;
  const char16_t *formula;
  Area range;
  std::vector<Value> saved;
};

const std::vector<Expected> &BookCells() {
  static const std::vector<Expected> cells = {
      {u"Values", "A1", nullptr, N(0.1)},
      {u"Values", "A2", nullptr, N(-2.5)},
      {u"Values", "A3", nullptr, N(1e300)},
      {u"Values", "A4", nullptr, N(1e-300)},
      {u"Values", "A5", nullptr, N(123456789012345)},
      {u"Values", "A6", nullptr, N(0)},
      {u"Values", "A7", nullptr, N(42)},
      {u"Values", "B1", nullptr, T(u"plain")},
      {u"Values", "B2", nullptr, T(u"  padded  ")},
      {u"Values", "B3", nullptr,
       T(u"\u03a9\u03bc\u03ad\u03b3\u03b1 \u65e5\u672c\u8a9e \U0001F600")},
      {u"Values", "B4", nullptr, T(u"bold and plain")},
      {u"Values", "B5", nullptr, T(LongText())},
      {u"Values", "B6", nullptr, T(u"a\nb\tc")},
      {u"Values", "B7", nullptr, T(u"_x0041_")},
      {u"Values", "B8", nullptr, T(u"x\u0001y")},
      {u"Values", "B9", nullptr, T(u"&<>\"'")},
      {u"Values", "B10", nullptr, T(u"=not a formula")},
      {u"Values", "B11", nullptr, T(u"TRUE")},
      {u"Values", "B12", nullptr, T(u"12")},
      {u"Values", "C1", nullptr, B(true)},
      {u"Values", "C2", nullptr, B(false)},
      // Dates are serial numbers of the 1900 system; 12:00 is half a day.
      {u"Values", "D1", nullptr, N(45351)},
      {u"Values", "D2", nullptr, N(61)},
      {u"Values", "D3", nullptr, N(45351.5)},
      {u"Values", "D4", nullptr, N(0.25)},
      {u"Values", "E1", u"1/0", E(ErrorCode::Div0)},
      {u"Values", "E2", u"NA()", E(ErrorCode::NA)},
      {u"Values", "E3", u"\"a\"+1", E(ErrorCode::Value)},
      {u"Values", "E4", u"10^400", E(ErrorCode::Num)},
      {u"Values", "E5", u"#REF!", E(ErrorCode::Ref)},
      {u"Values", "E6", u"#NULL!", E(ErrorCode::Null)},
      {u"Values", "E7", u"#NAME?", E(ErrorCode::Name)},

      {u"Formulas", "A1", nullptr, T(u"x")},
      {u"Formulas", "B1", nullptr, T(u"y")},
      {u"Formulas", "C1", nullptr, T(u"x*y")},
      {u"Formulas", "D1", nullptr, T(u"x+x2")},
      {u"Formulas", "E1", nullptr, T(u"join")},
      {u"Formulas", "F1", nullptr, T(u"x*10")},
      {u"Formulas", "A2", nullptr, N(1)},
      {u"Formulas", "A3", nullptr, N(2)},
      {u"Formulas", "A4", nullptr, N(3)},
      {u"Formulas", "A5", nullptr, N(4)},
      {u"Formulas", "A6", nullptr, N(5)},
      {u"Formulas", "B2", nullptr, N(0.5)},
      {u"Formulas", "B3", nullptr, N(1.5)},
      {u"Formulas", "B4", nullptr, N(2.5)},
      {u"Formulas", "B5", nullptr, N(3.5)},
      {u"Formulas", "B6", nullptr, N(4.5)},
      // Filled down from row 2: relative references move, $A$2 stays.
      {u"Formulas", "C2", u"A2*B2", N(0.5)},
      {u"Formulas", "C3", u"A3*B3", N(3)},
      {u"Formulas", "C4", u"A4*B4", N(7.5)},
      {u"Formulas", "C5", u"A5*B5", N(14)},
      {u"Formulas", "C6", u"A6*B6", N(22.5)},
      {u"Formulas", "D2", u"A2+$A$2", N(2)},
      {u"Formulas", "D3", u"A3+$A$2", N(3)},
      {u"Formulas", "D4", u"A4+$A$2", N(4)},
      {u"Formulas", "D5", u"A5+$A$2", N(5)},
      {u"Formulas", "D6", u"A6+$A$2", N(6)},
      {u"Formulas", "E2", u"A2&\"-\"&B2", T(u"1-0.5")},
      {u"Formulas", "E3", u"A3&\"-\"&B3", T(u"2-1.5")},
      {u"Formulas", "E4", u"A4&\"-\"&B4", T(u"3-2.5")},
      {u"Formulas", "E5", u"A5&\"-\"&B5", T(u"4-3.5")},
      {u"Formulas", "E6", u"A6&\"-\"&B6", T(u"5-4.5")},
      // SUM(Formulas!A2:A6) * 0.25; Bob's A7; Formulas' own Local (A2).
      {u"Formulas", "I2", u"SUM(Prices)*Rate", N(3.75)},
      {u"Formulas", "I3", u"'Bob''s data'!A7", N(115)},
      {u"Formulas", "I4", u"Local", N(1)},
      {u"Formulas", "I5", u"Values!A7*2", N(84)},
      {u"Formulas", "I6", u"A2>A3", B(false)},
      {u"Formulas", "I7", u"A2<A3", B(true)},
      {u"Formulas", "I8", u"CONCAT(\"a\",\"b\")", T(u"ab"), u"_xlfn.CONCAT(\"a\",\"b\")"},
      {u"Formulas", "I9", u"XOR(TRUE(),FALSE())", B(true), u"_xlfn.XOR(TRUE(),FALSE())"},
      {u"Formulas", "I10", u"TEXTJOIN(\"-\",1,\"a\",\"\",\"b\")", T(u"a-b"),
       u"_xlfn.TEXTJOIN(\"-\",1,\"a\",\"\",\"b\")"},
      {u"Formulas", "I11", u"IFS(A2>A3,\"x\",TRUE(),\"y\")", T(u"y"),
       u"_xlfn.IFS(A2>A3,\"x\",TRUE(),\"y\")"},

      {u"Bob's data", "A1", nullptr, N(100)},
      {u"Bob's data", "A2", nullptr, T(u"row 2")},
      {u"Bob's data", "A3", nullptr, T(u"hidden row 3")},
      {u"Bob's data", "A4", nullptr, N(4)},
      {u"Bob's data", "A5", nullptr, N(5)},
      {u"Bob's data", "A6", nullptr, N(6)},
      // SUM counts hidden rows; SUBTOTAL 109 leaves out rows 3, 5 and 6.
      {u"Bob's data", "A7", u"SUM(A1:A6)", N(115)},
      {u"Bob's data", "B7", u"SUBTOTAL(109,A1:A6)", N(104)},
      // This sheet's Local is its A4.
      {u"Bob's data", "B1", u"Local*2", N(8)},
  };
  return cells;
}

const std::vector<ExpectedArray> &BookArrays() {
  static const std::vector<ExpectedArray> arrays = {
      {u"Formulas", "F2", u"A2:A6*10", Area{1, 5, 5, 5}, {N(10), N(20), N(30), N(40), N(50)}},
      // 1*0.5 + 2*1.5 + 3*2.5 + 4*3.5 + 5*4.5
      {u"Formulas", "G2", u"SUM(A2:A6*B2:B6)", Area{1, 1, 6, 6}, {N(47.5)}},
      // A2:B3 is {1,0.5;2,1.5}
      {u"Formulas", "G4", u"TRANSPOSE(A2:B3)", Area{3, 4, 6, 7}, {N(1), N(2), N(0.5), N(1.5)}},
  };
  return arrays;
}

// lo-dynamic.csv computed by xllhost as dynamic-array formulas, written
// by its writer and saved again by LibreOffice, which keeps no dynamic
// flag: each spill comes back as an array formula over the cells it filled.
const std::vector<Expected> &DynamicCells() {
  static const std::vector<Expected> cells = {
      {u"lo-dynamic", "A1", nullptr, N(1)},
      {u"lo-dynamic", "A2", nullptr, N(2)},
      {u"lo-dynamic", "A3", nullptr, N(3)},
  };
  return cells;
}

const std::vector<ExpectedArray> &DynamicArrays() {
  static const std::vector<ExpectedArray> arrays = {
      {u"lo-dynamic", "B1", u"A1:A3*2", Area{0, 2, 1, 1}, {N(2), N(4), N(6)}},
      {u"lo-dynamic", "C1", u"TRANSPOSE(A1:A3)", Area{0, 0, 2, 4}, {N(1), N(2), N(3)}},
      {u"lo-dynamic", "F1", u"ROW(A1:A4)*10", Area{0, 3, 5, 5}, {N(10), N(20), N(30), N(40)}},
      // A single value is a spill of one cell.
      {u"lo-dynamic", "G1", u"SUM(B1:B3)", Area{0, 0, 6, 6}, {N(12)}},
      {u"lo-dynamic",
       "C3",
       u"IF(A1:A3>1,\"big\",\"small\")",
       Area{2, 4, 2, 2},
       {T(u"small"), T(u"big"), T(u"big")}},
      // 1*3 + 2*4
      {u"lo-dynamic", "A5", u"MMULT({1,2},{3;4})", Area{4, 4, 0, 0}, {N(11)}},
  };
  return arrays;
}

const std::vector<Expected> &DateCells() {
  static const std::vector<Expected> cells = {
      // Serial numbers count days from 1 January 1904 in this system.
      {u"Dates", "A1", nullptr, N(43889)},  // 2024-02-29 typed
      {u"Dates", "A2", u"DATE(2024,2,29)", N(43889)},
      {u"Dates", "A3", nullptr, N(0)},  // 1904-01-01 typed
      {u"Dates", "A4", u"A1-A3", N(43889)},
      {u"Dates", "A5", u"DATE(1904,1,2)", N(1)},
  };
  return cells;
}

// The cells of `area` on `sheetId` as CellAddresses.
std::vector<CellAddress> CellsOf(uint32_t sheetId, const Area &area) {
  std::vector<CellAddress> out;
  for (int32_t r = area.firstRow; r <= area.lastRow; ++r)
    for (int32_t c = area.firstColumn; c <= area.lastColumn; ++c)
      out.push_back(CellAddress{sheetId, r, c});
  return out;
}

// Checks every listed cell, and that no other cell of the first `scan`
// rows and columns of any sheet holds anything: no constant, no formula,
// no saved value, except the listed array ranges.
void CheckCells(Loaded &in, const std::vector<Expected> &cells,
                const std::vector<ExpectedArray> &arrays, const Area &scan) {
  Workbook &book = in.book;
  Evaluator ev(book);
  std::vector<CellAddress> formulaCells = ev.formulaCells();
  auto isFormula = [&](const CellAddress &at) {
    return std::find(formulaCells.begin(), formulaCells.end(), at) != formulaCells.end();
  };
  std::vector<CellAddress> listed;
  for (const Expected &e : cells) {
    uint32_t sheet = SheetId(book, e.sheet);
    ASSERT_NE(sheet, 0u) << ToUtf8(e.sheet);
    CellAddress at = At(sheet, e.cell);
    listed.push_back(at);
    SCOPED_TRACE(ToUtf8(e.sheet) + "!" + e.cell);
    if (!e.formula) {
      EXPECT_FALSE(isFormula(at));
      EXPECT_EQ(book.savedValue(at), nullptr);
      Value v = ev.cellValue(at);
      EXPECT_TRUE(v == e.value) << Show(v) << " instead of " << Show(e.value);
      continue;
    }
    ASSERT_TRUE(isFormula(at));
    EXPECT_EQ(ToUtf8(ev.formulaText(at)), ToUtf8(e.formula));
    // LibreOffice writes every formula in full: no shared group, no array.
    const FormulaForm *form = book.formulaForm(at);
    if (form) {
      EXPECT_FALSE(form->isArray);
      EXPECT_EQ(form->sharedGroup, -1);
    }
    std::u16string written = form ? form->written : std::u16string();
    EXPECT_EQ(ToUtf8(written), ToUtf8(e.written ? e.written : u""));
    const Value *saved = book.savedValue(at);
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(*saved == e.value) << Show(*saved) << " instead of " << Show(e.value);
  }
  for (const ExpectedArray &a : arrays) {
    uint32_t sheet = SheetId(book, a.sheet);
    CellAddress anchor = At(sheet, a.anchor);
    SCOPED_TRACE(ToUtf8(a.sheet) + "!" + a.anchor);
    ASSERT_TRUE(isFormula(anchor));
    EXPECT_EQ(ToUtf8(ev.formulaText(anchor)), ToUtf8(a.formula));
    const FormulaForm *form = book.formulaForm(anchor);
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->isArray);
    EXPECT_FALSE(form->isDynamic);
    EXPECT_EQ(form->arrayRange, a.range);
    std::vector<CellAddress> range = CellsOf(sheet, a.range);
    ASSERT_EQ(range.size(), a.saved.size());
    for (size_t i = 0; i < range.size(); ++i) {
      listed.push_back(range[i]);
      SCOPED_TRACE(CellName(range[i].row, range[i].column));
      if (i > 0) {
        EXPECT_FALSE(isFormula(range[i]));  // only the anchor holds the formula
      }
      const Value *saved = book.savedValue(range[i]);
      ASSERT_NE(saved, nullptr);
      EXPECT_TRUE(*saved == a.saved[i]) << Show(*saved) << " instead of " << Show(a.saved[i]);
    }
  }
  for (uint32_t sheet : book.sheets()) {
    for (const CellAddress &at : CellsOf(sheet, scan)) {
      if (std::find(listed.begin(), listed.end(), at) != listed.end()) continue;
      SCOPED_TRACE(ToUtf8(book.sheetName(sheet)) + "!" + CellName(at.row, at.column));
      EXPECT_FALSE(isFormula(at));
      EXPECT_EQ(book.savedValue(at), nullptr);
      EXPECT_TRUE(ev.cellValue(at).isEmpty());
    }
  }
}

// The part of every sheet scanned for cells the recipe did not put there.
constexpr Area kScan{0, 19, 0, 11};  // A1:L20

TEST(LibreOfficeFixtures, BookReadsWithoutProblems) {
  std::unique_ptr<Loaded> in = Load("lo-book.xlsx");
  ASSERT_TRUE(in->ok) << Joined(in->problems);
  EXPECT_TRUE(in->problems.empty()) << Joined(in->problems);
  std::vector<std::string> names;
  for (uint32_t id : in->book.sheets()) names.push_back(ToUtf8(in->book.sheetName(id)));
  EXPECT_EQ(names, (std::vector<std::string>{"Values", "Formulas", "Bob's data"}));
  EXPECT_EQ(in->book.activeSheet(), SheetId(in->book, u"Values"));
  EXPECT_EQ(ToUtf8(in->book.name()), "lo-book.xlsx");
  EXPECT_FALSE(in->book.date1904());
}

TEST(LibreOfficeFixtures, EveryCellOfTheBook) {
  std::unique_ptr<Loaded> in = Load("lo-book.xlsx");
  ASSERT_TRUE(in->ok) << Joined(in->problems);
  CheckCells(*in, BookCells(), BookArrays(), kScan);
}

TEST(LibreOfficeFixtures, SpillsComeBackAsArrayFormulasWithTheirValues) {
  std::unique_ptr<Loaded> in = Load("lo-dynamic.xlsx");
  ASSERT_TRUE(in->ok) << Joined(in->problems);
  EXPECT_TRUE(in->problems.empty()) << Joined(in->problems);
  CheckCells(*in, DynamicCells(), DynamicArrays(), kScan);
}

TEST(LibreOfficeFixtures, NamesOfBookAndSheetScope) {
  std::unique_ptr<Loaded> in = Load("lo-book.xlsx");
  ASSERT_TRUE(in->ok) << Joined(in->problems);
  const Workbook &book = in->book;
  uint32_t values = SheetId(book, u"Values"), formulas = SheetId(book, u"Formulas"),
           bobs = SheetId(book, u"Bob's data");
  struct Case {
    uint32_t from;
    const char16_t *name;
    uint32_t scope;           // where the name found is defined; 0: the workbook
    const char16_t *formula;  // null: no such name is visible
  };
  const Case cases[] = {
      {values, u"Rate", 0, u"0.25"},
      {bobs, u"rate", 0, u"0.25"},
      {formulas, u"Prices", 0, u"Formulas!$A$2:$A$6"},
      {formulas, u"Local", formulas, u"Formulas!$A$2"},
      {bobs, u"LOCAL", bobs, u"'Bob''s data'!$A$4"},
      {values, u"Local", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(ToUtf8(c.name) + " from " + ToUtf8(book.sheetName(c.from)));
    const DefinedName *n = book.findDefinedName(c.name, c.from);
    if (!c.formula) {
      EXPECT_EQ(n, nullptr);
      continue;
    }
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->scopeSheet, c.scope);
    EXPECT_EQ(ToUtf8(n->formula), ToUtf8(c.formula));
    EXPECT_FALSE(n->hidden);
  }
  EXPECT_EQ(book.definedNames().size(), 4u);
}

TEST(LibreOfficeFixtures, HiddenRowsOnlyWhereHidden) {
  std::unique_ptr<Loaded> in = Load("lo-book.xlsx");
  ASSERT_TRUE(in->ok) << Joined(in->problems);
  const Workbook &book = in->book;
  uint32_t bobs = SheetId(book, u"Bob's data");
  const std::set<int32_t> hidden = {2, 4, 5};  // rows 3, 5 and 6
  for (uint32_t sheet : book.sheets())
    for (int32_t row = kScan.firstRow; row <= kScan.lastRow; ++row)
      EXPECT_EQ(book.rowHidden(sheet, row), sheet == bobs && hidden.count(row) > 0)
          << ToUtf8(book.sheetName(sheet)) << " row " << row + 1;
}

TEST(LibreOfficeFixtures, DateSystem1904) {
  std::unique_ptr<Loaded> in = Load("lo-1904.xlsx");
  ASSERT_TRUE(in->ok) << Joined(in->problems);
  EXPECT_TRUE(in->problems.empty()) << Joined(in->problems);
  EXPECT_TRUE(in->book.date1904());
  CheckCells(*in, DateCells(), {}, kScan);
}

}  // namespace
