// The .xlsx writer: the escaping of texts and the form of numbers, the
// prefixes of newer functions, the package's parts in Excel's forms (shared,
// array and dynamic-array formulas, metadata, fixed dates), a workbook read
// back by our reader with every value, formula, name and saved value intact,
// and the same bytes on every write.
#include "xllhost/io/xlsx_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/host/engine/engine_test_support.h"
#include "xllhost/io/xlsx_reader.h"
#include "xllhost/io/zip_reader.h"

namespace {

using namespace xllhost;
using enginetest::At;
using enginetest::Show;

// The writer's function appends to its argument, so the helper starts from an empty string. It
// also builds the expected cell texts in TextsWithOuterSpaceOrLineBreaksKeepTheirSpace, which
// therefore relies on the cases below for the escaping itself.
std::string Escaped(std::u16string_view text) {
  std::string out;
  AppendXmlText(text, out);
  return out;
}

TEST(XlsxWriterText, EscapesWhatXmlCannotHoldAndNothingElse) {
  struct Case {
    std::u16string text;
    std::string xml;
  };
  // What XML cannot hold becomes _xHHHH_ with four upper-case hex digits. An underscore that
  // already opens such a pattern, in either letter case, is itself written as _x005F_: "_x0041_"
  // becomes "_x005F_x0041_", which decodes to "_" followed by the untouched "x0041_". Three or
  // five digits make no pattern, so those texts stay. The nul case passes its length of 5, because
  // a plain literal would end at the nul.
  const Case cases[] = {
      {u"plain text", "plain text"},
      {u"a&b<c>\"d'", "a&amp;b&lt;c&gt;&quot;d'"},
      {u"tab\tand\nline", "tab\tand\nline"},  // XML keeps these as they are
      {u"cr\r", "cr_x000D_"},                 // a raw CR would read back as LF
      {std::u16string(u"nul\0.", 5), "nul_x0000_."},
      {u"\x01\x1F", "_x0001__x001F_"},
      {u"\xFFFE\xFFFF", "_xFFFE__xFFFF_"},
      {u"_x0041_", "_x005F_x0041_"},  // would read back as "A"
      {u"_xbeef_ and _xBEEF_", "_x005F_xbeef_ and _x005F_xBEEF_"},
      {u"_x004_ _x00411 _xGHIJ_ _x", "_x004_ _x00411 _xGHIJ_ _x"},  // not escapes
      {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
  };
  for (const Case &c : cases) EXPECT_EQ(Escaped(c.text), c.xml) << ToUtf8(c.text);
}

TEST(XlsxWriterNumbers, ShortestFormThatReadsBackTheSameDouble) {
  struct Case {
    double n;
    const char *text;
  };
  // Negative zero is written without its sign, and the read-back check still holds because 0 ==
  // -0.0. The exponent appears only where it makes the text shorter: 123456789012345680 takes 18
  // characters, its scientific form 22.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5e-7, "-2.5e-07"},
      {1e100, "1e+100"},
      {123456789012345680.0, "123456789012345680"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const Case &c : cases) {
    std::string out;
    AppendXmlNumber(c.n, out);
    EXPECT_EQ(out, c.text);
    // Parsing the text again checks the rule itself, that no digit needed to identify the double
    // was dropped, and not just the expected spelling.
    double back = 0;
    std::from_chars(out.data(), out.data() + out.size(), back);
    EXPECT_EQ(back, c.n) << out;
  }
}

TEST(XlsxWriterFormulas, PrefixesNewerFunctionsOutsideLiteralsAndNames) {
  struct Case {
    std::u16string formula, written;
  };
  // A name counts as a call only when "(" follows it, its match ignores letter case, and its own
  // case is kept: concat( becomes _xlfn.concat(. Dots belong to the name, so STDEV.S gets the
  // prefix while STDEV does not. SORT and FILTER take the longer _xlfn._xlws. prefix. For the
  // spill operator the whole reference goes inside the call, with its sheet name and dollar signs:
  // Data!C3# becomes _xlfn.ANCHORARRAY(Data!C3). A "#" that opens an error value or a table item
  // such as [#All] is left alone.
  const Case cases[] = {
      {u"TEXTJOIN(\",\",TRUE,A1:A3)", u"_xlfn.TEXTJOIN(\",\",TRUE,A1:A3)"},
      {u"sum(A1)+concat(B1,xlookup(1,C:C,D:D))",
       u"sum(A1)+_xlfn.concat(B1,_xlfn.xlookup(1,C:C,D:D))"},
      {u"SORT(A1:A3)+FILTER(A1:A3,B1:B3)",
       u"_xlfn._xlws.SORT(A1:A3)+_xlfn._xlws.FILTER(A1:A3,B1:B3)"},
      {u"STDEV.S(A1:A3)-STDEV(A1:A3)", u"_xlfn.STDEV.S(A1:A3)-STDEV(A1:A3)"},
      {u"\"CONCAT(\"&A1", u"\"CONCAT(\"&A1"},                  // in a string literal
      {u"\"a\"\"CONCAT(\"&A1", u"\"a\"\"CONCAT(\"&A1"},        // after a doubled quote
      {u"'IFS(x'!A1+IFS(1,2)", u"'IFS(x'!A1+_xlfn.IFS(1,2)"},  // a quoted sheet name
      {u"SUM(Table1[[#Data],[IFS(]])", u"SUM(Table1[[#Data],[IFS(]])"},
      {u"_xlfn.CONCAT(A1)", u"_xlfn.CONCAT(A1)"},  // already as the file has it
      {u"CONCAT+IFS", u"CONCAT+IFS"},              // defined names, not calls
      {u"LOG10(100)+1.5E+3", u"LOG10(100)+1.5E+3"},
      // The spill operator, as Excel saves it.
      {u"SUM(A1#)", u"SUM(_xlfn.ANCHORARRAY(A1))"},
      {u"$B$2#*2+Data!C3#", u"_xlfn.ANCHORARRAY($B$2)*2+_xlfn.ANCHORARRAY(Data!C3)"},
      {u"COUNT('Bob''s data'!A1#)", u"COUNT(_xlfn.ANCHORARRAY('Bob''s data'!A1))"},
      {u"ROWS(MyList#)", u"ROWS(_xlfn.ANCHORARRAY(MyList))"},
      {u"IF(A1,#N/A,Sheet1!#REF!)", u"IF(A1,#N/A,Sheet1!#REF!)"},  // error values
      {u"\"A1#\"&Table1[#All]", u"\"A1#\"&Table1[#All]"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(AddFunctionPrefixes(c.formula), c.written) << ToUtf8(c.formula);
}

// The suffix is matched without regard to case and must end the whole name, so "out.xlsx/" fails
// on its trailing slash.
TEST(XlsxWriterFiles, WorkbookFileNamesBySuffix) {
  EXPECT_TRUE(IsWorkbookFileName("out.xlsx"));
  EXPECT_TRUE(IsWorkbookFileName("dir/OUT.XLSM"));
  EXPECT_FALSE(IsWorkbookFileName("out"));
  EXPECT_FALSE(IsWorkbookFileName("out.xlsx/"));
  EXPECT_FALSE(IsWorkbookFileName("out.csv"));
}

// A book with every kind of content the writer carries over.
struct RichBook {
  // The declaration order matters: members are initialized from top to bottom, and both the sheet
  // ids and the evaluator need a constructed book.
  Workbook book;
  uint32_t data = book.addSheet(u"Data");
  uint32_t other = book.addSheet(u"It's mine");
  Evaluator ev{book};

  RichBook() {
    DefineBuiltins(ev);
    auto at = [this](std::string_view a1) { return At(data, a1); };
    book.setValue(at("A1"), Value::number(0.1));
    book.setValue(at("A2"), Value::number(1e300));
    book.setValue(at("A3"), Value::number(-2.5e-7));
    book.setValue(at("A4"), Value::text(u"a&b<c>"));
    book.setValue(at("A5"), Value::text(u" lead and trail "));
    // This text mixes three treatments: the CR and the \x01 need escapes, while the LF between
    // them stays as it is.
    book.setValue(at("A6"), Value::text(u"_x0041_"));
    book.setValue(at("A7"), Value::text(u"line\r\nbreak\x01"));
    book.setValue(at("A8"),
                  Value::text(u"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac \U0001F600"));
    book.setValue(at("A9"), Value::boolean(true));
    book.setValue(at("A10"), Value::error(ErrorCode::NA));
    // The group number 4 belongs to the workbook only. The file numbers its groups from 0, so the
    // package test expects si="0" for these cells.
    FormulaForm shared;
    shared.sharedGroup = 4;
    // Each text is the one in B1 moved down with its row: A1*2, A2*2, A3*2. Only such members can
    // be written with the group's index alone.
    for (int r = 1; r <= 3; ++r)
      book.setFormula(at(std::string("B").append(std::to_string(r))),
                      std::u16string(u"A").append(FromUtf8(std::to_string(r))).append(u"*2"),
                      shared);
    book.setFormula(at("C1"), u"\"x\"&A4");
    book.setFormula(at("C2"), u"1/0");
    book.setFormula(at("C3"), u"A9");
    book.setFormula(at("C4"), u"TEXTJOIN(\"-\",TRUE,\"a\",\"b\")");
    FormulaForm array;
    array.isArray = true;
    // An Area holds first row, last row, first column and last column, counted from 0, so {0, 1,
    // 3, 3} is rows 1 to 2 of column D.
    array.arrayRange = Area{0, 1, 3, 3};  // D1:D2
    book.setFormula(at("D1"), u"A1:A2", array);
    FormulaForm dynamic;
    // A dynamic array carries both flags. A plain array formula such as D1 has isArray alone, and
    // the read-back test tells the two apart by this.
    dynamic.isArray = dynamic.isDynamic = true;
    dynamic.arrayRange = Area{0, 2, 5, 5};  // F1:F3
    book.setFormula(at("F1"), u"A1:A3", dynamic);
    book.setFormula(At(other, "A1"), u"Data!A1+1");
    book.setValue(At(other, "A2"), Value::number(5));
    // Rows count from 0 here, so 1 is the row of A2 and appears in the file as r="2".
    book.setRowHidden(other, 1, true);
    book.addDefinedName(DefinedName{u"Rate", 0, u"Data!$A$1", u"", false});
    // The name is scoped to the second sheet and hidden. Inside the formula the sheet name is
    // quoted and its apostrophe doubled, unlike in the sheet's own name.
    book.addDefinedName(DefinedName{u"Local", other, u"'It''s mine'!$A$1", u"", true});
    book.setDate1904(true);
  }

  std::string bytes() {
    std::string out, error;
    // The false asks for an ordinary workbook; true selects the macro-enabled content type. A
    // failure is reported here, but the caller still gets a string and goes on with its own
    // checks.
    EXPECT_TRUE(XlsxBytes(ev, false, out, error)) << error;
    return out;
  }
};

// The part `name` of the package `bytes`.
std::string Part(const std::string &bytes, const std::string &name) {
  std::string error, out;
  std::unique_ptr<ZipArchive> zip = ZipArchive::OpenMemory(bytes.data(), bytes.size(), {}, error);
  if (!zip) {
    // An ASSERT macro returns without a value and so cannot be used in a function that returns a
    // string. The failure is recorded by hand, and the empty result makes the caller's searches
    // fail instead of stopping the run.
    ADD_FAILURE() << error;
    return out;
  }
  EXPECT_TRUE(zip->read(name, out, error)) << name << ": " << error;
  return out;
}

TEST(XlsxWriterPackage, PartsInExcelsForms) {
  RichBook b;
  std::string bytes = b.bytes();
  std::string sheet = Part(bytes, "xl/worksheets/sheet1.xml");
  // A shared group: the anchor with its text, ref and si; the others si only.
  EXPECT_NE(sheet.find("<c r=\"B1\"><f t=\"shared\" ref=\"B1:B3\" si=\"0\">A1*2</f><v>0.2</v></c>"),
            std::string::npos)
      << sheet;
  // The member has no formula text of its own but still carries its own saved value: A2*2 is 1e300
  // * 2.
  EXPECT_NE(sheet.find("<c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>2e+300</v></c>"),
            std::string::npos);
  // An array formula over its range, its other cells holding values only.
  EXPECT_NE(sheet.find("<c r=\"D1\"><f t=\"array\" ref=\"D1:D2\">A1:A2</f><v>0.1</v></c>"),
            std::string::npos);
  // D2 lies in the array's range but holds no formula element. Its value is the second element of
  // A1:A2, the 1e300 from A2.
  EXPECT_NE(sheet.find("<c r=\"D2\"><v>1e+300</v></c>"), std::string::npos);
  // A dynamic-array formula: cm, and the range it spills over now.
  EXPECT_NE(sheet.find("<c r=\"F1\" cm=\"1\"><f t=\"array\" ref=\"F1:F3\">A1:A3</f><v>0.1</v>"),
            std::string::npos);
  // Formula values of their own type; texts of constants shared.
  EXPECT_NE(
      sheet.find("<c r=\"C1\" t=\"str\"><f>&quot;x&quot;&amp;A4</f><v>xa&amp;b&lt;c&gt;</v></c>"),
      std::string::npos);
  EXPECT_NE(sheet.find("<c r=\"C2\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c>"), std::string::npos);
  EXPECT_NE(sheet.find("<c r=\"C3\" t=\"b\"><f>A9</f><v>1</v></c>"), std::string::npos);
  // The function prefix and the XML escaping both apply to the same text: the name gains _xlfn.
  // and each quote becomes &quot;.
  EXPECT_NE(sheet.find("<f>_xlfn.TEXTJOIN(&quot;-&quot;,TRUE,&quot;a&quot;,&quot;b&quot;)</f>"),
            std::string::npos);
  // The search stops before the index, so the test does not depend on the order of the shared
  // strings.
  EXPECT_NE(sheet.find("<c r=\"A4\" t=\"s\"><v>"), std::string::npos);
  EXPECT_NE(Part(bytes, "xl/sharedStrings.xml")
                .find("<si><t xml:space=\"preserve\"> lead and trail </t></si>"),
            std::string::npos);
  EXPECT_NE(Part(bytes, "xl/worksheets/sheet2.xml").find("<row r=\"2\" hidden=\"1\">"),
            std::string::npos);

  std::string workbook = Part(bytes, "xl/workbook.xml");
  EXPECT_NE(workbook.find("<workbookPr date1904=\"1\"/>"), std::string::npos) << workbook;
  // The apostrophe stands unescaped in the attribute, as AppendXmlText leaves it.
  EXPECT_NE(workbook.find("<sheet name=\"It's mine\" sheetId=\"2\" r:id=\"rId2\"/>"),
            std::string::npos);
  // localSheetId is the sheet's position counted from 0, not its sheetId: the second sheet has
  // localSheetId 1 and sheetId 2.
  EXPECT_NE(workbook.find("<definedName name=\"Local\" localSheetId=\"1\" hidden=\"1\">'It''s "
                          "mine'!$A$1</definedName>"),
            std::string::npos);
  // The attribute would make Excel calculate the whole book again on loading, although the saved
  // values are in the file.
  EXPECT_EQ(workbook.find("fullCalcOnLoad"), std::string::npos);
  // The cm="1" on F1 refers to this part. Without the XLDAPR entry and its fDynamic flag, F1 would
  // be an ordinary array formula to Excel.
  std::string metadata = Part(bytes, "xl/metadata.xml");
  EXPECT_NE(metadata.find("<futureMetadata name=\"XLDAPR\""), std::string::npos);
  EXPECT_NE(metadata.find("fDynamic=\"1\""), std::string::npos);
  EXPECT_NE(Part(bytes, "[Content_Types].xml").find("/xl/metadata.xml"), std::string::npos);
  // A time taken from the clock would make the bytes differ from one write to the next, against
  // SameBytesOnEveryWrite.
  EXPECT_NE(Part(bytes, "docProps/core.xml").find(">1980-01-01T00:00:00Z</dcterms:modified>"),
            std::string::npos);
}

TEST(XlsxWriterPackage, NoMetadataWithoutDynamicArraysAndMacroContentType) {
  enginetest::Book b;
  b.put("A1", "=1+2");
  std::string bytes, error;
  ASSERT_TRUE(XlsxBytes(b.ev, true, bytes, error)) << error;
  std::string types = Part(bytes, "[Content_Types].xml");
  // The content types must not name the metadata part when no cell uses it, since a type declared
  // for an absent part would describe a package that does not exist.
  EXPECT_EQ(types.find("metadata"), std::string::npos);
  EXPECT_NE(types.find("application/vnd.ms-excel.sheet.macroEnabled.main+xml"), std::string::npos);
}

TEST(XlsxWriterPackage, ReadsBackWithEveryValueFormulaAndName) {
  RichBook b;
  std::string bytes = b.bytes();
  Workbook back;
  XlsxReader reader;
  std::vector<std::string> problems;
  ASSERT_TRUE(reader.readMemory(bytes.data(), bytes.size(), "Rich.xlsx", back, problems));
  // The streamed message is evaluated only when the check fails, that is, when there is a problem
  // to show, so front() is not called on an empty list.
  EXPECT_TRUE(problems.empty()) << problems.front();
  ASSERT_EQ(back.sheets().size(), 2u);
  // Sheet ids are taken from the book that was read, not from the one written. Only the order of
  // the sheets links the two.
  uint32_t data = back.sheets()[0], other = back.sheets()[1];
  EXPECT_EQ(back.sheetName(other), u"It's mine");
  EXPECT_TRUE(back.date1904());
  EXPECT_TRUE(back.rowHidden(other, 1));

  Evaluator ev(back);
  DefineBuiltins(ev);
  // The constants are compared through two evaluators, one over each book, in the printed form
  // that Show gives.
  for (const char *a1 : {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10"})
    EXPECT_EQ(Show(ev.cellValue(At(data, a1))), Show(b.ev.cellValue(At(b.data, a1)))) << a1;
  // A7 is also compared as an exact value, because a CR or control character changed on the way
  // might be hard to see in a printed form.
  EXPECT_EQ(ev.cellValue(At(data, "A7")), Value::text(u"line\r\nbreak\x01"));

  struct Saved {
    const char *cell, *formula, *value;
  };
  // Formula texts come back without the file's prefixes, and values are in the form of Show, not
  // of the XML: B3 holds -5e-07 in the file and reads here as -0.0000005. D2 and F3 lie inside
  // array ranges, so they have a saved value but an empty formula text.
  const Saved saved[] = {
      {"B1", "A1*2", "0.2"},
      {"B2", "A2*2", "2E+300"},
      {"B3", "A3*2", "-0.0000005"},
      {"C1", "\"x\"&A4", "\"xa&b<c>\""},
      {"C2", "1/0", "#DIV/0!"},
      {"C3", "A9", "TRUE"},
      {"C4", "TEXTJOIN(\"-\",TRUE,\"a\",\"b\")", "\"a-b\""},
      {"D1", "A1:A2", "0.1"},
      {"D2", "", "1E+300"},
      {"F3", "", "-0.00000025"},
  };
  for (const Saved &s : saved) {
    CellAddress at = At(data, s.cell);
    EXPECT_EQ(ToUtf8(ev.formulaText(at)), s.formula) << s.cell;
    // The pointer is null when a cell has no saved value, so the test must stop here before the
    // next line follows it.
    ASSERT_TRUE(back.savedValue(at)) << s.cell;
    EXPECT_EQ(Show(*back.savedValue(at)), s.value) << s.cell;
  }
  // The form keeps the formula as the file spelled it, prefix included, while formulaText above
  // gives the name without it.
  EXPECT_EQ(ToUtf8(back.formulaForm(At(data, "C4"))->written),
            "_xlfn.TEXTJOIN(\"-\",TRUE,\"a\",\"b\")");
  const FormulaForm *b1 = back.formulaForm(At(data, "B1"));
  const FormulaForm *b3 = back.formulaForm(At(data, "B3"));
  ASSERT_TRUE(b1 && b3);
  EXPECT_GE(b1->sharedGroup, 0);
  // Only equality is checked, since the number 4 from RichBook is not in the file. B3 had nothing
  // but the group's index there, so a match shows that the index was followed.
  EXPECT_EQ(b1->sharedGroup, b3->sharedGroup);
  const FormulaForm *d1 = back.formulaForm(At(data, "D1"));
  ASSERT_TRUE(d1);
  EXPECT_TRUE(d1->isArray && !d1->isDynamic);
  EXPECT_EQ(d1->arrayRange, (Area{0, 1, 3, 3}));
  const FormulaForm *f1 = back.formulaForm(At(data, "F1"));
  ASSERT_TRUE(f1);
  EXPECT_TRUE(f1->isArray && f1->isDynamic);
  EXPECT_EQ(f1->arrayRange, (Area{0, 2, 5, 5}));
  EXPECT_EQ(ToUtf8(ev.formulaText(At(other, "A1"))), "Data!A1+1");
  // The formula adds 1 to Data!A1, which is 0.1. The saved value crosses sheets correctly only if
  // the writer evaluated it against the first sheet.
  EXPECT_EQ(Show(*back.savedValue(At(other, "A1"))), "1.1");

  ASSERT_EQ(back.definedNames().size(), 2u);
  const DefinedName *rate = back.findDefinedName(u"Rate", data);
  const DefinedName *local = back.findDefinedName(u"Local", other);
  ASSERT_TRUE(rate && local);
  EXPECT_EQ(rate->formula, u"Data!$A$1");
  EXPECT_EQ(rate->scopeSheet, 0u);
  EXPECT_EQ(local->formula, u"'It''s mine'!$A$1");
  EXPECT_EQ(local->scopeSheet, other);
  EXPECT_TRUE(local->hidden);
  // A name scoped to one sheet must not be found from another, so the lookup from Data gives null.
  EXPECT_EQ(back.findDefinedName(u"Local", data), nullptr);
}

TEST(XlsxWriterPackage, TablesGoBackWithTheirSheets) {
  enginetest::Book b;
  uint32_t second = b.book.addSheet(u"Second");
  b.put("A1", "Name");
  b.put("B1", "Qty");
  b.put("A2", "pear");
  b.put("B2", "3");
  b.book.setValue(At(second, "C5"), Value::number(1));
  // Fruit covers A1:B2 with a header row, and its column names equal the texts in A1 and B1.
  b.book.addTable(
      TablePart{b.sheet, u"Fruit", u"Fruit", Area{0, 1, 0, 1}, 1, 0, {u"Name", u"Qty"}});
  // Bare covers C5:C6 with a totals row and no header row, so its column name has no cell to come
  // from and can only return through the table's own part.
  b.book.addTable(TablePart{second, u"Bare", u"Bare", Area{4, 5, 2, 2}, 0, 1, {u"Column1"}});
  std::string bytes, error;
  ASSERT_TRUE(XlsxBytes(b.ev, false, bytes, error)) << error;
  // The relationship id starts again at rId1 on each sheet, while the table parts are numbered
  // through the book: the second sheet's rId1 leads to table2.xml. The tableParts element stands
  // after sheetData, and the sheet format fixes that order.
  EXPECT_NE(
      Part(bytes, "xl/worksheets/sheet2.xml")
          .find("</sheetData><tableParts count=\"1\"><tablePart r:id=\"rId1\"/></tableParts>"),
      std::string::npos);
  EXPECT_NE(
      Part(bytes, "xl/worksheets/_rels/sheet2.xml.rels").find("Target=\"../tables/table2.xml\""),
      std::string::npos);
  Workbook back;
  XlsxReader reader;
  std::vector<std::string> problems;
  ASSERT_TRUE(reader.readMemory(bytes.data(), bytes.size(), "Tables.xlsx", back, problems));
  EXPECT_TRUE(problems.empty()) << problems.front();
  ASSERT_EQ(back.tables().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Matching by index works because the tables were added one to a sheet, in sheet order: table
    // i belongs to sheet i.
    const TablePart &was = b.book.tables()[i], &now = back.tables()[i];
    EXPECT_EQ(now.sheetId, back.sheets()[i]);
    EXPECT_EQ(now.name, was.name);
    EXPECT_EQ(now.displayName, was.displayName);
    EXPECT_EQ(now.range, was.range);
    EXPECT_EQ(now.headerRows, was.headerRows);
    EXPECT_EQ(now.totalsRows, was.totalsRows);
    EXPECT_EQ(now.columns, was.columns);
  }
}

TEST(XlsxWriterPackage, SameBytesOnEveryWrite) {
  RichBook first, second;
  std::string bytes = first.bytes();
  // The second write uses an evaluator that has already calculated the book, so values kept from
  // the first write must not change the output.
  EXPECT_EQ(bytes, first.bytes());   // the same book again
  EXPECT_EQ(bytes, second.bytes());  // another book with the same content
}

// Excel writes xml:space="preserve" on a text with white space at either end
// or a line break anywhere, in the shared strings and on a formula's text
// result; other texts go without it.
TEST(XlsxWriterPackage, TextsWithOuterSpaceOrLineBreaksKeepTheirSpace) {
  struct Case {
    std::u16string_view text;
    bool preserved;
  };
  const Case cases[] = {{u" lead", true},       {u"trail ", true}, {u"\ttab", true},
                        {u"line\nbreak", true}, {u"cr\rlf", true}, {u"inner space", false},
                        {u"plain", false}};
  enginetest::Book b;
  int32_t row = 0;
  for (const Case &c : cases) {
    ++row;
    // The same string serves twice, as the address of the constant and as the formula beside it:
    // B1 holds the formula A1. Each text is thus written once as a shared string and once as a
    // formula result.
    std::u16string a = std::u16string(u"A").append(FromUtf8(std::to_string(row)));
    b.book.setValue(At(b.sheet, ToUtf8(a)), Value::text(std::u16string(c.text)));
    b.book.setFormula(At(b.sheet, std::string("B").append(std::to_string(row))), a);
  }
  std::string bytes, error;
  ASSERT_TRUE(XlsxBytes(b.ev, false, bytes, error)) << error;
  std::string strings = Part(bytes, "xl/sharedStrings.xml");
  std::string sheet = Part(bytes, "xl/worksheets/sheet1.xml");
  Workbook back;
  XlsxReader reader;
  std::vector<std::string> problems;
  ASSERT_TRUE(reader.readMemory(bytes.data(), bytes.size(), "Spaces.xlsx", back, problems));
  row = 0;
  for (const Case &c : cases) {
    ++row;
    // The decision about white space is made on the original text, not on the escaped one:
    // "cr\rlf" is written as "cr_x000D_lf", which has no raw line break left, and still gets the
    // attribute.
    std::string r = std::to_string(row), body = Escaped(c.text);
    std::string space = c.preserved ? " xml:space=\"preserve\"" : "";
    EXPECT_NE(strings.find("<si><t" + space + ">" + body + "</t></si>"), std::string::npos)
        << body << "\n"
        << strings;
    EXPECT_NE(sheet.find("<c r=\"B" + r + "\" t=\"str\"><f>A" + r + "</f><v" + space + ">" + body +
                         "</v></c>"),
              std::string::npos)
        << body << "\n"
        << sheet;
    const Value *saved = back.savedValue(At(back.sheets()[0], "B" + r));
    ASSERT_NE(saved, nullptr) << body;
    EXPECT_EQ(*saved, Value::text(std::u16string(c.text))) << body;
  }
}

TEST(XlsxWriterPackage, SharedGroupMemberThatIsNotItsAnchorMovedIsWrittenPlain) {
  enginetest::Book b;
  FormulaForm shared;
  shared.sharedGroup = 0;
  b.book.setFormula(At(b.sheet, "B1"), u"A1*2", shared);
  b.book.setFormula(At(b.sheet, "B2"), u"A1*3", shared);  // not A2*2: edited after reading
  std::string bytes, error;
  ASSERT_TRUE(XlsxBytes(b.ev, false, bytes, error)) << error;
  std::string sheet = Part(bytes, "xl/worksheets/sheet1.xml");
  // With B2 out of the group, the ref shrinks to B1 alone. A ref that still covered B2 would claim
  // a cell that has its own formula.
  EXPECT_NE(sheet.find("<c r=\"B1\"><f t=\"shared\" ref=\"B1\" si=\"0\">A1*2</f>"),
            std::string::npos)
      << sheet;
  EXPECT_NE(sheet.find("<c r=\"B2\"><f>A1*3</f>"), std::string::npos) << sheet;
}

// The anchor is the group's first cell in row order, whatever column comes
// first; members read with their own file text keep their own forms.
TEST(XlsxWriterPackage, SharedGroupAnchorIsItsFirstCellInRowOrder) {
  enginetest::Book b;
  FormulaForm anchor, member;
  anchor.sharedGroup = member.sharedGroup = 0;
  // Moving from B1 to A2 goes one row down and one column left, which turns C1 into B2. The two
  // texts are therefore the same formula, and the member can be written by index.
  anchor.written = u"_xlfn.CEILING.MATH(C1)";
  member.written = u"_xlfn.CEILING.MATH(B2)";
  b.book.setFormula(At(b.sheet, "B1"), u"CEILING.MATH(C1)", anchor);
  b.book.setFormula(At(b.sheet, "A2"), u"CEILING.MATH(B2)", member);
  std::string bytes, error;
  ASSERT_TRUE(XlsxBytes(b.ev, false, bytes, error)) << error;
  std::string sheet = Part(bytes, "xl/worksheets/sheet1.xml");
  // The ref is the smallest rectangle around the members, so it starts at A1 although neither A1
  // nor B2 belongs to the group. The formula text stays with B1.
  EXPECT_NE(sheet.find("<c r=\"B1\"><f t=\"shared\" ref=\"A1:B2\" si=\"0\">"
                       "_xlfn.CEILING.MATH(C1)</f>"),
            std::string::npos)
      << sheet;
  EXPECT_NE(sheet.find("<c r=\"A2\"><f t=\"shared\" si=\"0\"/>"), std::string::npos) << sheet;
}

TEST(XlsxWriterFiles, SheetNamesExcelRefusesAreNotWritten) {
  struct Case {
    std::u16string name;
    const char *problem;  // null: written
  };
  // The accepted names sit just inside the limits: exactly 31 characters, an apostrophe in the
  // middle, and the reserved word as part of a longer name. The reserved word alone is refused in
  // any letter case.
  const Case cases[] = {
      {u"It's mine, 31 characters long..", nullptr},
      {u"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac", nullptr},
      {u"history of it", nullptr},
      {u"32 characters are one too many..", "has 32 characters (Excel takes 1 to 31)"},
      {u"a:b", "holds one of"},
      {u"x[1]", "holds one of"},
      {u"q?", "holds one of"},
      {u"back\\slash", "holds one of"},
      {u"'quoted'", "begins or ends with an apostrophe"},
      {u"HISTORY", "is the name Excel keeps for itself"},
  };
  for (const Case &c : cases) {
    Workbook book;
    book.setValue(At(book.addSheet(c.name), "A1"), Value::number(1));
    Evaluator ev(book);
    std::string bytes, error;
    // The workbook itself takes all of these names; the refusal comes when the book is written, as
    // a false result with the reason in error.
    EXPECT_EQ(XlsxBytes(ev, false, bytes, error), c.problem == nullptr) << ToUtf8(c.name);
    if (c.problem) {
      EXPECT_NE(error.find("the sheet name '" + ToUtf8(c.name) + "' " + c.problem),
                std::string::npos)
          << error;
    }
  }
}

TEST(XlsxWriterFiles, UnwritablePathFailsWithTheReason) {
  enginetest::Book b;
  b.put("A1", "1");
  enginetest::TempDir dir;
  std::string file = dir.write("file.txt", "x");
  std::string error;
  // The path uses an ordinary file as if it were a directory, so opening the output fails whatever
  // rights the test runs with.
  EXPECT_FALSE(WriteXlsx(b.ev, file + "/out.xlsx", error));
  EXPECT_NE(error.find("cannot write " + file + "/out.xlsx"), std::string::npos) << error;
}

// A book whose first sheet's part is several deflate blocks long: numbers,
// repeated texts and a shared formula on every row; the second sheet empty.
struct LargeBook {
  static constexpr int kRows = 15000;
  Workbook book;
  uint32_t data = book.addSheet(u"Data");
  uint32_t empty = book.addSheet(u"Empty");
  Evaluator ev{book};

  LargeBook() {
    DefineBuiltins(ev);
    FormulaForm shared;
    shared.sharedGroup = 0;
    for (int r = 1; r <= kRows; ++r) {
      std::string row = std::to_string(r);
      // Quarters are exact in binary, so multiplying by 4 in column C gives exactly r and the
      // saved values can be compared without a tolerance.
      book.setValue(At(data, "A" + row), Value::number(r * 0.25));
      book.setValue(At(data, "B" + row), Value::text(r % 3 ? u"key & more" : u"other <key>"));
      // The row number moves with the cell, so all 15000 formulas are the first one moved down and
      // can stay in one shared group.
      book.setFormula(At(data, "C" + row), u"A" + FromUtf8(row) + u"*4", shared);
    }
  }
  std::string bytes(unsigned threads) {
    std::string out, error;
    XlsxWriteOptions options;
    options.threads = threads;
    EXPECT_TRUE(XlsxBytes(ev, false, out, error, options)) << error;
    return out;
  }
};

TEST(XlsxWriterPackage, LargeSheetSameBytesOnEveryThreadCountAndReadsBack) {
  LargeBook b;
  std::string bytes = b.bytes(1);
  // If the part fitted in one block, the thread counts below would have nothing to divide and the
  // comparison would prove little. Being larger than kBlockSize means at least two blocks.
  EXPECT_GT(Part(bytes, "xl/worksheets/sheet1.xml").size(), PartDeflater::kBlockSize);
  // The single-threaded bytes are the reference: blocks compressed in parallel must be joined in
  // their own order, with the same boundaries, whichever finishes first.
  for (unsigned threads : {2u, 8u}) EXPECT_EQ(b.bytes(threads), bytes) << threads << " threads";

  Workbook back;
  XlsxReader reader;
  std::vector<std::string> problems;
  ASSERT_TRUE(reader.readMemory(bytes.data(), bytes.size(), "Large.xlsx", back, problems));
  EXPECT_TRUE(problems.empty()) << problems.front();
  ASSERT_EQ(back.sheets().size(), 2u);
  uint32_t data = back.sheets()[0], empty = back.sheets()[1];
  EXPECT_EQ(back.sheetName(empty), u"Empty");
  Evaluator ev(back);
  DefineBuiltins(ev);
  // The rows include both ends and some between. Rows 3, 9000 and 15000 divide by 3 and hold
  // "other <key>"; the rest hold "key & more".
  for (int r : {1, 2, 3, 4999, 9000, LargeBook::kRows}) {
    std::string row = std::to_string(r);
    EXPECT_EQ(ev.cellValue(At(data, "A" + row)), Value::number(r * 0.25)) << row;
    EXPECT_EQ(ev.cellValue(At(data, "B" + row)),
              Value::text(r % 3 ? u"key & more" : u"other <key>"))
        << row;
    EXPECT_EQ(ev.formulaText(At(data, "C" + row)), u"A" + FromUtf8(row) + u"*4") << row;
    const Value *saved = back.savedValue(At(data, "C" + row));
    ASSERT_NE(saved, nullptr) << row;
    EXPECT_EQ(*saved, Value::number(r * 1.0)) << row;
  }
  // One row past the last must be empty, which shows that nothing was repeated or shifted at the
  // end of the sheet.
  EXPECT_EQ(ev.cellValue(At(data, "A" + std::to_string(LargeBook::kRows + 1))), Value());
  std::string emptyPart = Part(bytes, "xl/worksheets/sheet2.xml");
  EXPECT_NE(emptyPart.find("<dimension ref=\"A1\"/><sheetData></sheetData></worksheet>"),
            std::string::npos)
      << emptyPart;
}

// zlib's allocations all fail.
voidpf RefusedAlloc(voidpf, uInt, uInt) { return Z_NULL; }
// With each allocation refused there is no memory to give back, so this only fills the place of
// zlib's free function.
void UnusedFree(voidpf, voidpf) {}

TEST(XlsxWriterFiles, CompressionFailureLeavesTheFileAsItWas) {
  // The failure must look the same whether one thread compresses or several: same message, same
  // part named.
  for (unsigned threads : {1u, 4u}) {
    enginetest::Book b;
    b.put("A1", "=1+2");
    enginetest::TempDir dir;
    std::string file = dir.write("out.xlsx", "the file before");
    XlsxWriteOptions options;
    options.threads = threads;
    options.allocator = ZlibAllocator{RefusedAlloc, UnusedFree, nullptr};
    std::string error;
    EXPECT_FALSE(WriteXlsx(b.ev, file, error, options));
    EXPECT_EQ(error, "not enough memory to compress xl/worksheets/sheet1.xml");
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The old content can survive only if the target is not replaced or truncated before the
    // compression has succeeded. A change to the order of steps in WriteXlsx must keep that.
    EXPECT_EQ(content, "the file before");
  }
}

}  // namespace
