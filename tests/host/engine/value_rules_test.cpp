// Excel's value rules as one table: coercion of texts, logicals and empty
// cells to numbers, texts and logicals, implicit intersection, comparison
// across types and the propagation of errors, each read through a formula
// cell so that operators, functions and cells apply them alike.
#include "xllhost/engine/value_rules.h"

#include "engine_test_support.h"

namespace {

using namespace enginetest;

struct RuleCase {
  const char *cell;      // where the formula stands
  const char *formula;   // without "="
  const char *expected;  // as Show() prints it
  const char *source;
};

// The sheet: A1:A5 = 1..5, B1:D1 = 10, 20, 30, E1 = "abc", E2 = TRUE,
// F1 empty, G1 = #N/A.
void FillSheet(Book &b) {
  for (int i = 1; i <= 5; ++i) b.put(Cat("A", Num(i)), Num(i));
  b.put("B1", "10");
  b.put("C1", "20");
  b.put("D1", "30");
  b.put("E1", "abc");
  b.put("E2", "TRUE");
  b.book.setValue(At(b.sheet, "G1"), Value::error(ErrorCode::NA));
}

constexpr RuleCase kCases[] = {
    // Texts read as numbers by arithmetic.
    {"K1", "\"12\"+1", "13", "Excel documentation: text in arithmetic is converted"},
    {"K1", "\" 1.5E3 \"*1", "1500", "Excel documentation: VALUE, scientific form, spaces"},
    {"K1", "\"50%\"+0", "0.5", "Excel documentation: VALUE reads percentages"},
    {"K1", "\"$1,234.50\"+0", "1234.5", "Excel documentation: VALUE reads currency"},
    {"K1", "\"(12)\"+0", "-12", "Excel behaviour: accounting negatives"},
    {"K1", "\"23€\"+0", "23", "excel-workbooks/calc_tests/TEXT/T_VALUE_VALUETOTEXT.xlsx!Sheet1!I3"},
    {"K1", "\"€23\"+0", "23", "Excel behaviour: the euro sign before the number"},
    {"K1", "\"1/2/2024\"+0", "45293", "Excel documentation: DATEVALUE (en-US month/day/year)"},
    {"K1", "\"2024-01-02\"+0", "45293", "Excel documentation: DATEVALUE, ISO form"},
    {"K1", "\"12:30\"+0", "0.520833333333333", "Excel documentation: TIMEVALUE"},
    {"K1", "\"12:30:15 PM\"+0", "0.521006944444444", "Excel documentation: TIMEVALUE"},
    {"K1", "\"abc\"+1", "#VALUE!", "Excel documentation: a text that is no number"},
    {"K1", "\"1,23\"+0", "#VALUE!", "Excel behaviour: separators group three digits"},
    {"K1", "\"\"+1", "#VALUE!", "Excel behaviour: an empty text is no number"},
    {"K1", "TRUE+TRUE", "2", "Excel documentation: TRUE is 1 in arithmetic"},
    {"K1", "F1+1", "1", "Excel documentation: an empty cell is 0"},
    {"K1", "-E2", "-1", "Excel documentation: a logical cell in arithmetic"},
    // Texts of numbers, logicals and empty cells.
    {"K1", "1/3&\"\"", "\"0.333333333333333\"", "Excel documentation: 15 significant digits"},
    {"K1", "1E+20&\"\"", "\"1E+20\"", "Excel documentation: General format"},
    {"K1", "TRUE&F1", "\"TRUE\"", "Excel behaviour: an empty cell joins as \"\""},
    // Implicit intersection in a plain formula.
    {"K3", "A1:A5*2", "6", "Excel documentation: implicit intersection (row 3)"},
    {"C9", "B1:D1+0", "20", "Excel documentation: implicit intersection (column C)"},
    {"K9", "A1:A5*2", "#VALUE!", "Excel documentation: no cell in the formula's row"},
    {"K2", "A1:B5+0", "#VALUE!", "Excel documentation: a block of several rows and columns"},
    {"K4", "A1:A5", "4", "Excel documentation: the formula's result intersects too"},
    {"K4", "@A1:A5", "4", "Excel documentation: the implicit intersection operator"},
    {"K4", "INDEX(A1:D5,0,1)", "4", "Excel documentation: INDEX returns a reference"},
    {"K4", "INDEX(A1:D5,4,0)", "#VALUE!", "Excel documentation: a row crosses no column K"},
    // Comparison across types: numbers < texts < logicals, case ignored.
    {"K1", "1<\"0\"", "TRUE", "Excel documentation: numbers sort before texts"},
    {"K1", "\"z\"<FALSE", "TRUE", "Excel documentation: texts sort before logicals"},
    {"K1", "\"abc\"=\"ABC\"", "TRUE", "Excel documentation: comparison ignores case"},
    {"K1", "F1=0", "TRUE", "Excel behaviour: an empty cell equals 0"},
    {"K1", "F1=\"\"", "TRUE", "Excel behaviour: an empty cell equals \"\""},
    {"K1", "F1=FALSE", "TRUE", "Excel behaviour: an empty cell equals FALSE"},
    {"K1", "0.1+0.2=0.3", "TRUE", "Excel behaviour: equal to 15 significant digits"},
    // Errors: the first operand's error wins.
    {"K1", "G1+1/0", "#N/A", "Excel behaviour: errors propagate left to right"},
    {"K1", "1/0&G1", "#DIV/0!", "Excel behaviour: errors propagate left to right"},
    {"K1", "G1=1", "#N/A", "Excel behaviour: comparison propagates errors"},
    {"K1", "ABS(G1)", "#N/A", "Excel behaviour: a function's argument error"},
    {"K1", "0^0", "#NUM!", "Excel documentation: POWER"},
    {"K1", "0^-1", "#DIV/0!", "Excel documentation: POWER"},
};

TEST(ValueRules, OneTableOfCoercionIntersectionComparisonAndErrors) {
  Book b;
  FillSheet(b);
  for (const RuleCase &c : kCases) {
    b.put(c.cell, Cat("=", c.formula));
    EXPECT_EQ(b.value(c.cell), c.expected)
        << c.formula << " in " << c.cell << " (" << c.source << ")";
  }
}

// The rules the C API's xlCoerce and integer arguments use directly.
TEST(ValueRules, LogicalsIntegersAndErrorNames) {
  ErrorCode e = ErrorCode::Null;
  EXPECT_EQ(ToLogical(Value::text(u"true"), e), true);  // Excel documentation: AND
  EXPECT_EQ(ToLogical(Value::number(-0.5), e), true);
  EXPECT_EQ(ToLogical(Value(), e), false);
  EXPECT_EQ(ToLogical(Value::text(u"yes"), e), std::nullopt);
  EXPECT_EQ(e, ErrorCode::Value);
  EXPECT_EQ(ToText(Value::error(ErrorCode::Div0), e), std::nullopt);
  EXPECT_EQ(e, ErrorCode::Div0);
  EXPECT_EQ(ToInteger(-2.5, IntegerRule::Truncate), -2);  // Excel documentation: TRUNC
  EXPECT_EQ(ToInteger(-2.5, IntegerRule::Round), -3);     // C API: xltypeInt coercion
  EXPECT_EQ(ToInteger(2.5, IntegerRule::Round), 3);
  // Excel documentation: ERROR.TYPE numbers the error values 1 to 14.
  const ErrorCode codes[] = {ErrorCode::Null,    ErrorCode::Div0,        ErrorCode::Value,
                             ErrorCode::Ref,     ErrorCode::Name,        ErrorCode::Num,
                             ErrorCode::NA,      ErrorCode::GettingData, ErrorCode::Spill,
                             ErrorCode::Connect, ErrorCode::Blocked,     ErrorCode::Unknown,
                             ErrorCode::Field,   ErrorCode::Calc};
  for (int type = 1; type <= 14; ++type) {
    ErrorCode code = codes[type - 1];
    EXPECT_EQ(ErrorFromText(ErrorText(code)), code) << ErrorName(code);
    EXPECT_EQ(ErrorTypeNumber(code), type) << ErrorName(code);
    EXPECT_EQ(ErrorOfTypeNumber(type), code) << type;
  }
  EXPECT_EQ(ErrorOfTypeNumber(15), std::nullopt);
  EXPECT_EQ(ErrorFromText(u"#n/a"), ErrorCode::NA);
  EXPECT_EQ(ErrorFromText(u"#SPILL"), std::nullopt);
  EXPECT_EQ(ErrorFromText(u"#WHAT?"), std::nullopt);
  // The C API has codes up to #GETTING_DATA; newer errors reach XLLs as #VALUE!.
  EXPECT_EQ(CApiError(ErrorCode::NA), ErrorCode::NA);
  EXPECT_EQ(CApiError(ErrorCode::GettingData), ErrorCode::GettingData);
  EXPECT_EQ(CApiError(ErrorCode::Spill), ErrorCode::Value);
}

// Intersection uses the row and column numbers alone: a formula on one
// sheet reading a column of another takes that column's cell in its row.
TEST(ValueRules, ImplicitIntersectionAcrossSheets) {
  Area column{0, 9, 1, 1}, row{4, 4, 2, 6};
  EXPECT_EQ(ImplicitIntersection(2, column, CellAddress{1, 3, 7}), (CellAddress{2, 3, 1}));
  EXPECT_EQ(ImplicitIntersection(2, row, CellAddress{1, 0, 5}), (CellAddress{2, 4, 5}));
  EXPECT_EQ(ImplicitIntersection(2, column, CellAddress{1, 10, 7}), std::nullopt);
  EXPECT_EQ(ImplicitIntersection(2, Area{0, 1, 0, 1}, CellAddress{2, 0, 0}), std::nullopt);
}

}  // namespace
