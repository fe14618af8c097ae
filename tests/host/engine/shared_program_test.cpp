// Formula cells of one shape share one program: the members of a shared
// formula and formulas that are the same in R1C1 form. Each cell must still
// read its own cells, and the quick path for arithmetic on numbers must give
// what the operators give, errors included.
#include <gtest/gtest.h>

#include <memory>

#include "tests/host/engine/engine_test_support.h"
#include "xllhost/engine/evaluator_impl.h"

namespace {

using namespace xllhost;
using enginetest::At;
using enginetest::Book;
using enginetest::Show;

// The program that the formula in `a1` runs, made if needed.
const Program *ProgramAt(Book &b, std::string_view a1) {
  Evaluator::Impl &im = b.ev.impl();
  const Cell *c = im.w.find(At(b.sheet, a1));
  return c && c->kind == CellKind::Formula ? &im.program(c->index) : nullptr;
}

TEST(SharedProgram, CellsOfOneShapeShareAProgramAndReadTheirOwnCells) {
  struct Case {
    const char *cell, *formula, *value;
  };
  const Case cases[] = {
      {"C1", "=A1*2+B1", "12"},      // A1 5, B1 2
      {"C2", "=A2*2+B2", "23"},      // the same shape one row down
      {"C3", "=A3 * 2 + B3", "4"},   // spaces do not change the shape
      {"D1", "=$A$1+A1", "10"},      // fixed parts stay where they are
      {"D3", "=$A$1+A3", "6"},       // A3 1
      {"E1", "=SUM(A$3:A1)", "16"},  // corners A1..A3
      {"E5", "=SUM(A$3:A5)", "1"},   // corners swap: A3..A5, only A3 filled
      {"F2", "=SUM(1:1)", "45"},     // a whole row moves with the cell
      {"F3", "=SUM(A:A)", "16"},     // a whole column reads every row
  };
  Book b;
  b.put("A1", "5");
  b.put("B1", "2");
  b.put("A2", "10");
  b.put("B2", "3");
  b.put("A3", "1");
  b.put("B3", "2");
  for (const Case &c : cases) b.put(c.cell, c.formula);
  b.ev.recalculate();
  for (const Case &c : cases) EXPECT_EQ(b.value(c.cell), c.value) << c.cell << " " << c.formula;
  EXPECT_EQ(ProgramAt(b, "C1"), ProgramAt(b, "C2"));
  EXPECT_EQ(ProgramAt(b, "C1"), ProgramAt(b, "C3"));
  EXPECT_EQ(ProgramAt(b, "D1"), ProgramAt(b, "D3"));
  EXPECT_EQ(ProgramAt(b, "E1"), ProgramAt(b, "E5"));
  EXPECT_NE(ProgramAt(b, "C1"), ProgramAt(b, "D1"));
  // The texts stay as written.
  EXPECT_EQ(ToUtf8(b.ev.formulaText(At(b.sheet, "C3"))), "A3 * 2 + B3");
}

// The members' texts of a shared formula that reads the cell to the right
// of its own, ten times, as a file reader moves them.
class Texts : public SharedFormulaText {
 public:
  std::u16string textAt(int32_t row, int32_t column) const override {
    if (row == kMaxRows - 1) return u"#REF!*10";  // moved past the last row
    return FromUtf8(CellName(row + 1, column + 1) + "*10");
  }
};

TEST(SharedProgram, MembersOfASharedFormulaRunTheGroupsProgram) {
  Book b;
  auto put = [&](int32_t row, int32_t column, std::u16string text) {
    FormulaForm form;
    form.sharedGroup = 3;
    b.book.setFormula(CellAddress{b.sheet, row, column}, std::move(text), form);
  };
  b.book.impl().sharedTexts[SharedGroupKey(b.sheet, 3)] = std::make_shared<const Texts>();
  for (int32_t row = 1; row <= 4; row++)
    b.book.setValue(CellAddress{b.sheet, row, 1}, Value::number(row));
  b.book.setValue(CellAddress{b.sheet, kMaxRows - 1, 1}, Value::number(7));
  put(0, 0, u"B2*10");
  for (int32_t row = 1; row < 4; row++) put(row, 0, u"");
  put(kMaxRows - 2, 0, u"");
  put(kMaxRows - 1, 0, u"");  // its reference would lie past the last row
  b.ev.recalculate();
  EXPECT_EQ(b.value("A1"), "10");
  EXPECT_EQ(b.value("A4"), "40");
  EXPECT_EQ(b.value("A1048575"), "70");
  EXPECT_EQ(b.value("A1048576"), "#REF!");
  EXPECT_EQ(ToUtf8(b.ev.formulaText(At(b.sheet, "A3"))), "B4*10");
  EXPECT_EQ(ProgramAt(b, "A2"), ProgramAt(b, "A4"));
  EXPECT_EQ(ProgramAt(b, "A1"), ProgramAt(b, "A1048575"));
  EXPECT_NE(ProgramAt(b, "A1048576"), ProgramAt(b, "A4"));
}

// The same arithmetic on numbers, text, logical values, empty cells and
// errors: the quick path for numbers and the general one must agree.
TEST(SharedProgram, ArithmeticDownAColumnGivesWhatTheOperatorsGive) {
  struct Case {
    Value input;
    const char *value;
  };
  const Case cases[] = {
      {Value::number(4), "9"},                // =A*2+1
      {Value::text(u"3"), "7"},               // a text that reads as a number
      {Value::boolean(true), "3"},            // a logical value counts as 1
      {Value(), "1"},                         // an empty cell as 0
      {Value::text(u"abc"), "#VALUE!"},       // a text that does not
      {Value::error(ErrorCode::NA), "#N/A"},  // an error passes through
      {Value::number(1e308), "#NUM!"},        // past the largest number
      {Value::number(-0.5), "0"},             // zero, not -0
  };
  Book b;
  int row = 1;
  for (const Case &c : cases) {
    std::string n = std::to_string(row++);
    b.book.setValue(At(b.sheet, "A" + n), c.input);
    b.put("B" + n, "=A" + n + "*2+1");
    b.put("C" + n, "=1/(B" + n + "-1)");  // #DIV/0! where B is 1
  }
  b.ev.recalculate();
  row = 1;
  for (const Case &c : cases) {
    std::string n = std::to_string(row++);
    EXPECT_EQ(b.value("B" + n), c.value) << "row " << n;
  }
  EXPECT_EQ(b.value("C1"), "0.125");
  EXPECT_EQ(b.value("C4"), "#DIV/0!");
}

// Chains down a column: each cell reads the one above (calculated just
// before it), or the one below (calculated first).
TEST(SharedProgram, ChainsInEitherDirectionCalculateInDependencyOrder) {
  Book b;
  b.put("A1", "1");
  b.put("B5", "1");
  for (int row = 2; row <= 5; row++)
    b.put("A" + std::to_string(row), "=A" + std::to_string(row - 1) + "*3");
  for (int row = 1; row <= 4; row++)
    b.put("B" + std::to_string(row), "=B" + std::to_string(row + 1) + "+2");
  b.put("C1", "=C2+1");
  b.put("C2", "=C1+1");  // a cycle: both show #VALUE!
  std::vector<Diagnostic> problems = b.ev.recalculate();
  EXPECT_EQ(b.value("A5"), "81");
  EXPECT_EQ(b.value("B1"), "9");
  EXPECT_EQ(b.value("B4"), "3");
  EXPECT_EQ(b.value("C1"), "#VALUE!");
  EXPECT_EQ(b.value("C2"), "#VALUE!");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].message.find("circular reference"), std::string::npos);
  // A cell changed to a constant, and a formula added: the next
  // recalculation follows the new cells.
  b.put("A3", "2");
  b.put("A6", "=A5+1");
  b.ev.recalculate();
  EXPECT_EQ(b.value("A5"), "18");
  EXPECT_EQ(b.value("A6"), "19");
}

}  // namespace
