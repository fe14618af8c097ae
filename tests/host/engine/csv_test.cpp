// Reading sheets from CSV files (typing, quoting, every kind of malformed
// input, with nothing readable lost) and writing values back as CSV.
#include <algorithm>

#include "engine_test_support.h"
#include "xllhost/engine/file_bytes.h"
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

// Reads `bytes` as the file `name` on `threads` threads (0: the machine's cores).
void Load(Loaded &l, TempDir &dir, const std::string &name, std::string_view bytes,
          unsigned threads = 0) {
  std::string path = dir.write(name, bytes);
  CsvReader reader;
  reader.setThreads(threads);
  l.ok = reader.read(path, l.book, l.problems);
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

// A text field read as it stands in the file (the common case, taken
// straight from the file's bytes) is the text of the same field quoted,
// at the edges of that fast reading too: bytes past ASCII, NUL, a field
// at the length limit and one past it, a field that ends the file.
TEST(CsvRead, PlainTextsAreTheirQuotedForms) {
  const std::string atLimit(32767, 'w'), pastLimit(32768, 'w');
  struct Case {
    std::string field;
    std::string shown;
    const char *problem;  // of each of the three fields; none when null
  } cases[] = {
      {"item12", "\"item12\"", nullptr},
      {"Name 4567", "\"Name 4567\"", nullptr},
      {"x\ty", "\"x\ty\"", nullptr},
      {"a\"b", "\"a\"b\"", nullptr},
      {"tRUEish", "\"tRUEish\"", nullptr},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", nullptr},
      {std::string("a\0b", 3),
       "\"a\xEF\xBF\xBD"
       "b\"",
       "NUL byte replaced"},
      {atLimit, Cat("\"", atLimit, "\""), nullptr},
      {pastLimit, Cat("\"", atLimit, "\""), "text of 32768 characters cut"},
  };
  for (const Case &c : cases) {
    std::string quoted = "\"";
    for (char ch : c.field) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    quoted += '"';
    TempDir dir;
    Loaded l;
    // The last field ends the file, without a line end.
    Load(l, dir, "t.csv", Cat(c.field, ",", quoted, "\n", c.field, ",", c.field), 1);
    ASSERT_TRUE(l.ok);
    std::string what = c.field.substr(0, 12);
    for (const char *cell : {"A1", "B1", "A2", "B2"})
      EXPECT_EQ(l.value(cell), c.shown) << what << cell;
    if (!c.problem) {
      EXPECT_TRUE(l.problems.empty()) << what << "\n" << AllOf(l.problems);
      continue;
    }
    EXPECT_EQ(l.problems.size(), 4u) << what << "\n" << AllOf(l.problems);
    std::string second = Num(int64_t(c.field.size()) + 2);  // the column of B1 and of B2
    for (const std::string &place :
         {Cat("t.csv:1:1: ", c.problem), Cat("t.csv:1:", second, ": ", c.problem),
          Cat("t.csv:2:1: ", c.problem), Cat("t.csv:2:", second, ": ", c.problem)})
      EXPECT_TRUE(AnyProblemHas(l.problems, place)) << what << place << "\n" << AllOf(l.problems);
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

// A large file without quotes is read in parts on several threads: the
// cells, and the problems with their places, are those of a reading on one.
TEST(CsvRead, LargeFilesReadInPartsAsOnOneThread) {
  constexpr int kLines = 150000;
  std::string bytes;
  int64_t trues = 0;
  for (int i = 1; i <= kLines; ++i) {
    bytes += Cat(Num(i), ",t", Num(i % 977), ",", i % 3 == 0 ? "TRUE" : "#N/A", ",-", Num(i), ".5");
    trues += i % 3 == 0;
    if (i % 5000 == 0) bytes += Cat(",=A", Num(i), "*2");  // a fifth field on some lines
    if (i % 2500 == 0) bytes += ",x\xFFy";                 // invalid UTF-8, 60 times
    if (i % 30011 == 0) bytes += std::string(",a\0b", 5);  // a NUL byte
    if (i == 120000) bytes += ",{=SUM(A1:A3)}";
    bytes += i % 4 == 0 ? "\r\n" : i % 4 == 2 ? "\r" : "\n";  // a lone CR ends a line too
  }
  bytes += ",,,,=SUM(A:A),=SUMPRODUCT(ISLOGICAL(C1:C150000)*1),=SUM(D1:D150000)\n";
  TempDir dir;
  Loaded one, parts;
  Load(one, dir, "big.csv", bytes, 1);
  Load(parts, dir, "big.csv", bytes, 4);
  ASSERT_TRUE(one.ok && parts.ok);
  EXPECT_EQ(parts.problems, one.problems);
  // Ten of the 60 invalid texts, the four NUL bytes, the first line of
  // five fields, then the count of the invalid texts not shown.
  ASSERT_EQ(one.problems.size(), 16u) << AllOf(one.problems);
  std::string path = (dir.dir / "big.csv").string();
  size_t badByte = Cat("2500,t", Num(2500 % 977), ",#N/A,-2500.5,x").size() + 1;
  EXPECT_EQ(one.problems[0],
            Cat(path, ":2500:", Num(badByte), ": invalid UTF-8 replaced by U+FFFD"));
  EXPECT_EQ(one.problems[1],
            Cat(path, ":2500:1: 5 fields where line 1 has 4; rows kept as they are"));
  size_t nulField = Cat("120044,t", Num(120044 % 977), ",#N/A,-120044.5,").size() + 1;
  EXPECT_TRUE(AnyProblemHas(one.problems, Cat("big.csv:120044:", Num(nulField), ": NUL byte")));
  EXPECT_EQ(one.problems[15], Cat(path, ": 50 more places with invalid UTF-8"));
  for (Loaded *l : {&one, &parts}) {
    EXPECT_EQ(l->value("A150000"), "150000");
    EXPECT_EQ(l->value("B149999"), Cat("\"t", Num(149999 % 977), "\""));
    EXPECT_EQ(l->value("C3"), "TRUE");
    EXPECT_EQ(l->value("C4"), "#N/A");
    EXPECT_EQ(l->value("E100000"), "200000");
    EXPECT_EQ(l->value("E120000"), "240000");
    EXPECT_EQ(l->value("G120000"), "6");  // the array formula {=SUM(A1:A3)}
    EXPECT_EQ(l->value("E150001"), Num(int64_t(kLines) * (kLines + 1) / 2));
    EXPECT_EQ(l->value("F150001"), Num(trues));
    EXPECT_EQ(l->value("G150001"), Num(-int64_t(kLines) * (kLines + 1) / 2 - kLines / 2));
  }
  std::string written[2], error;
  for (int k = 0; k < 2; ++k) {
    Loaded &l = k == 0 ? one : parts;
    std::string path = (dir.dir / Cat("out", Num(k), ".csv")).string();
    ASSERT_TRUE(WriteSheetCsv(l.ev, l.sheet, path, error)) << error;
    written[k] = TempDir::read(path);
  }
  EXPECT_EQ(written[1], written[0]);
}

// Rows past the last row of a sheet are dropped, and said so once, when
// the file is read in parts as when it is read on one thread.
TEST(CsvRead, RowsPastTheLastRowDroppedOnceInParts) {
  std::string bytes;
  for (int i = 1; i <= kMaxRows + 30; ++i) bytes += i <= kMaxRows ? "77\n" : "88\n";
  TempDir dir;
  for (unsigned threads : {1u, 4u}) {
    Loaded l;
    Load(l, dir, "rows.csv", bytes, threads);
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(l.problems.size(), 1u) << threads << "\n" << AllOf(l.problems);
    EXPECT_EQ(l.problems[0],
              Cat((dir.dir / "rows.csv").string(), ":1048577:1: rows past row 1048576 dropped"));
    EXPECT_EQ(l.value("A1048576"), "77") << threads;
    EXPECT_EQ(Show(l.ev.evaluate(u"SUM(A:A)", At(l.sheet, "B1"))), Num(77 * int64_t(kMaxRows)));
  }
}

// A cell whose text is replaced again and again leaves every other text as
// it was, however often the texts left behind are cleared away.
TEST(CsvRead, TextsReplacedManyTimesLeaveTheOthers) {
  std::string bytes;
  for (int i = 1; i <= 2000; ++i) bytes += Cat("t", Num(i), ",u", Num(i), "\n");
  TempDir dir;
  Loaded l;
  Load(l, dir, "w.csv", bytes);
  ASSERT_TRUE(l.ok);
  std::u16string last;
  for (int k = 0; k < 3000; ++k) {
    last = std::u16string(1000, char16_t(u'a' + k % 26));
    l.book.setValue(At(l.sheet, "A1"), Value::text(last));
    if (k % 2 == 0) l.book.setValue(At(l.sheet, Cat("B", Num(1 + k / 2))), Value::number(k));
  }
  Value a1 = l.ev.cellValue(At(l.sheet, "A1"));
  ASSERT_EQ(a1.kind(), Value::Kind::Text);
  EXPECT_TRUE(a1.asText() == last);
  for (int i = 2; i <= 2000; ++i)
    EXPECT_EQ(l.value(Cat("A", Num(i))), Cat("\"t", Num(i), "\"")) << i;
  EXPECT_EQ(l.value("B1500"), "2998");
  EXPECT_EQ(l.value("B1501"), "\"u1501\"");
}

// A file read into a book whose texts were overwritten takes the slots
// they left: every text of both sheets stays its own.
TEST(CsvRead, ASecondFileReusesFreedTextSlots) {
  std::string first, second;
  for (int i = 1; i <= 100; ++i) first += Cat("a", Num(i), ",", Num(i), "\n");
  for (int i = 1; i <= 80; ++i) second += Cat("b", Num(i), ",", Num(i), ",c", Num(i), "\n");
  TempDir dir;
  Loaded l;
  Load(l, dir, "first.csv", first);
  ASSERT_TRUE(l.ok);
  for (int i = 1; i <= 50; ++i) l.book.setValue(At(l.sheet, Cat("A", Num(i))), Value::number(-i));
  CsvReader reader;
  std::vector<std::string> problems;
  ASSERT_TRUE(reader.read(dir.write("second.csv", second), l.book, problems));
  EXPECT_TRUE(problems.empty()) << AllOf(problems);
  std::optional<uint32_t> other = l.book.findSheet(u"second");
  ASSERT_TRUE(other);
  for (int i = 1; i <= 80; ++i) {
    EXPECT_EQ(Show(l.ev.cellValue(At(*other, Cat("A", Num(i))))), Cat("\"b", Num(i), "\"")) << i;
    EXPECT_EQ(Show(l.ev.cellValue(At(*other, Cat("C", Num(i))))), Cat("\"c", Num(i), "\"")) << i;
  }
  for (int i = 1; i <= 100; ++i)
    EXPECT_EQ(l.value(Cat("A", Num(i))), i <= 50 ? Num(-i) : Cat("\"a", Num(i), "\"")) << i;
  EXPECT_EQ(Show(l.ev.evaluate(u"SUM(second!B:B)", At(l.sheet, "D1"))), "3240");
}

// A file that another program shortens while it is read does not end the
// reader: a mapped file's lost part reads as zero bytes and shortened()
// says so; a copy stays as it was read.
// Pages given back once read still read as the file's bytes, whatever
// part is given back (within a page, past the end, twice, overlapping,
// empty, from the middle).
TEST(FileBytes, BytesGivenBackReadAsBefore) {
  std::string bytes;
  for (int i = 0; bytes.size() < 300 * 1024; ++i) bytes += Cat(Num(i), ",text", Num(i), "\n");
  TempDir dir;
  std::string path = dir.write("back.csv", bytes), error;
  FileBytes file;
  ASSERT_TRUE(file.open(path, error)) << error;
  const std::pair<size_t, size_t> ranges[] = {{0, 100},
                                              {0, 70000},
                                              {0, 70000},
                                              {50000, 200001},
                                              {90000, 80000},
                                              {4097, 4098},
                                              {200001, bytes.size() + 9},
                                              {bytes.size() + 9, bytes.size() + 99}};
  for (auto [from, upTo] : ranges) file.release(from, upTo);
  EXPECT_EQ(file.view(), bytes);
  EXPECT_FALSE(file.shortened());
}

TEST(FileBytes, AFileShortenedWhileReadIsNoCrash) {
  std::string bytes;
  while (bytes.size() < 256 * 1024) bytes += "12345,abcdef\n";
  TempDir dir;
  std::string path = dir.write("cut.csv", bytes), error;
  FileBytes file;
  ASSERT_TRUE(file.open(path, error)) << error;
  constexpr size_t kKept = 5000;
  std::filesystem::resize_file(path, kKept);
  std::string_view view = file.view();
  ASSERT_EQ(view.size(), bytes.size());
  EXPECT_EQ(view.substr(0, kKept), std::string_view(bytes).substr(0, kKept));
  size_t zeros = size_t(std::count(view.begin() + kKept, view.end(), '\0'));
  if (file.mapped()) {
    EXPECT_TRUE(file.shortened());
    EXPECT_EQ(zeros, bytes.size() - kKept);
  } else {
    EXPECT_FALSE(file.shortened());
    EXPECT_EQ(view, bytes);
  }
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
