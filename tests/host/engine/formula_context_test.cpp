// What a formula's context decides: array formulas (their ranges, member
// cells, the CSV form {=...}), defined names, volatile functions, the clock
// and random numbers, and the budget of cells a formula may build.
#include "engine_test_support.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/workbook_reader.h"

namespace enginetest {
namespace {

// An array formula over `range` (A1 form, anchored at its top left).
void PutArray(Book &b, const char *first, const char *last, const char *formula) {
  CellAddress f = At(b.sheet, first), l = At(b.sheet, last);
  FormulaForm form;
  form.isArray = true;
  form.arrayRange = Area{f.row, l.row, f.column, l.column};
  b.book.setFormula(f, FromUtf8(formula), form);
}

bool AnyDiagnosticHas(const std::vector<Diagnostic> &d, const std::string &part) {
  for (const Diagnostic &x : d)
    if (x.message.find(part) != std::string::npos) return true;
  return false;
}

TEST(ArrayFormulas, FillTheirRangeAsExcelDoes) {
  Book b;
  for (int i = 1; i <= 3; ++i) b.put(Cat("A", Num(i)), Num(i));
  PutArray(b, "B1", "B4", "A1:A3*10");          // one past the result: #N/A
  PutArray(b, "C1", "D2", "{1,2}");             // one row repeats down
  PutArray(b, "E1", "E2", "7");                 // a scalar fills the range
  PutArray(b, "F1", "F1", "SUM(A1:A3*A1:A3)");  // ranges element by element
  b.put("G1", "=SUM(B1:B3)");                   // members read by other formulas
  b.put("G2", "=B2+C2");
  b.put("G3", "=SUM(ANCHORARRAY(B1))");  // how files save B1#: its whole range
  b.put("G4", "=ANCHORARRAY(A1)");       // no array formula there
  b.ev.recalculate();
  const char *expected[][2] = {{"B1", "10"}, {"B2", "20"}, {"B3", "30"},   {"B4", "#N/A"},
                               {"C2", "1"},  {"D2", "2"},  {"E2", "7"},    {"F1", "14"},
                               {"G1", "60"}, {"G2", "21"}, {"G3", "#N/A"}, {"G4", "#REF!"}};
  for (auto &e : expected) EXPECT_EQ(b.value(e[0]), e[1]) << e[0];
  // The same text as a plain formula in row 2 intersects: A2*10.
  b.put("H2", "=A1:A3*10");
  EXPECT_EQ(b.value("H2"), "20");
  EXPECT_EQ(Show(b.ev.arrayResult(At(b.sheet, "B1"))), "(array 3x1)");
}

TEST(ArrayFormulas, TheCsvFormTakesTheResultsSizeInEmptyCells) {
  TempDir dir;
  Workbook book;
  std::vector<std::string> problems;
  ASSERT_TRUE(CsvReader().read(dir.write("S.csv",
                                         "1,{=A1:A3*2},\n2,,\n3,,\n"
                                         "{=TRANSPOSE(A1:A3)},,x\n=SUM(B1:B3)\n"),
                               book, problems));
  Evaluator ev(book);
  DefineBuiltins(ev);
  std::vector<Diagnostic> d = ev.recalculate();
  uint32_t s = book.activeSheet();
  EXPECT_EQ(Show(ev.cellValue(At(s, "B3"))), "6");
  EXPECT_EQ(Show(ev.cellValue(At(s, "B4"))), "(empty)");
  EXPECT_EQ(Show(ev.cellValue(At(s, "A5"))), "12");
  // TRANSPOSE's row would cover C4, which holds a value: a clear problem.
  EXPECT_EQ(Show(ev.cellValue(At(s, "A4"))), "#VALUE!");
  EXPECT_TRUE(AnyDiagnosticHas(d, "S!A4: the array formula's result needs A4:C4"));
  std::string out = dir.write("out.csv", "");
  std::string error;
  ASSERT_TRUE(WriteSheetCsv(ev, s, out, error)) << error;
  EXPECT_EQ(TempDir::read(out), "1,2,\n2,4,\n3,6,\n#VALUE!,,x\n12,,\n");
}

TEST(DefinedNames, EvaluatedWhereTheFormulaIsSheetScopeFirst) {
  Book b;
  uint32_t other = b.book.addSheet(u"Other");
  for (int i = 1; i <= 3; ++i) b.put(Cat("A", Num(i)), Num(i));
  b.book.addDefinedName(DefinedName{u"Data", 0, u"Sheet1!$A$1:$A$3", u"", false});
  b.book.addDefinedName(DefinedName{u"Rate", 0, u"0.5", u"", false});
  b.book.addDefinedName(DefinedName{u"Rate", other, u"2", u"", false});
  b.book.addDefinedName(DefinedName{u"Loop", 0, u"Loop+1", u"", false});
  b.put("B2", "=Data*Rate");  // intersects in row 2
  b.put("B5", "=SUM(Data)");  // a reference stays a reference
  b.put("B6", "=ROWS(Data)");
  b.put("B7", "=Loop");
  b.put("B8", "=Nowhere+1");
  b.book.setFormula(CellAddress{other, 0, 0}, u"Rate");
  std::vector<Diagnostic> d = b.ev.recalculate();
  EXPECT_EQ(b.value("B2"), "1");
  EXPECT_EQ(b.value("B5"), "6");
  EXPECT_EQ(b.value("B6"), "3");
  EXPECT_EQ(Show(b.ev.cellValue(CellAddress{other, 0, 0})), "2");
  EXPECT_EQ(b.value("B7"), "#NAME?");
  EXPECT_EQ(b.value("B8"), "#NAME?");
  EXPECT_TRUE(AnyDiagnosticHas(d, "unknown name 'Nowhere'"));
  EXPECT_TRUE(AnyDiagnosticHas(d, "name 'Loop' refers to itself"));
}

TEST(Volatility, ThroughTheCellsAndNamesAFormulaReads) {
  Book b;
  b.book.addDefinedName(DefinedName{u"Stamp", 0, u"NOW()", u"", false});
  b.put("A1", "=NOW()");
  b.put("A2", "=A1+1");
  b.put("A3", "=SUM(A1:A2)*0");
  b.put("A4", "=Stamp");
  b.put("B1", "=1+1");
  b.put("B2", "=B1+SUM(C:C)");
  const char *cases[][2] = {{"A1", "1"}, {"A2", "1"}, {"A3", "1"}, {"A4", "1"},
                            {"B1", "0"}, {"B2", "0"}, {"C9", "0"}};
  for (auto &c : cases)
    EXPECT_EQ(b.ev.dependsOnVolatile(At(b.sheet, c[0])), c[1][0] == '1') << c[0];
}

TEST(Volatility, PinnedClockAndRandomNumbersIndependentOfOrder) {
  Book b;
  b.ev.pinClock(45293.75);
  b.ev.seedRandom(42);
  b.put("A1", "=NOW()");
  b.put("A2", "=RAND()");
  b.put("A3", "=RAND()-RAND()");
  EXPECT_EQ(b.value("A1"), "45293.75");
  std::string first = b.value("A2");
  EXPECT_NE(b.value("A3"), "0");  // two draws in one formula differ
  // Another book, its cells calculated in the other order: the same numbers.
  Book c;
  c.ev.seedRandom(42);
  c.put("A3", "=RAND()-RAND()");
  c.put("A2", "=RAND()");
  c.ev.cellValue(At(c.sheet, "A3"));
  EXPECT_EQ(c.value("A2"), first);
  b.ev.recalculate();  // a new recalculation draws new numbers
  EXPECT_NE(b.value("A2"), first);
}

// A formula that names its own cell without reading its value is no cycle
// (Excel computes these); one that reads it is.
TEST(Cycles, OnlyAValueReadMakesACycle) {
  Book b;
  b.put("A1", "=ROW(A1)");
  b.put("A3", "=FORMULATEXT(A3)");
  b.put("A4", "=A4+1");
  std::vector<Diagnostic> d = b.ev.recalculate();
  EXPECT_EQ(b.value("A1"), "1");  // Excel documentation: ROW of a reference
  // excel-workbooks/calc_tests/INFORMATION/FORMULATEXT.xlsx!Sheet1!A13
  EXPECT_EQ(b.value("A3"), "\"=FORMULATEXT(A3)\"");
  EXPECT_EQ(b.value("A4"), "#VALUE!");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NE(d[0].message.find("circular reference Sheet1!A4 -> Sheet1!A4"), std::string::npos);
}

// The fuzz findings: whole rows joined as texts. A plain formula reads one
// cell of each; an array formula stops at the budget and says where.
TEST(WorkBudget, WholeRowsAndColumnsCostWhatTheFormulaAsks) {
  Book b;
  b.put("A2", "x");
  b.put("A3", "=2:2&E:E");  // A2 and E3, not 2 x 16384 texts
  EXPECT_EQ(b.value("A3"), "\"x\"");
  b.put("Z400", "=2:2&332:1");
  EXPECT_EQ(b.value("Z400"), "#VALUE!");  // 332:1 has no one cell for row 400
  PutArray(b, "B400", "B400", "2:2&332:1");
  PutArray(b, "C400", "C400", "SUM(A:A*A:A*A:A*A:A*A:A)");  // each within, all past
  PutArray(b, "D400", "D400", "ROWS(A:A&\"\")");            // one whole column fits
  std::vector<Diagnostic> d = b.ev.recalculate();
  EXPECT_EQ(b.value("B400"), "#NUM!");
  EXPECT_TRUE(AnyDiagnosticHas(d, "Sheet1!B400: an array of more than"));
  EXPECT_EQ(b.value("C400"), "#NUM!");
  EXPECT_TRUE(AnyDiagnosticHas(d, "Sheet1!C400: arrays of more than"));
  EXPECT_EQ(b.value("D400"), "1048576");
}

}  // namespace
}  // namespace enginetest
