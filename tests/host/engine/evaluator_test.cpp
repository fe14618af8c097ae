// Evaluation: Excel's operator semantics, error propagation, dependency
// order and cycles, functions with omitted and reference arguments.
#include "engine_test_support.h"

namespace enginetest {
namespace {

// Runs formulas through the evaluator and compares the results as short texts. A test fills cells
// through Book, then reads them with value(), which gets a cell's result on demand, or with
// eval(), which computes a formula as if it stood in Z1000. Problems come back as diagnostics,
// returned by recalculate() or collected with takeDiagnostics(). Later tests cover one-cell
// results, changes, order, names, long chains and cycles, and a fixture with a recording function
// shows what a called function receives.
TEST(Operators, ValueSemantics) {
  Book b;
  b.put("A1", "12");
  b.put("A2", " 1.5E3 ");  // text that reads as a number
  b.put("A3", "abc");
  // Put stores this as a logical value, so A4+1 is 1+1 = 2, while A4&A7 joins the text TRUE with
  // nothing.
  b.put("A4", "TRUE");
  b.put("A5", "=1/0");
  // Differs from A3 in case alone, so A3=A6 giving TRUE shows that text comparison ignores case.
  b.put("A6", "ABC");
  // A7 empty
  const char *cases[][2] = {
      {"A1+A2", "1512"},
      {"A1+A3", "#VALUE!"},
      {"A4+1", "2"},
      {"A7+1", "1"},
      {"\"3\"*\"4\"", "12"},
      {"A5+1", "#DIV/0!"},
      {"A3+A5", "#VALUE!"},  // the left operand's error first
      {"A5+A3", "#DIV/0!"},
      {"1/0", "#DIV/0!"},
      {"0/0", "#DIV/0!"},
      {"1E308*10", "#NUM!"},
      {"(-8)^(1/3)", "#NUM!"},
      {"0^0", "#NUM!"},
      {"0^-1", "#DIV/0!"},
      {"A1&A3", "\"12abc\""},
      {"1/3&\"\"", "\"0.333333333333333\""},
      {"A4&A7", "\"TRUE\""},
      {"A5&\"x\"", "#DIV/0!"},
      {"A3=A6", "TRUE"},
      {"A3<>A6", "FALSE"},
      {"\"a\"<\"B\"", "TRUE"},
      {"1<\"a\"", "TRUE"},  // numbers before texts before logical values
      {"\"z\"<TRUE", "TRUE"},
      {"A7=0", "TRUE"},
      {"A7=\"\"", "TRUE"},
      {"A7=FALSE", "TRUE"},
      {"0.1+0.2=0.3", "TRUE"},
      {"1=1.0000001", "FALSE"},
      {"A5=1", "#DIV/0!"},
      {"-\"2\"", "-2"},
      {"-A3", "#VALUE!"},
      {"{1,2}+{10;20}", "(array 2x2)"},
      {"INDEX({1,2}+{10;20},2,1)", "21"},
      {"INDEX({1,2,3}*{1,2},1,3)", "#N/A"},
  };
  // The failing formula is printed with the mismatch. Of the array cases, {1,2}+{10;20} spreads to
  // 2x2 and its row 2, column 1 is 1+20 = 21; {1,2,3}*{1,2} has no partner for the third column,
  // hence #N/A.
  for (auto &c : cases) EXPECT_EQ(b.eval(c[0]), c[1]) << c[0];
}

TEST(Cells, FormulaResultsAsCellsShowThem) {
  Book b;
  b.put("A1", "5");
  b.put("A2", "6");
  b.put("B1", "=A1:A2");  // one column: the cell in the formula's row
  b.put("B2", "=A1:A2");
  b.put("B3", "=A1:A2");  // no cell in row 3
  b.put("C1", "={7,8}");  // an array shows its first element
  b.put("D1", "=A9");     // an empty cell shows 0
  b.put("E1", "=INDEX(A1:A2,2)");
  // Show quotes texts, so an empty text prints as two quotes and can't be confused with (empty).
  b.put("F1", "=\"\"");
  // B3's #VALUE! is an ordinary result and must not produce a diagnostic.
  EXPECT_TRUE(b.ev.recalculate().empty());
  const char *expected[][2] = {{"B1", "5"}, {"B2", "6"}, {"B3", "#VALUE!"}, {"C1", "7"},
                               {"D1", "0"}, {"E1", "6"}, {"F1", "\"\""}};
  for (auto &e : expected) EXPECT_EQ(b.value(e[0]), e[1]) << e[0];
}

TEST(Cells, CalculatedOnDemandAndAfterChanges) {
  Book b;
  b.put("C1", "=B1*2");  // depends on a cell further right and down
  b.put("B1", "=A1+A2");
  b.put("A1", "1");
  b.put("A2", "2");
  EXPECT_EQ(b.value("C1"), "6");  // no recalculate() needed
  // The change has to reach C1 through B1: 1+10 = 11, doubled 22.
  b.put("A2", "10");
  EXPECT_EQ(b.value("C1"), "22");
  // A new formula in the middle of the chain must also outdate C1: 1-10 = -9, doubled -18.
  b.put("B1", "=A1-A2");
  EXPECT_EQ(b.value("C1"), "-18");
  b.put("B1", "4");  // a formula replaced by a constant
  EXPECT_EQ(b.value("C1"), "8");
  // B1 became a constant above, so it must have left the list of formula cells.
  EXPECT_EQ(b.ev.formulaCells().size(), 1u);
  // Formula texts are kept without the leading "=", which Put strips; a cell without a formula
  // gives an empty text.
  EXPECT_EQ(b.ev.formulaText(At(b.sheet, "C1")), u"B1*2");
  EXPECT_EQ(b.ev.formulaText(At(b.sheet, "B1")), u"");
}

TEST(Cells, FormulaCellsInSheetRowColumnOrder) {
  Book b;
  uint32_t second = b.book.addSheet(u"Two");
  // Entered first but expected last, so plain insertion order would fail the test.
  Put(b.book, second, "A1", "=1");
  b.put("B2", "=1");
  b.put("A2", "=1");
  b.put("C1", "=1");
  std::vector<CellAddress> expected = {At(b.sheet, "C1"), At(b.sheet, "A2"), At(b.sheet, "B2"),
                                       At(second, "A1")};
  EXPECT_EQ(b.ev.formulaCells(), expected);
}

TEST(Cells, NamesInA1Form) {
  struct Case {
    // Both are zero-based. Column letters have no zero digit: 25 is Z, 26 is AA, 701 is ZZ and 702
    // is AAA. The last row is the largest int32_t, so its printed number, one higher, no longer
    // fits that type.
    int32_t row, column;
    const char *name;
  } cases[] = {{0, 0, "A1"},
               {9, 25, "Z10"},
               {0, 26, "AA1"},
               {1048575, 16383, "XFD1048576"},
               {2147483646, 701, "ZZ2147483647"},
               {2147483647, 702, "AAA2147483648"}};
  for (const Case &c : cases) {
    EXPECT_EQ(CellName(c.row, c.column), c.name);
    std::string appended = "'S'!";
    // Appending must keep the text already in the string.
    AppendCellName(c.row, c.column, appended);
    EXPECT_EQ(appended, std::string("'S'!") + c.name);
    char formatted[kCellNameSize];
    // The string is built from the buffer and the call's return value, so it doesn't rely on a
    // terminating null.
    EXPECT_EQ(std::string(formatted, FormatCellName(c.row, c.column, formatted)), c.name);
  }
}

TEST(Cells, LongDependencyChainsDoNotRecurse) {
  // Deep enough that one nested call per cell would risk exhausting the stack.
  constexpr int kRows = 200000;
  Book b;
  b.put("A1", "1");
  // Row indexes are zero-based while the text counts from 1: for r = 2 the cell A2 gets A1+1. Cell
  // An therefore shows n.
  for (int r = 2; r <= kRows; ++r)
    b.book.setFormula(CellAddress{b.sheet, r - 1, 0}, FromUtf8(Cat("A", Num(r - 1), "+1")));
  // Asking for the last cell first walks the whole chain.
  EXPECT_EQ(b.value(Cat("A", Num(kRows))), Num(kRows));
  EXPECT_TRUE(b.ev.recalculate().empty());
  // Changing the far end must outdate every cell behind it: An becomes -5 + (n-1), which is n-6.
  b.put("A1", "-5");
  EXPECT_EQ(b.value(Cat("A", Num(kRows))), Num(kRows - 6));
}

TEST(Cycles, CellsOnTheCycleShowValueErrorAndAreNamed) {
  Book b;
  b.put("A1", "=B1+1");
  b.put("B1", "=C1+1");
  b.put("C1", "=A1+1");
  b.put("D1", "=A1*2");  // depends on the cycle, not on it
  b.put("E1", "=E1");
  b.put("F1", "=SUM(F2:F9)");
  // F5 lies inside F2:F9, so this cycle runs through a range rather than a direct reference.
  b.put("F5", "=F1");
  b.put("G1", "=1");
  std::vector<Diagnostic> d = b.ev.recalculate();
  for (const char *cell : {"A1", "B1", "C1", "D1", "E1", "F1", "F5"})
    EXPECT_EQ(b.value(cell), "#VALUE!") << cell;
  EXPECT_EQ(b.value("G1"), "1");
  std::string all;
  // Messages are joined so that the checks don't depend on their order or number. Each path ends
  // by repeating its first cell.
  for (const Diagnostic &x : d) all += Cat(x.message, "\n");
  EXPECT_NE(all.find("circular reference Sheet1!A1 -> Sheet1!B1 -> Sheet1!C1 -> Sheet1!A1"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("circular reference Sheet1!E1 -> Sheet1!E1"), std::string::npos) << all;
  EXPECT_NE(all.find("circular reference Sheet1!F1 -> Sheet1!F5 -> Sheet1!F1"), std::string::npos)
      << all;
  // Breaking the cycle brings values back.
  b.put("C1", "1");
  // C1 = 1 gives B1 = 2, A1 = 3 and D1 = 6.
  EXPECT_EQ(b.value("D1"), "6");
}

// Gives each test a function, Probe, that records its calls. Entry i of calls and entry i of
// callers belong to the same call.
struct Functions : ::testing::Test {
  Book b;
  std::vector<std::vector<Value>> calls;
  std::vector<std::optional<CellAddress>> callers;
  void SetUp() override {
    b.ev.define(u"Probe", [this](Evaluator &ev, std::span<const Value> args) {
      // The span is just a view, so the arguments are copied to be readable after the call
      // returns.
      calls.emplace_back(args.begin(), args.end());
      callers.push_back(ev.callingCell());
      // Returning the argument count lets the cell itself show how many arguments arrived.
      return Value::number(double(args.size()));
    });
    b.put("A1", "1");
    b.put("B1", "2");
  }
};

TEST_F(Functions, ArgumentsArriveEvaluatedWithReferencesKept) {
  // Seven arguments: the gap between two commas and the one after the last comma both count, and
  // the inner parentheses make (A1,B1) a single reference with two areas.
  b.put("C3", "=PROBE(A1,B1:B9,,1+1,\"t\",(A1,B1),)");
  EXPECT_TRUE(b.ev.recalculate().empty());
  EXPECT_EQ(b.value("C3"), "7");
  // Reading the value after recalculate() must not call the function again. The assertion also
  // guards the access to calls[0].
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<Value> &a = calls[0];
  EXPECT_EQ(a[0], Value::reference(Reference{b.sheet, {Area{0, 0, 0, 0}}}));
  // An Area lists first row, last row, first column, last column, all zero-based, so this is
  // B1:B9.
  EXPECT_EQ(a[1], Value::reference(Reference{b.sheet, {Area{0, 8, 1, 1}}}));
  EXPECT_EQ(a[2].kind(), Value::Kind::Missing);
  EXPECT_EQ(a[3], Value::number(2));
  EXPECT_EQ(a[4], Value::text(u"t"));
  EXPECT_EQ(a[5], Value::reference(Reference{b.sheet, {Area{0, 0, 0, 0}, Area{0, 0, 1, 1}}}));
  EXPECT_EQ(a[6].kind(), Value::Kind::Missing);
  EXPECT_EQ(callers[0], At(b.sheet, "C3"));
  // Outside a running cell formula there is no calling cell.
  EXPECT_EQ(b.ev.callingCell(), std::nullopt);
  EXPECT_EQ(b.ev.dereference(a[1]).kind(), Value::Kind::Array);
  // Two areas can't be turned into one value or array, so the result is #VALUE!.
  EXPECT_EQ(b.ev.dereference(a[5]), Value::error(ErrorCode::Value));
  EXPECT_EQ(b.ev.dereference(a[0]), Value::number(1));
}

TEST_F(Functions, NamesAreCaseInsensitiveAndUnknownOnesGiveName) {
  b.put("C1", "=NoSuchFunction(1)");
  b.put("C2", "=later(1,2)");
  EXPECT_EQ(b.value("C1"), "#NAME?");
  EXPECT_EQ(b.value("C2"), "#NAME?");
  EXPECT_FALSE(b.ev.isDefined(u"LATER"));
  // A definition made after the formula was read takes effect.
  b.ev.define(u"Later", [](Evaluator &, std::span<const Value> a) {
    return Value::number(a[0].asNumber() + a[1].asNumber());
  });
  EXPECT_TRUE(b.ev.isDefined(u"later"));
  EXPECT_TRUE(b.ev.isDefined(u"sum"));
  b.ev.recalculate();
  EXPECT_EQ(b.value("C2"), "3");
}

TEST_F(Functions, AFailingFunctionGivesValueErrorAndADiagnostic) {
  // The return type must be spelled out: a body that just throws would be deduced as void.
  b.ev.define(u"BOOM", [](Evaluator &, std::span<const Value>) -> Value {
    throw std::runtime_error("broken");
  });
  b.put("C1", "=BOOM()+1");
  std::vector<Diagnostic> d = b.ev.recalculate();
  EXPECT_EQ(b.value("C1"), "#VALUE!");
  ASSERT_EQ(d.size(), 1u);
  // The message joins the cell, the function's name and the exception's text.
  EXPECT_EQ(d[0].message, "Sheet1!C1: BOOM failed: broken");
}

TEST_F(Functions, EvaluateReportsProblemsToTake) {
  EXPECT_EQ(b.eval("1+"), "#NAME?");
  // The formula belongs to no cell and no recalculate() returns its problem, so it is fetched
  // here. Position 3 is one past the two characters of "1+". Taking empties the list, as the last
  // check shows.
  std::vector<Diagnostic> d = b.ev.takeDiagnostics();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NE(d[0].message.find("position 3"), std::string::npos);
  EXPECT_TRUE(b.ev.takeDiagnostics().empty());
}

}  // namespace
}  // namespace enginetest
