// The built-in functions: MATCH (exact rules, wildcards, lookup index kept
// current), INDEX (reference and array forms), TEXTJOIN, SUM, ROWS,
// COLUMNS, over sparse ranges.
#include "engine_test_support.h"

namespace enginetest {
namespace {

struct Match : ::testing::Test {
  Book b;
  void SetUp() override {
    const char *column[] = {"Apple", "12",  "TRUE", "banana", "a*c",   "a?c", "12",
                            "",      "abc", "#N/A", "q~z",    "FALSE", "0"};
    int row = 1;
    for (const char *v : column) {
      if (*v == '#')
        b.book.setValue(At(b.sheet, Cat("A", Num(row))), Value::error(ErrorCode::NA));
      else if (*v)
        b.put(Cat("A", Num(row)), v);
      ++row;
    }
    b.put("C1", "12");  // C1 holds the number 12, C2 the text "12"
    b.book.setValue(At(b.sheet, "C2"), Value::text(u"12"));
  }
};

TEST_F(Match, ExactRules) {
  const char *cases[][2] = {
      {"MATCH(\"APPLE\",A1:A13,0)", "1"},  // case-insensitive
      {"MATCH(12,A1:A13,0)", "2"},         // the first of two
      {"MATCH(C2,A1:A13,0)", "#N/A"},      // the text "12" matches no number
      {"MATCH(TRUE,A1:A13,0)", "3"},
      {"MATCH(1,A1:A13,0)", "#N/A"},  // 1 is not TRUE
      {"MATCH(\"true\",A1:A13,0)", "#N/A"},
      {"MATCH(FALSE,A1:A13,0)", "12"},
      {"MATCH(0,A1:A13,0)", "13"},  // 0 is not FALSE nor an empty cell
      {"MATCH(12,A3:A13,0)", "5"},  // positions count from the range's top
      {"MATCH(12,A8:A13,0)", "#N/A"},
      {"MATCH(\"apple\",A2:A13,0)", "#N/A"},
      {"MATCH(\"b*\",A1:A13,0)", "4"},
      {"MATCH(\"A?C\",A1:A13,0)", "5"},   // wildcards match texts like "a*c"
      {"MATCH(\"a~?c\",A1:A13,0)", "6"},  // ~ takes the next character literally
      {"MATCH(\"a~*c\",A1:A13,0)", "5"},
      {"MATCH(\"*c\",A6:A13,0)", "1"},
      {"MATCH(\"q~~z\",A1:A13,0)", "11"},
      {"MATCH(\"?\",A1:A13,0)", "#N/A"},
      {"MATCH(\"*\",A2:A13,0)", "3"},  // the first text, after 12 and TRUE
      {"MATCH(\"*\",A2:A3,0)", "#N/A"},
      {"MATCH(12,A1:A13,0)+MATCH(12,1:1,0)", "5"},  // a row range: C1 is third
      {"MATCH(\"b\",{\"a\",\"B\"},0)", "2"},
      {"MATCH(A10,A1:A13,0)", "#N/A"},  // an error lookup value passes through
      {"MATCH(A8,A1:A13,0)", "#N/A"},   // an empty cell matches nothing
      {"MATCH(1,A1:B2,0)", "#N/A"},     // not one row or column
      {"MATCH(12,A:A,0)", "2"},
  };
  for (auto &c : cases) EXPECT_EQ(b.eval(c[0]), c[1]) << c[0];
}

TEST_F(Match, ApproximateTypes) {
  b.put("E1", "10");
  b.put("E2", "20");
  b.put("E3", "30");
  b.put("F1", "30");
  b.put("F2", "20");
  b.put("F3", "10");
  const char *cases[][2] = {{"MATCH(25,E1:E3)", "2"},     {"MATCH(25,E1:E3,1)", "2"},
                            {"MATCH(5,E1:E3,1)", "#N/A"}, {"MATCH(30,E1:E3,1)", "3"},
                            {"MATCH(25,F1:F3,-1)", "1"},  {"MATCH(35,F1:F3,-1)", "#N/A"}};
  for (auto &c : cases) EXPECT_EQ(b.eval(c[0]), c[1]) << c[0];
}

// The lookup index of a column follows every change of its cells, whether
// constants or formula results.
TEST(MatchIndex, StaysCurrentAfterChanges) {
  Book b;
  for (int r = 1; r <= 100; ++r) b.put(Cat("A", Num(r)), Num(r * 10));
  b.put("B1", "=MATCH(500,A1:A100,0)");
  EXPECT_EQ(b.value("B1"), "50");
  b.put("A50", "1");
  EXPECT_EQ(b.value("B1"), "#N/A");
  b.put("A7", "500");
  EXPECT_EQ(b.value("B1"), "7");
  b.put("C1", "7");
  for (int r = 1; r <= 5; ++r) b.put(Cat("D", Num(r)), Cat("=C1*", Num(r)));
  b.put("E1", "=MATCH(21,D1:D5,0)");
  EXPECT_EQ(b.value("E1"), "3");
  b.put("C1", "3");  // D's formula results change with it
  EXPECT_EQ(b.value("E1"), "#N/A");
  b.put("E2", "=MATCH(12,D1:D5,0)");
  EXPECT_EQ(b.value("E2"), "4");
  b.book.setValue(At(b.sheet, "A7"), Value());  // clearing a cell
  EXPECT_EQ(b.value("B1"), "#N/A");
}

TEST(MatchIndex, ManyLookupsIntoALargeTable) {
  constexpr int kRows = 60000;
  Book b;
  for (int r = 1; r <= kRows; ++r)
    b.book.setValue(CellAddress{b.sheet, r - 1, 0}, Value::text(FromUtf8(Cat("key", Num(r)))));
  for (int r = 1; r <= 2000; ++r) {
    std::string key = Cat("\"KEY", Num((r * 7919) % kRows + 1), "\"");
    b.put(Cat("B", Num(r)), Cat("=MATCH(", key, ",A:A,0)"));
  }
  EXPECT_TRUE(b.ev.recalculate().empty());
  for (int r : {1, 2, 1000, 2000})
    EXPECT_EQ(b.value(Cat("B", Num(r))), Num((r * 7919) % kRows + 1));
}

TEST(Index, ReferenceForm) {
  Book b;
  for (int r = 1; r <= 3; ++r)
    for (char c = 'A'; c <= 'C'; ++c)
      b.put(Cat(std::string(1, c), Num(r)), Num((r - 1) * 3 + (c - 'A') + 1));
  b.put("E1", "=1/0");
  const char *cases[][2] = {
      {"INDEX(A1:C3,2,3)", "(ref C2:C2)"},
      {"INDEX(A1:C3,2,3)*1", "6"},
      {"INDEX(A1:C3,0,2)", "(ref B1:B3)"},
      {"INDEX(A1:C3,2,0)", "(ref A2:C2)"},
      {"INDEX(A1:C3,0,0)", "(ref A1:C3)"},
      {"SUM(INDEX(A1:C3,0,2))", "15"},
      {"INDEX(A1:C3,4,1)", "#REF!"},
      {"INDEX(A1:C3,1,4)", "#REF!"},
      {"INDEX(A1:C3,-1,1)", "#VALUE!"},
      {"INDEX(A1:C3,E1,1)", "#DIV/0!"},  // an error as row passes through
      {"INDEX(A1:C3,1,#N/A)", "#N/A"},
      {"INDEX(A1:C3,\"x\",1)", "#VALUE!"},
      {"INDEX(A1:C3,\"2\",1)", "(ref A2:A2)"},
      {"INDEX(A1:C3,2.9,1.2)", "(ref A2:A2)"},  // truncated
      {"INDEX(A1:C3,2)", "#REF!"},              // column omitted on two dimensions
      {"INDEX(A1:A3,2)", "(ref A2:A2)"},
      {"INDEX(A2:C2,3)", "(ref C2:C2)"},   // one row: the number picks the column
      {"INDEX(A1:C3,2,)", "(ref A2:C2)"},  // an empty column argument is 0
      {"INDEX((A1:A3,C1:C3),2,1,2)", "(ref C2:C2)"},
      {"INDEX((A1:A3,C1:C3),2,1,3)", "#REF!"},
      {"INDEX(A:A,1048576)", "(ref A1048576:A1048576)"},
  };
  for (auto &c : cases) EXPECT_EQ(b.eval(c[0]), c[1]) << c[0];
}

TEST(Index, ArrayForm) {
  Book b;
  const char *cases[][2] = {
      {"INDEX({1,2;3,4},2,1)", "3"},
      {"INDEX({1,2;3,4},0,2)", "(array 2x1)"},
      {"INDEX({1,2;3,4},3,1)", "#REF!"},
      {"INDEX({1,2,3},2)", "2"},
      {"INDEX({1;2;3},3)", "3"},
      // A whole row without a column: Excel saved INDEX({1,2,3;4,5,6},1) as
      // 1, 2, 3 (excel-workbooks/calc_tests/LOOKUP_AND_REFERENCE/INDEX.xlsx!E9).
      {"SUM(INDEX({1,2;3,4},2))", "7"},
      {"SUM(INDEX({1,2;3,4},2,0))", "7"},
      {"INDEX(5,1,1)", "5"},
  };
  for (auto &c : cases) EXPECT_EQ(b.eval(c[0]), c[1]) << c[0];
}

TEST(Sum, RangesAndDirectArguments) {
  Book b;
  b.put("A1", "1");
  b.put("A2", "2");
  b.put("A3", "text");
  b.put("A4", "TRUE");
  b.book.setValue(At(b.sheet, "A5"), Value::text(u"5"));
  b.put("B1", "=A1*10");
  b.put("C1", "=1/0");
  b.put("A1048576", "100");
  b.book.setValue(At(b.sheet, "E2"), Value::error(ErrorCode::NA));
  b.book.setValue(At(b.sheet, "F1"), Value::error(ErrorCode::Num));
  const char *cases[][2] = {
      {"SUM(A1:A5)", "3"},  // texts and logical values in ranges are ignored
      {"SUM(A:A)", "103"},
      {"SUM(A:B)", "113"},
      {"SUM(1,\"2\",TRUE)", "4"},  // direct arguments are coerced
      {"SUM(\"x\")", "#VALUE!"},
      {"SUM(A1:C1)", "#DIV/0!"},
      {"SUM({1,\"2\",TRUE,3})", "4"},
      {"SUM(1,)", "1"},
      {"SUM(1E308,1E308)", "#NUM!"},
      {"SUM((A1,B1))", "11"},
      {"SUM(Z:Z)", "0"},
      {"SUM(1:1048576)", "#DIV/0!"},
      {"SUM(A1:A4,A1048576)", "103"},
      {"SUM(E1:F2)", "#NUM!"},  // the first error row by row
  };
  for (auto &c : cases) EXPECT_EQ(b.eval(c[0]), c[1]) << c[0];
}

TEST(TextJoin, DelimitersEmptiesAndErrors) {
  Book b;
  b.put("A1", "a");
  b.put("A3", "=1/4");
  b.put("B1", "b");
  b.put("B2", "TRUE");
  b.put("D1", "=1/0");
  b.book.setValue(At(b.sheet, "C1"), Value::text(u""));
  const char *cases[][2] = {
      {"TEXTJOIN(\",\",TRUE,A1:B3)", "\"a,b,TRUE,0.25\""},  // row by row
      {"TEXTJOIN(\",\",FALSE,A1:B3)", "\"a,b,,TRUE,0.25,\""},
      {"TEXTJOIN(\"-\",TRUE,A1,\"x\",1/3,C1)", "\"a-x-0.333333333333333\""},
      {"TEXTJOIN(\"\",FALSE,A:A)", "\"a0.25\""},
      {"TEXTJOIN({\"1\",\"2\"},TRUE,\"a\",\"b\",\"c\",\"d\")", "\"a1b2c1d\""},
      {"TEXTJOIN(\",\",1,{1,2;3,4})", "\"1,2,3,4\""},
      {"TEXTJOIN(\",\",TRUE,A1,D1)", "#DIV/0!"},
      {"TEXTJOIN(D1,TRUE,A1)", "#DIV/0!"},
      {"TEXTJOIN(\",\",\"maybe\",A1)", "#VALUE!"},
      {"TEXTJOIN(\",\",TRUE)", "#NAME?"},        // too few arguments: refused when parsed
      {"TEXTJOIN(\",\",FALSE,A:A)", "#VALUE!"},  // past the 32767 characters a text holds
  };
  for (auto &c : cases) EXPECT_EQ(b.eval(c[0]), c[1]) << c[0];
}

TEST(Dimensions, RowsColumnsPi) {
  Book b;
  const char *cases[][2] = {
      {"ROWS(A1:C10)", "10"},
      {"COLUMNS(A1:C10)", "3"},
      {"ROWS(A:C)", "1048576"},
      {"COLUMNS(2:2)", "16384"},
      {"ROWS({1,2;3,4;5,6})", "3"},
      {"COLUMNS({1,2;3,4;5,6})", "2"},
      {"ROWS(5)", "1"},
      {"ROWS((A1,B2))", "#REF!"},
      {"ROWS(#N/A)", "#N/A"},
      {"PI()*4", "12.5663706143592"},
      {"PI(1)", "#NAME?"},  // too many arguments: refused when parsed
  };
  for (auto &c : cases) EXPECT_EQ(b.eval(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace enginetest
