// Reading sheets from CSV files (typing, quoting, every kind of malformed
// input, with nothing readable lost) and writing values back as CSV.
#include "engine_test_support.h"
#include "xllhost/engine/workbook_reader.h"

namespace enginetest {
namespace {

struct Loaded {
  Workbook book;
  Evaluator ev{book};
  std::vector<std::string> problems;
  bool ok = false;
  uint32_t sheet = 0;
  std::string value(std::string_view a1) { return Show(ev.cellValue(At(sheet, a1))); }
};

void Load(Loaded &l, TempDir &dir, const std::string &name, std::string_view bytes) {
  std::string path = dir.write(name, bytes);
  l.ok = CsvReader().read(path, l.book, l.problems);
  l.sheet = l.book.activeSheet();
  DefineBuiltins(l.ev);
}

bool AnyProblemHas(const std::vector<std::string> &problems, const std::string &part) {
  for (const std::string &p : problems)
    if (p.find(part) != std::string::npos) return true;
  return false;
}

std::string AllOf(const std::vector<std::string> &problems) {
  std::string out;
  for (const std::string &p : problems) out += Cat(p, "\n");
  return out;
}

TEST(CsvRead, TypesFieldsAsExcelDoes) {
  TempDir dir;
  Loaded l;
  Load(l, dir, "Data.csv",
       "12,-2.5,1.5E3, 7 ,true,FALSE,#N/A,#value!,#REF!,#DIV/0!,#NUM!,#NAME?,#NULL!\n"
       "abc,\"12\",=A1*2,\"=B1+1\",,TRUE1,#nope,=,,,,,\n");
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(l.problems.empty()) << AllOf(l.problems);
  EXPECT_EQ(l.book.sheetName(l.sheet), u"Data");
  const char *expected[][2] = {
      {"A1", "12"},     {"B1", "-2.5"},    {"C1", "1500"},      {"D1", "7"},
      {"E1", "TRUE"},   {"F1", "FALSE"},   {"G1", "#N/A"},      {"H1", "#VALUE!"},
      {"I1", "#REF!"},  {"J1", "#DIV/0!"}, {"K1", "#NUM!"},     {"L1", "#NAME?"},
      {"M1", "#NULL!"}, {"A2", "\"abc\""}, {"B2", "12"},        {"C2", "24"},
      {"D2", "-1.5"},   {"E2", "(empty)"}, {"F2", "\"TRUE1\""}, {"G2", "\"#nope\""},
      {"H2", "\"=\""},
  };
  for (auto &e : expected) EXPECT_EQ(l.value(e[0]), e[1]) << e[0];
  EXPECT_EQ(l.ev.formulaText(At(l.sheet, "C2")), u"A1*2");
}

TEST(CsvRead, QuotingLineEndsAndBom) {
  TempDir dir;
  Loaded l;
  Load(l, dir, "q.CSV",
       "\xEF\xBB\xBF\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\"\r\n"
       "x\ry\r\n\r\n\"\",last\n");
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.problems.size(), 1u) << AllOf(l.problems);
  EXPECT_NE(l.problems[0].find("q.CSV:3:1: 1 fields where line 1 has 3"), std::string::npos);
  EXPECT_EQ(l.book.sheetName(l.sheet), u"q");
  EXPECT_EQ(l.value("A1"), "\"a,b\"");
  EXPECT_EQ(l.value("B1"), "\"say \"hi\"\"");
  EXPECT_EQ(l.value("C1"), "\"two\nlines\"");
  EXPECT_EQ(l.value("A2"), "\"x\"");  // a lone CR ends a line
  EXPECT_EQ(l.value("A3"), "\"y\"");
  EXPECT_EQ(l.value("A4"), "(empty)");  // the blank line is an empty row
  EXPECT_EQ(l.value("A5"), "(empty)");
  EXPECT_EQ(l.value("B5"), "\"last\"");
}

TEST(CsvRead, SheetsInOrderWithStableIds) {
  TempDir dir;
  Workbook book;
  std::vector<std::string> problems;
  CsvReader reader;
  ASSERT_TRUE(reader.read(dir.write("First.csv", "1\n"), book, problems));
  ASSERT_TRUE(reader.read(dir.write("My sheet.csv", "=First!A1+1\n"), book, problems));
  ASSERT_EQ(book.sheets().size(), 2u);
  EXPECT_NE(book.sheets()[0], 0u);
  EXPECT_NE(book.sheets()[0], book.sheets()[1]);
  EXPECT_EQ(book.activeSheet(), book.sheets()[0]);
  EXPECT_EQ(book.findSheet(u"my SHEET"), book.sheets()[1]);
  // The same name again is refused and leaves the book as it was.
  EXPECT_FALSE(reader.read(dir.write("first.csv", "9\n"), book, problems));
  EXPECT_TRUE(AnyProblemHas(problems, "already open"));
  EXPECT_EQ(book.sheets().size(), 2u);
  Evaluator ev(book);
  EXPECT_EQ(Show(ev.cellValue(CellAddress{book.sheets()[1], 0, 0})), "2");
}

TEST(CsvRead, UnusableFilesAreRefused) {
  TempDir dir;
  Workbook book;
  std::vector<std::string> problems;
  EXPECT_FALSE(CsvReader().read((dir.dir / "absent.csv").string(), book, problems));
  EXPECT_TRUE(AnyProblemHas(problems, "absent.csv: cannot read")) << AllOf(problems);
  problems.clear();
  EXPECT_FALSE(CsvReader().read(dir.write("wide.csv", std::string("\xFF\xFE"
                                                                  "a\0\n\0",
                                                                  6)),
                                book, problems));
  EXPECT_TRUE(AnyProblemHas(problems, "wide.csv:1:1: a UTF-16 file")) << AllOf(problems);
  EXPECT_TRUE(book.sheets().empty());
}

// Each malformed input yields a problem naming file, line and column, and
// every readable cell is kept.
TEST(CsvRead, MalformedInputIsReportedAndKept) {
  struct Case {
    const char *what;
    std::string bytes;
    const char *problem;
    std::vector<std::pair<const char *, std::string>> cells;
  } cases[] = {
      {"unclosed quote",
       "a,\"b\nc,d\n",
       "bad.csv:1:3: quoted field is not closed",
       {{"A1", "\"a\""}, {"B1", "\"\"b\""}, {"A2", "\"c\""}, {"B2", "\"d\""}}},
      {"ragged rows",
       "1,2,3\n4\n5,6\n",
       "bad.csv:2:1: 1 fields where line 1 has 3",
       {{"C1", "3"}, {"A2", "4"}, {"B3", "6"}}},
      {"NUL byte",
       std::string("a\0b,c\n", 6),
       "bad.csv:1:1: NUL byte",
       {{"A1",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"B1", "\"c\""}}},
      {"invalid UTF-8",
       "ok,x\xFFy\n2\n",
       "bad.csv:1:5: invalid UTF-8",
       {{"A1", "\"ok\""}, {"B1", "\"x\xEF\xBF\xBDy\""}, {"A2", "2"}}},
      {"text after quote",
       "\"ab\"cd,e\n",
       "bad.csv:1:5: text after the closing quote",
       {{"A1", "\"abcd\""}, {"B1", "\"e\""}}},
      {"quote in a multi-line field then text",
       "x\n\"p\nq\"r,s\n",
       "bad.csv:3:3: text after the closing quote",
       {{"A2", "\"p\nqr\""}, {"B2", "\"s\""}}},
      {"too many fields",
       Cat(std::string(16390, ','), "z\n1\n"),
       "bad.csv:1:1: 16391 fields",
       {{"A2", "1"}}},
      {"long text",
       Cat("x,", std::string(40000, 'w'), ",y\n"),
       "bad.csv:1:3: text of 40000 characters cut to the 32767",
       {{"A1", "\"x\""}, {"C1", "\"y\""}}},
  };
  for (const Case &c : cases) {
    TempDir dir;
    Loaded l;
    Load(l, dir, "bad.csv", c.bytes);
    EXPECT_TRUE(l.ok) << c.what;
    EXPECT_TRUE(AnyProblemHas(l.problems, c.problem)) << c.what << "\n" << AllOf(l.problems);
    for (auto &[cell, value] : c.cells) EXPECT_EQ(l.value(cell), value) << c.what << " " << cell;
  }
}

TEST(CsvRead, HundredMegabyteLine) {
  TempDir dir;
  std::string bytes = Cat("head,", std::string(100u << 20, 'x'), ",tail\nnext\n");
  Loaded l;
  Load(l, dir, "huge.csv", bytes);
  bytes.clear();
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(AnyProblemHas(l.problems, "huge.csv:1:6: text of")) << AllOf(l.problems);
  Value cut = l.ev.cellValue(At(l.sheet, "B1"));
  ASSERT_EQ(cut.kind(), Value::Kind::Text);
  EXPECT_EQ(cut.asText().size(), 32767u);
  EXPECT_EQ(l.value("C1"), "\"tail\"");
  EXPECT_EQ(l.value("A2"), "\"next\"");
}

TEST(CsvRead, WholeColumnsOfALargeSheetStaySparse) {
  TempDir dir;
  std::string bytes;
  for (int i = 1; i <= 1000; ++i) bytes += Cat(Num(i), ",,,\n");
  bytes += ",=SUM(A:A),=ROWS(A:A),=SUM(XFD:XFD)\n";
  Loaded l;
  Load(l, dir, "s.csv", bytes);
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(l.problems.empty()) << AllOf(l.problems);
  EXPECT_EQ(l.value("B1001"), "500500");
  EXPECT_EQ(l.value("C1001"), "1048576");
  EXPECT_EQ(l.value("D1001"), "0");
}

// The reader makes room for the rest of a file from its first part: a file
// whose later rows are wider and of other types than its first ones keeps
// every cell.
TEST(CsvRead, RowsUnlikeTheFileStartAreAllKept) {
  TempDir dir;
  std::string bytes;
  for (int i = 1; i <= 20000; ++i) bytes += Cat(Num(i), "\n");
  for (int i = 20001; i <= 20100; ++i) bytes += Cat(Num(i), ",text", Num(i), ",-", Num(i), "\n");
  bytes += ",=SUM(A:A),=SUM(C1:C20100),=COUNTA(B:B)\n";
  ASSERT_GT(bytes.size(), 100000u);
  Loaded l;
  Load(l, dir, "grow.csv", bytes);
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(AnyProblemHas(l.problems, "grow.csv:20001:1: 3 fields where line 1 has 1"))
      << AllOf(l.problems);
  EXPECT_EQ(l.value("A20000"), "20000");
  EXPECT_EQ(l.value("B20100"), "\"text20100\"");
  EXPECT_EQ(l.value("B20101"), "202015050");  // 1 + ... + 20100
  EXPECT_EQ(l.value("C20101"), "-2005050");   // -(20001 + ... + 20100)
  EXPECT_EQ(l.value("D20101"), "101");        // 100 texts and the formula row's
}

TEST(CsvWrite, ValuesInTextFormQuotedAsNeeded) {
  TempDir dir;
  Book b;
  b.put("A1", "=1/3");
  b.put("B1", "a,b");
  b.put("C1", "say \"hi\"");
  b.put("A2", "=1E15+0");
  b.put("B2", "=1/0");
  b.put("C2", "TRUE");
  b.put("C3", "two\nlines");
  b.put("A4", "=0.1+0.2");
  std::string path = (dir.dir / "out.csv").string(), error;
  ASSERT_TRUE(WriteSheetCsv(b.ev, b.sheet, path, error)) << error;
  EXPECT_EQ(TempDir::read(path),
            "0.333333333333333,\"a,b\",\"say \"\"hi\"\"\"\n"
            "1E+15,#DIV/0!,TRUE\n"
            ",,\"two\nlines\"\n"
            "0.3,,\n");
  // What was written reads back as the same values.
  Loaded l;
  Load(l, dir, "back.csv", TempDir::read(path));
  for (const char *cell : {"A1", "B1", "C1", "A2", "B2", "C2", "C3", "A4"})
    EXPECT_EQ(l.value(cell), b.value(cell)) << cell;
}

TEST(CsvWrite, ReportsUnwritablePaths) {
  TempDir dir;
  Book b;
  b.put("A1", "1");
  std::string error;
  EXPECT_FALSE(WriteSheetCsv(b.ev, b.sheet, (dir.dir / "no" / "such" / "x.csv").string(), error));
  EXPECT_NE(error.find("cannot write"), std::string::npos);
  EXPECT_FALSE(WriteSheetCsv(b.ev, 999, (dir.dir / "y.csv").string(), error));
}

}  // namespace
}  // namespace enginetest
