// The comparison with saved values: the number rule (15 significant digits,
// one unit in the 15th, a relative tolerance), values of different kinds,
// the cells an array formula fills as Excel fills them, and the counts of a
// whole comparison, the cells of array ranges included.
#include "xllhost/io/saved_compare.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/host/engine/engine_test_support.h"

namespace {

using namespace xllhost;
using enginetest::At;
using enginetest::Show;

TEST(SavedCompareNumbers, FifteenDigitsOneUnitOrTolerance) {
  struct Case {
    double saved, computed;
    std::optional<double> tolerance;
    bool agree;
  };
  const Case cases[] = {
      {1, 1, {}, true},
      {0.3, 0.1 + 0.2, {}, true},  // equal at 15 digits
      {2.0 / 3, 0.666666666666667, {}, true},
      {1.23456789012345, 1.23456789012346, {}, true},   // one unit in the 15th
      {1.23456789012345, 1.23456789012347, {}, false},  // two units
      {-1.23456789012345, -1.23456789012346, {}, true},
      {123456789012345e10, 123456789012346e10, {}, true},
      {123456789012345e10, 123456789012347e10, {}, false},
      {1000, 999.999999999999, {}, true},  // across a power of ten: one unit apart
      {1000, 999.99999999998, {}, false},  // two units of 1000's 15th digit
      {1, 1.0000000000001, {}, false},     // apart in the 14th digit
      {0, 0, {}, true},
      {0, -0.0, {}, true},
      {0, 1e-300, {}, false},  // no digits in common with zero
      {1, -1, {}, false},
      {5e-324, 5e-324, {}, true},
      {1.7976931348623157e308, 1.7976931348623157e308, {}, true},
      {100, 100.5, 0.01, true},
      {100, 102, 0.01, false},
      {1, 1 + 1e-9, {}, false},
      {1, 1 + 1e-9, 1e-8, true},
      {0, 1e-20, 0.5, false},     // relative to the larger: still half of it apart
      {0.3, 0.1 + 0.2, 0, true},  // a tolerance only widens the rule
  };
  for (const Case &c : cases)
    EXPECT_EQ(NumbersAgree(c.saved, c.computed, NumberRule{c.tolerance}), c.agree)
        << c.saved << " vs " << c.computed << " tolerance "
        << (c.tolerance ? std::to_string(*c.tolerance) : "none");
}

TEST(SavedCompareValues, KindsMustMatchAndTextsBeIdentical) {
  struct Case {
    Value saved, computed;
    bool agree;
  };
  const Case cases[] = {
      {Value::text(u"abc"), Value::text(u"abc"), true},
      {Value::text(u"abc"), Value::text(u"ABC"), false},
      {Value::text(u"1"), Value::number(1), false},
      {Value::boolean(true), Value::number(1), false},
      {Value::boolean(false), Value::boolean(false), true},
      {Value::error(ErrorCode::NA), Value::error(ErrorCode::NA), true},
      {Value::error(ErrorCode::NA), Value::error(ErrorCode::Value), false},
      {Value::number(0), Value(), false},
      {Value::number(0.3), Value::number(0.1 + 0.2), true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ValuesAgree(c.saved, c.computed, NumberRule{}), c.agree)
        << Show(c.saved) << " vs " << Show(c.computed);
}

FormulaForm ArrayOver(const Area &range, bool dynamic = false) {
  FormulaForm f;
  f.isArray = true;
  f.isDynamic = dynamic;
  f.arrayRange = range;
  return f;
}

// The values an array formula fills, row by row, as shown.
std::string Filled(Evaluator &ev, const CellAddress &at) {
  FormulaResult r = ComputedResult(ev, at);
  std::string out = CellName(r.range.firstRow, r.range.firstColumn) + ":" +
                    CellName(r.range.lastRow, r.range.lastColumn);
  for (const Value &v : r.values) {
    out += ' ';
    out += Show(v);
  }
  return out;
}

TEST(SavedCompareResults, ArrayFormulasFillTheirRangeAsExcelDoes) {
  enginetest::Book b;
  b.put("A1", "1");
  b.put("B1", "2");
  b.put("A2", "3");
  b.put("B2", "4");
  b.book.setFormula(At(b.sheet, "D1"), u"A1:B2", ArrayOver(Area{0, 1, 3, 4}));
  b.book.setFormula(At(b.sheet, "D4"), u"A1:B1", ArrayOver(Area{3, 4, 3, 4}));  // a row repeats
  b.book.setFormula(At(b.sheet, "D6"), u"A1:A2", ArrayOver(Area{5, 6, 3, 4}));  // a column too
  b.book.setFormula(At(b.sheet, "D8"), u"7", ArrayOver(Area{7, 7, 3, 4}));      // a scalar fills
  b.book.setFormula(At(b.sheet, "G1"), u"A1:B2", ArrayOver(Area{0, 2, 6, 8}));  // #N/A past it
  b.book.setFormula(At(b.sheet, "K1"), u"A1:B2", ArrayOver(Area{0, 1, 10, 11}, true));
  FormulaForm sized = ArrayOver(Area{3, 3, 10, 10});
  sized.sizedByResult = true;
  b.book.setFormula(At(b.sheet, "K4"), u"A1:B1", sized);  // as large as its result
  b.book.setFormula(At(b.sheet, "M1"), u"A1:B2");         // a plain formula: one cell
  EXPECT_EQ(Filled(b.ev, At(b.sheet, "D1")), "D1:E2 1 2 3 4");
  EXPECT_EQ(Filled(b.ev, At(b.sheet, "D4")), "D4:E5 1 2 1 2");
  EXPECT_EQ(Filled(b.ev, At(b.sheet, "D6")), "D6:E7 1 1 3 3");
  EXPECT_EQ(Filled(b.ev, At(b.sheet, "D8")), "D8:E8 7 7");
  EXPECT_EQ(Filled(b.ev, At(b.sheet, "G1")), "G1:I3 1 2 #N/A 3 4 #N/A #N/A #N/A #N/A");
  EXPECT_EQ(Filled(b.ev, At(b.sheet, "K1")), "K1:L2 1 2 3 4");
  EXPECT_EQ(Filled(b.ev, At(b.sheet, "K4")), "K4:L4 1 2");
  EXPECT_EQ(Filled(b.ev, At(b.sheet, "M1")), "M1:M1 #VALUE!");
}

TEST(SavedCompareBook, CountsEveryFilledCellAndListsEachDifference) {
  enginetest::Book b;
  b.put("A1", "2");
  b.put("A2", "5");
  b.put("B1", "=A1*3");
  b.put("B2", "=A1+1");
  b.put("B3", "=A1");
  auto save = [&](const char *a1, Value v) { b.book.setSavedValue(At(b.sheet, a1), v); };
  save("B1", Value::number(6));
  save("B2", Value::number(4));  // computed 3
  b.book.setFormula(At(b.sheet, "D1"), u"A1:A2", ArrayOver(Area{0, 2, 3, 3}));
  save("D1", Value::number(2));
  save("D2", Value::number(5));
  save("D3", Value::error(ErrorCode::NA));
  b.book.setFormula(At(b.sheet, "E1"), u"A1:A2", ArrayOver(Area{0, 2, 4, 4}, true));
  save("E1", Value::number(2));
  save("E2", Value::number(5));
  save("E3", Value::number(7));  // past the end of the spill now: an empty cell
  SavedComparison c = CompareWithSaved(b.ev, NumberRule{}, false);
  EXPECT_EQ(c.compared, 8u);
  EXPECT_EQ(c.agreeing, 6u);
  EXPECT_EQ(c.withoutSaved, 1u);  // B3
  EXPECT_EQ(c.volatileCells, 0u);
  ASSERT_EQ(c.differences.size(), 2u);  // in the order of the formulas' cells: E1, then B2
  EXPECT_EQ(c.differences[0].cell, At(b.sheet, "E3"));
  EXPECT_EQ(c.differences[0].anchor, At(b.sheet, "E1"));
  EXPECT_EQ(Show(c.differences[0].computed), "(empty)");
  EXPECT_EQ(c.differences[1].cell, At(b.sheet, "B2"));
  EXPECT_EQ(Show(c.differences[1].saved), "4");
  EXPECT_EQ(Show(c.differences[1].computed), "3");
}

TEST(SavedCompareText, ValuesAsTheReportShowsThem) {
  EXPECT_EQ(ComparedValueText(Value::number(0.1 + 0.2)), "0.30000000000000004");
  EXPECT_EQ(ComparedValueText(Value::text(u"6")), "\"6\"");
  EXPECT_EQ(ComparedValueText(Value::boolean(true)), "TRUE");
  EXPECT_EQ(ComparedValueText(Value::error(ErrorCode::Div0)), "#DIV/0!");
  EXPECT_EQ(ComparedValueText(Value()), "(empty)");
}

}  // namespace
