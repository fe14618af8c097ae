// Dynamic-array formulas as current Excel calculates them: spills sized by
// their result, #SPILL! where cells or the sheet's edge are in the way, the
// spill operator A1# (ANCHORARRAY), chained spills, references into spilled
// cells in dependency order, spills that grow and shrink, and CSV sheets
// read with dynamic arrays. Expected values follow Excel's documentation.
#include "engine_test_support.h"
#include "xllhost/engine/workbook_reader.h"

namespace enginetest {
namespace {

// Puts a cell as typed into a current Excel when the text starts with
// "==": a dynamic-array formula; otherwise as Put() does (a plain formula
// keeps the pre-dynamic rule).
void PutCell(Book &b, std::string_view a1, std::string_view content) {
  // Constants and formulas with a single "=" go to put() unchanged, so a case can mix dynamic
  // formulas with plain ones.
  if (content.substr(0, 2) != "==") return b.put(a1, content);
  CellAddress at = At(b.sheet, a1);
  FormulaForm form;
  form.isArray = form.isDynamic = true;
  // Area lists first row, last row, first column, last column, counted from zero, so this is the
  // anchor alone. A spill wider than one cell must therefore get its size from the result.
  form.arrayRange = Area{at.row, at.row, at.column, at.column};  // the saved range: a hint only
  // Both "=" signs are dropped, as setFormula() takes the text without one: "==SEQUENCE(3)" is
  // stored as "SEQUENCE(3)".
  b.book.setFormula(at, FromUtf8(content.substr(2)), form);
}

// One cell to fill, with its content in the form PutCell() reads.
struct Cells {
  const char *cell, *content;
};
// One cell to check, in the text form of Book::value(): "(empty)" for an empty cell, texts within
// quotes, errors by their bare name.
struct Shown {
  const char *cell, *value;
};
// The cells are put in the order listed, all before the one recalculation, so a reader may stand
// ahead of the anchor it depends on.
struct SpillCase {
  const char *name;
  std::vector<Cells> cells;
  std::vector<Shown> expected;
};

// A blocked spill writes nothing at all: from A1048575 three rows would need one row too many, and
// A1048576 stays empty although it would fit.
TEST(Spills, FillTheCellsTheirResultNeedsOrShowSpill) {
  // SEQUENCE counts along each row first, so SEQUENCE(2,3) at B2 gives 1 to 3 in B2:D2 and 4 to 6
  // in B3:D3. In the no-cycle case A5 could reach into B3:B9 if it spilled to the right, but its
  // one value stays in A5, so B1 is 4 and A5 is 2.
  const SpillCase cases[] = {
      {"a column spills below the anchor",
       {{"A1", "==SEQUENCE(3)"}},
       {{"A1", "1"}, {"A2", "2"}, {"A3", "3"}, {"A4", "(empty)"}}},
      {"rows and columns spill right and down",
       {{"B2", "==SEQUENCE(2,3)"}},
       {{"B2", "1"}, {"D2", "3"}, {"B3", "4"}, {"D3", "6"}, {"E2", "(empty)"}, {"B4", "(empty)"}}},
      {"a range spills its values",
       {{"A1", "1"}, {"A2", "2"}, {"C1", "==A1:A2*10"}},
       {{"C1", "10"}, {"C2", "20"}}},
      {"a constant in the way: #SPILL!, the constant stays",
       {{"A1", "==SEQUENCE(3)"}, {"A3", "x"}},
       {{"A1", "#SPILL!"}, {"A2", "(empty)"}, {"A3", "\"x\""}}},
      {"a plain formula in the way",
       {{"A1", "==SEQUENCE(3)"}, {"A2", "=1+1"}},
       {{"A1", "#SPILL!"}, {"A2", "2"}, {"A3", "(empty)"}}},
      {"a dynamic formula in the way",
       {{"A1", "==SEQUENCE(1,3)"}, {"C1", "==5"}},
       {{"A1", "#SPILL!"}, {"B1", "(empty)"}, {"C1", "5"}}},
      {"the sheet's last row is in the way",
       {{"A1048575", "==SEQUENCE(3)"}},
       {{"A1048575", "#SPILL!"}, {"A1048576", "(empty)"}}},
      {"the sheet's last column is in the way",
       {{"XFC1", "==SEQUENCE(1,3)"}},
       {{"XFC1", "#SPILL!"}, {"XFD1", "(empty)"}}},
      {"one cell fits in the last one", {{"XFD1048576", "==SEQUENCE(1)"}}, {{"XFD1048576", "1"}}},
      {"A1# is the spill: aggregated, counted, repeated",
       {{"A1", "==SEQUENCE(4)"},
        {"C1", "=SUM(ANCHORARRAY(A1))"},
        {"C2", "=ROWS(ANCHORARRAY(A1))"},
        {"D1", "==ANCHORARRAY(A1)"}},
       {{"C1", "10"}, {"C2", "4"}, {"D4", "4"}, {"D5", "(empty)"}}},
      {"A1# of a cell that does not spill: #REF!",
       {{"A1", "=1"},
        {"B1", "7"},
        {"C1", "=SUM(ANCHORARRAY(A1))"},
        {"C2", "=SUM(ANCHORARRAY(B1))"}},
       {{"C1", "#REF!"}, {"C2", "#REF!"}}},
      {"A1# of a blocked spill: #REF!",
       {{"A1", "==SEQUENCE(3)"}, {"A2", "x"}, {"C1", "=SUM(ANCHORARRAY(A1))"}},
       {{"A1", "#SPILL!"}, {"C1", "#REF!"}}},
      {"chained spills: B1# from A1#, C1# from B1#",
       {{"A1", "==SEQUENCE(3)"}, {"B1", "==ANCHORARRAY(A1)*2"}, {"C1", "==ANCHORARRAY(B1)+1"}},
       {{"B1", "2"}, {"B3", "6"}, {"C1", "3"}, {"C3", "7"}, {"C4", "(empty)"}}},
      {"chained the other way round in the sheet",
       {{"C1", "==SEQUENCE(3)"}, {"A1", "==ANCHORARRAY(C1)^2"}},
       {{"A2", "4"}, {"A3", "9"}}},
      {"a formula above the anchor reads a spilled cell: the anchor first",
       {{"A1", "=A4*10"}, {"B1", "=SUM(A2:A9)"}, {"A2", "==SEQUENCE(3)"}},
       {{"A1", "30"}, {"B1", "6"}, {"A4", "3"}}},
      {"a formula left of a spill's reach that feeds the reader is no cycle",
       {{"B1", "=SUM(B3:B9)"}, {"B3", "4"}, {"A5", "==B1/2"}},
       {{"B1", "4"}, {"A5", "2"}}},
      {"'@' intersects in a dynamic formula",
       {{"A1", "1"}, {"A2", "2"}, {"A3", "3"}, {"B2", "==@A1:A3*10"}},
       {{"B2", "20"}, {"B3", "(empty)"}}},
      {"plain formulas keep the pre-dynamic rule: top-left value, intersection",
       {{"A1", "1"}, {"A2", "2"}, {"B1", "=SEQUENCE(3)"}, {"C2", "=A1:A3*10"}},
       {{"B1", "1"}, {"B2", "(empty)"}, {"C2", "20"}, {"C3", "(empty)"}}},
      {"lookups and criteria see spilled cells",
       {{"A1", "==SEQUENCE(3)"},
        {"B1", "=MATCH(2,A1:A3,0)"},
        {"B2", "=COUNTIF(A1:A9,3)"},
        {"B3", "=VLOOKUP(3,A1:A3,1,FALSE)"}},
       {{"B1", "2"}, {"B2", "1"}, {"B3", "3"}}},
      {"A1# typed: the spill operator after a reference",
       {{"A1", "==SEQUENCE(3)"},
        {"C1", "=SUM(A1#)"},
        {"C2", "=ROWS($A$1#)+COUNT(Sheet1!A1#)"},
        {"D1", "==A1#*2"},
        {"E1", "=SUM(D1#)"}},
       {{"C1", "6"}, {"C2", "6"}, {"D3", "6"}, {"E1", "12"}}},
      {"A1# typed, of a cell that does not spill: #REF!",
       {{"A1", "5"}, {"B1", "=SUM(A1#)"}},
       {{"B1", "#REF!"}}},
      {"a scalar result fills its own cell",
       {{"A1", "==1+1"}, {"B1", "=A1"}},
       {{"A1", "2"}, {"B1", "2"}}},
  };
  for (const SpillCase &c : cases) {
    // A new book for each case keeps spills and constants of one case out of the next.
    Book b;
    for (const Cells &cell : c.cells) PutCell(b, cell.cell, cell.content);
    std::vector<Diagnostic> d = b.ev.recalculate();
    for (const Shown &e : c.expected)
      EXPECT_EQ(b.value(e.cell), e.value) << c.name << ": " << e.cell;
    // Blocked spills and #REF! are ordinary cell values here and bring no diagnostic. The message
    // is built only on failure, when d holds an element for front() to return.
    EXPECT_TRUE(d.empty()) << c.name << ": " << d.front().message;
  }
}

TEST(Spills, TablesTakeNone) {
  Book b;
  // No values are put into the table's cells, so whatever is blocked below is blocked by the
  // table's range itself and not by content.
  b.book.addTable(TablePart{b.sheet, u"T", u"T", Area{0, 2, 2, 3}, 1, 0, {u"a", u"b"}});  // C1:D3
  PutCell(b, "A1", "==SEQUENCE(1,4)");  // would reach C1:D1
  PutCell(b, "A2", "==SEQUENCE(1,2)");  // stops short of the table
  // The spill would need only C2:C3, both empty and both within the table, yet a result of two
  // cells is refused there.
  PutCell(b, "C2", "==SEQUENCE(2)");    // inside it
  PutCell(b, "D2", "==1+1");            // one value fits in its cell
  b.ev.recalculate();
  EXPECT_EQ(b.value("A1"), "#SPILL!");
  EXPECT_EQ(b.value("B2"), "2");
  EXPECT_EQ(b.value("C2"), "#SPILL!");
  EXPECT_EQ(b.value("D2"), "2");
}

// All steps share one book, so cells left over from an earlier, larger spill would show up in the
// next step's checks.
TEST(Spills, FollowTheirResultFromOneRecalculationToTheNext) {
  Book b;
  b.put("A1", "2");
  PutCell(b, "B1", "==SEQUENCE(A1)");
  // The range is fixed while the spill in it changes. When B1 is blocked, its #SPILL! passes
  // through SUM.
  b.put("D1", "=SUM(B1:B9)");  // reads whatever the spill covers
  // This follows the spill's current height, and gives #REF! while B1 is blocked and there is no
  // spill to refer to.
  b.put("D2", "=ROWS(ANCHORARRAY(B1))");
  b.put("D3", "=B3");  // a cell the spill reaches only when it grows
  struct Step {
    const char *a1;  // A1's content for this recalculation
    const char *b3;  // B3's content: "" for none
    // The values expected after the step; b3Shown is what B3 displays, while b3 above is what is
    // put there. An empty B3 shows as "(empty)" but makes D3 0.
    const char *b1, *b2, *b3Shown, *b4, *sum, *rows, *d3;
  };
  // The order matters, as each step starts from the spill the one before left. With A1 at 4, B1:B4
  // hold 1 to 4 and the sum is 10; with A1 at 1 only B1 remains and the sum is 1.
  const Step steps[] = {
      {"2", "", "1", "2", "(empty)", "(empty)", "3", "2", "0"},
      {"4", "", "1", "2", "3", "4", "10", "4", "3"},                   // grows
      {"1", "", "1", "(empty)", "(empty)", "(empty)", "1", "1", "0"},  // shrinks
      {"3", "x", "#SPILL!", "(empty)", "\"x\"", "(empty)", "#SPILL!", "#REF!", "\"x\""},
      {"3", "", "1", "2", "3", "(empty)", "6", "3", "3"},  // free again
  };
  for (const Step &s : steps) {
    b.put("A1", s.a1);
    // An empty b3 stores an empty Value, which in the last step removes the "x" that blocked the
    // spill; otherwise B1 would stay #SPILL!.
    if (*s.b3)
      b.put("B3", s.b3);
    else
      b.book.setValue(At(b.sheet, "B3"), Value());
    b.ev.recalculate();
    // Every step checks the same cells, so a failure is told apart by the two inputs.
    std::string step = Cat("A1=", s.a1, " B3=", s.b3);
    EXPECT_EQ(b.value("B1"), s.b1) << step;
    EXPECT_EQ(b.value("B2"), s.b2) << step;
    EXPECT_EQ(b.value("B3"), s.b3Shown) << step;
    EXPECT_EQ(b.value("B4"), s.b4) << step;
    EXPECT_EQ(b.value("D1"), s.sum) << step;
    EXPECT_EQ(b.value("D2"), s.rows) << step;
    EXPECT_EQ(b.value("D3"), s.d3) << step;
  }
}

TEST(Spills, TheRangeFilledIsTheResultsNotTheSavedOne) {
  Book b;
  CellAddress a1 = At(b.sheet, "A1");
  FormulaForm saved;
  saved.isArray = saved.isDynamic = true;
  saved.arrayRange = Area{0, 4, 0, 0};  // saved over A1:A5 by another calculation
  b.book.setFormula(a1, u"SEQUENCE(2)", saved);
  b.ev.recalculate();
  std::optional<Area> range = b.ev.arrayRange(a1);
  // Stops the test here if there is no range, as the next check dereferences it.
  ASSERT_TRUE(range);
  // The extra parentheses keep the commas within the braces from splitting the macro's arguments.
  EXPECT_EQ(*range, (Area{0, 1, 0, 0}));
  // A3 lies in the saved A1:A5 but past the two values of the result.
  EXPECT_EQ(b.value("A3"), "(empty)");
  // A legacy array formula still fills the range it was saved over.
  FormulaForm legacy = saved;
  // isArray stays set from the copy, so only the dynamic flag tells this formula from the one in
  // A1.
  legacy.isDynamic = false;
  b.book.setFormula(At(b.sheet, "C1"), u"SEQUENCE(2)", legacy);
  b.ev.recalculate();
  // Two values over five rows: C1 and C2 are filled, and the rows from C3 on have no value to
  // show.
  EXPECT_EQ(b.value("C3"), "#N/A");
  // The form still carries column A's range, but the range reported starts at the formula's own
  // cell and keeps the five rows: C1:C5.
  EXPECT_EQ(b.ev.arrayRange(At(b.sheet, "C1")), (std::optional<Area>(Area{0, 4, 2, 2})));
  EXPECT_EQ(b.ev.arrayRange(At(b.sheet, "B1")), std::nullopt);
}

TEST(Spills, CsvSheetsSpillWithDynamicArraysAndKeepThePreDynamicRuleWithout) {
  // SEQUENCE(2,2) is quoted because of its comma. The formula in braces is an array formula; its
  // second value lands in A5, a row the text does not have.
  const char *sheet =
      "1,\"=SEQUENCE(2,2)\",,=@A1:A3*10,=A1:A3*10\n"
      "2,,,,\n"
      "3,=SUM(ANCHORARRAY(B1)),,,\n"
      "{=SEQUENCE(2)},x,,,\n";
  struct Expect {
    const char *cell, *dynamic, *plain;
  };
  // With dynamic arrays B1 fills B1:C2 with 1 to 4, so B3 sums to 10; without them B1 keeps only
  // its first value and B3 has no spill to refer to. E1 spills 10, 20, 30 or intersects to row 1's
  // 10, while "@" in D1 gives 10 either way.
  const Expect expected[] = {
      {"B1", "1", "1"},        {"C2", "4", "(empty)"}, {"B3", "10", "#REF!"},
      {"D1", "10", "10"},      {"E1", "10", "10"},     {"E2", "20", "(empty)"},
      {"E3", "30", "(empty)"}, {"A4", "1", "1"},       {"A5", "2", "2"},
  };
  for (bool dynamic : {true, false}) {
    TempDir dir;
    Workbook book;
    std::vector<std::string> problems;
    CsvReader reader;
    // Set before read(), which turns the fields into formulas.
    reader.setDynamicArrays(dynamic);
    ASSERT_TRUE(reader.read(dir.write("S.csv", sheet), book, problems));
    Evaluator ev(book);
    DefineBuiltins(ev);
    ev.recalculate();
    uint32_t s = book.activeSheet();
    for (const Expect &e : expected)
      EXPECT_EQ(Show(ev.cellValue(At(s, e.cell))), dynamic ? e.dynamic : e.plain)
          << (dynamic ? "dynamic " : "plain ") << e.cell;
  }
}

}  // namespace
}  // namespace enginetest
