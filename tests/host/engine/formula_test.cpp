// Formula syntax: every form the parser accepts, and the errors it reports
// with their positions, including the length and nesting limits.
#include "engine_test_support.h"

namespace enginetest {
namespace {

// Parses formulas on a small book and checks either the value they give or the diagnostic that
// refuses them. The fixture gives each sheet different numbers, so a result tells which sheet was
// read: Sheet1 has 1 to 5, Sheet2 10 and 20, "My sheet" 100 and 200, "It's" 7. The last two names
// need quotes in a formula. Accepted forms go through eval(), while rejected ones are put in cells
// and recalculated so that the diagnostics carry a cell. A closing test covers references used
// just for their address.
struct Syntax : ::testing::Test {
  Book b;
  void SetUp() override {
    b.put("A1", "1");
    b.put("B1", "2");
    b.put("A2", "3");
    b.put("B2", "4");
    b.put("C3", "5");
    uint32_t other = b.book.addSheet(u"Sheet2");
    Put(b.book, other, "A1", "10");
    Put(b.book, other, "B2", "20");
    uint32_t spaced = b.book.addSheet(u"My sheet");
    Put(b.book, spaced, "A1", "100");
    Put(b.book, spaced, "B2", "200");
    uint32_t quoted = b.book.addSheet(u"It's");
    Put(b.book, quoted, "A1", "7");
  }
};

TEST_F(Syntax, EveryFormEvaluates) {
  // A bare reference comes back as a reference, printed without its sheet; multiplying by 1, as in
  // 'It''s'!A1*1, forces the value. Corners are put in order, so B2:A1 prints as A1:B2.
  // SUM((A1:B1,A2:B2,C3)) gets one argument with three areas: 1+2+3+4+5 = 15.
  const char *cases[][2] = {
      {"1.5", "1.5"},
      {".5e1", "5"},
      {"\"a\"\"b\"", "\"a\"b\""},
      {"\"\"", "\"\""},
      {"TRUE", "TRUE"},
      {"false", "FALSE"},
      {"#N/A", "#N/A"},
      {"#div/0!", "#DIV/0!"},
      {"{1,2;3,\"a\"}", "(array 2x2)"},
      {"INDEX({1,2;3,\"a\"},2,2)", "\"a\""},
      {"INDEX({1,-2.5,TRUE,#N/A},1,2)", "-2.5"},
      {"A1", "(ref A1:A1)"},
      {"$B$2", "(ref B2:B2)"},
      {"a$1", "(ref A1:A1)"},
      {"B2:A1", "(ref A1:B2)"},
      {"A:C", "(ref A1:C1048576)"},
      {"$2:3", "(ref A2:XFD3)"},
      {"XFD1048576", "(ref XFD1048576:XFD1048576)"},
      {"SUM(Sheet2!A1:B2)", "30"},
      {"Sheet2!B2+1", "21"},
      {"SUM('My sheet'!A1:B2)", "300"},
      {"'It''s'!A1", "(ref A1:A1)"},
      {"'It''s'!A1*1", "7"},
      {"SUM((A1:B1,A2:B2,C3))", "15"},
      {"SUM( A1 , B1 )", "3"},
      {"sum(a1:b2)", "10"},
      {"-A1", "-1"},
      {"+A1", "1"},
      {"--A1", "1"},
      {"50%", "0.5"},
      {"PI()", "3.14159265358979"},
      {"  1 + 2  ", "3"},
  };
  for (auto &c : cases) EXPECT_EQ(b.eval(c[0]), c[1]) << c[0];
  // Error values written in a formula, such as #N/A, are values and not problems, so nothing may
  // be reported.
  EXPECT_TRUE(b.ev.takeDiagnostics().empty());
}

// Excel's precedence: : , then unary minus, %, ^, * /, + -, &, comparisons;
// all binary operators group to the left.
TEST_F(Syntax, Precedence) {
  // Cases where another grouping would show: -2^2 is (-2)^2 = 4, 2^3^2 is (2^3)^2 = 64 and not
  // 512, 5%^2 is 0.05^2 = 0.0025, and 1+2&3 adds before joining, giving "33".
  const char *cases[][2] = {
      {"1+2*3", "7"},         {"(1+2)*3", "9"},  {"-2^2", "4"},     {"2^3^2", "64"},
      {"2*3^2", "18"},        {"10-4-3", "3"},   {"12/3/2", "2"},   {"1+2&3", "\"33\""},
      {"1&2=\"12\"", "TRUE"}, {"1+1=2", "TRUE"}, {"2<1+2", "TRUE"}, {"-50%", "-0.5"},
      {"2^-1", "0.5"},        {"1-(-1)", "2"},   {"3*-A1", "-3"},   {"5%^2", "0.0025"},
  };
  for (auto &c : cases) EXPECT_EQ(b.eval(c[0]), c[1]) << c[0];
}

TEST_F(Syntax, ErrorsNameTheirPosition) {
  struct Case {
    const char *formula;
    // Part of the expected text. Positions count from 1 without the leading "=", and an unexpected
    // end is one past the last character: "(1+2" has four characters, so 5.
    const char *message;
  } cases[] = {
      {"1+", "unexpected end of formula at position 3"},
      {"1+)", "unexpected ')' at position 3"},
      {"(1+2", "missing ')' for '(' (opened at position 1) at position 5"},
      {"SUM(1,2", "missing ')' for the call of SUM (opened at position 1) at position 8"},
      {"\"abc", "text not closed (opened with '\"') at position 1"},
      {"{1,2;3}", "array rows of different lengths at position 7"},
      {"{1,A1}", "array items must be numbers, texts, logical or error values at position 4"},
      {"A1048577", "reference past the sheet's last row or column at position 1"},
      {"1+XFE1", "reference past the sheet's last row or column at position 3"},
      {"A1:B1048577", "past the sheet's last row or column at position 1"},
      {"#WHAT", "unknown error value at position 1"},
      {"1 2", "unexpected '2' at position 3"},
      {"'Sheet2'A1", "expected '!' after the sheet name at position 9"},
      {"Sheet2!", "expected a reference after the sheet name at position 8"},
      {"", "empty formula"},
  };
  for (const Case &c : cases) {
    // Each pass overwrites the same cell. The empty case puts a lone "=", which Put still stores
    // as a formula.
    b.put("D1", Cat("=", c.formula));
    std::vector<Diagnostic> d = b.ev.recalculate();
    // Must stop the test on failure, because d[0] is read below.
    ASSERT_FALSE(d.empty()) << c.formula;
    bool found = false;
    // The wanted message may be in any of the diagnostics, but the first one must belong to D1.
    for (const Diagnostic &x : d) found = found || x.message.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << c.formula << " -> " << d[0].message;
    EXPECT_EQ(d[0].cell, At(b.sheet, "D1"));
    EXPECT_EQ(b.value("D1"), "#NAME?") << c.formula;
  }
}

TEST_F(Syntax, UnknownSheetsAndNamesAreErrorValuesWithDiagnostics) {
  b.put("D1", "=Nowhere!A1+1");
  b.put("D2", "=SUM('No such'!A1:B2)");
  b.put("D3", "=undefinedname*2");
  std::vector<Diagnostic> d = b.ev.recalculate();
  // A missing sheet gives #REF!, a missing name #NAME?, and neither stops the other cells from
  // being calculated.
  EXPECT_EQ(b.value("D1"), "#REF!");
  EXPECT_EQ(b.value("D2"), "#REF!");
  EXPECT_EQ(b.value("D3"), "#NAME?");
  ASSERT_EQ(d.size(), 3u);
  EXPECT_NE(d[0].message.find("no sheet named 'Nowhere'"), std::string::npos) << d[0].message;
  EXPECT_NE(d[1].message.find("no sheet named 'No such'"), std::string::npos) << d[1].message;
  EXPECT_NE(d[2].message.find("unknown name 'undefinedname' at position 1"), std::string::npos);
  // A sheet added later is found.
  Put(b.book, b.book.addSheet(u"nowhere"), "A1", "41");
  // The sheet was added as "nowhere", so the lookup ignores case. D1 is neither entered again nor
  // recalculated explicitly, yet gives 41+1 = 42.
  EXPECT_EQ(b.value("D1"), "42");
}

TEST_F(Syntax, LengthAndNestingLimits) {
  std::string at64, at65, deep;
  // 64 levels are the most allowed, so at64 must pass and at65 must fail at its 65th parenthesis,
  // position 65.
  for (int i = 0; i < 64; ++i) at64 += "(";
  at64 += Cat("1", std::string(64, ')'));
  for (int i = 0; i < 65; ++i) at65 += "(";
  at65 += Cat("1", std::string(65, ')'));
  std::string calls65;
  // Calls count as levels too. Each "SUM(" takes four characters, so the 65th call starts at
  // 64*4+1 = 257.
  for (int i = 0; i < 65; ++i) calls65 += "SUM(";
  calls65 += Cat("1", std::string(65, ')'));
  // 10000*4 + 1 + 10000 = 50001 characters, past both limits; the length is what gets reported.
  for (int i = 0; i < 10000; ++i) deep += "SUM(";
  deep += Cat("1", std::string(10000, ')'));
  std::string longest = "1";
  // 1 + 4095*2 = 8191 characters, just within the 8192 allowed. The sum is 4096, and its 4095
  // chained additions must not count as nesting.
  for (int i = 0; i < 4095; ++i) longest += "+1";  // 8191 characters
  std::string tooLong = std::string(100000, '1');

  b.put("E1", Cat("=", at64));
  b.put("E2", Cat("=", at65));
  b.put("E3", Cat("=", deep));
  b.put("E4", Cat("=", longest));
  b.put("E5", Cat("=", tooLong));
  b.put("E6", Cat("=", calls65));
  std::vector<Diagnostic> d = b.ev.recalculate();
  EXPECT_EQ(b.value("E1"), "1");
  EXPECT_EQ(b.value("E2"), "#NAME?");
  EXPECT_EQ(b.value("E3"), "#NAME?");
  EXPECT_EQ(b.value("E4"), "4096");
  EXPECT_EQ(b.value("E5"), "#NAME?");
  EXPECT_EQ(b.value("E6"), "#NAME?");
  // Deeper than fits in the length limit: refused for its length.
  const char *messages[] = {
      "E2: formula nested deeper than 64 levels at position 65",
      "E3: formula too long (50001 characters, at most 8192) at position 8193",
      "E5: formula too long (100000 characters, at most 8192) at position 8193",
      "E6: formula nested deeper than 64 levels at position 257",
  };
  // E1 and E4 are valid, which leaves four diagnostics, matched below in cell order.
  ASSERT_EQ(d.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NE(d[i].message.find(messages[i]), std::string::npos) << d[i].message;
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

// A reference that a function reads only for its address is no
// prerequisite: Excel saved =FORMULATEXT(A13) in A13 as "=FORMULATEXT(A13)"
// (excel-workbooks/calc_tests/INFORMATION/FORMULATEXT.xlsx), and ROW(A1)
// in A1 is no circular reference. OFFSET's other arguments are read.
TEST(AddressOnly, ReferencesReadForTheirAddressAreNoCycles) {
  Book b;
  // ROW(A1) is 1 and COLUMNS(A1:B1) is 2, together 3. Neither needs the value of A1, the cell
  // being calculated.
  b.put("A1", "=ROW(A1)+COLUMNS(A1:B1)");
  b.put("B1", "=FORMULATEXT(B1)");
  // The first argument is used for its address, but C2 is the column offset and has to be read.
  // That closes the loop C1 -> C2 -> C1.
  b.put("C1", "=OFFSET(C1,0,C2)");
  b.put("C2", "=C1");
  std::vector<Diagnostic> d = b.ev.recalculate();
  EXPECT_EQ(b.value("A1"), "3");
  EXPECT_EQ(b.value("B1"), "\"=FORMULATEXT(B1)\"");
  EXPECT_EQ(b.value("C1"), "#VALUE!");  // C1 reads C2, which reads C1
  // The two cells share one cycle, which is reported once; A1 and B1 add nothing.
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NE(d[0].message.find("circular reference"), std::string::npos) << d[0].message;
}

}  // namespace
}  // namespace enginetest
