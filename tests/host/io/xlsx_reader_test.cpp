// The .xlsx reader on packages built here with libzip, each part's XML
// written out in the test: every cell type, shared, array and dynamic-array
// formulas, names, hidden rows, tables, the 1904 system, and one fixture per
// kind of bad input, each showing that the problem is named with its place
// and that the rest of the book is still read. Long sheets read on several
// threads give the book and the problems of the read on one.
#include "xllhost/io/xlsx_reader.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/host/engine/engine_test_support.h"
#include "tests/host/io/book_dump.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/workbook_impl.h"
#include "xllhost/io/book_files.h"
#include "xllhost/io/compound_file.h"
#include "xllhost/io/xlsx_writer.h"
#include "xllhost/io/zip_reader.h"

namespace {

using namespace xllhost;
using enginetest::At;
using enginetest::Show;
using enginetest::TempDir;

// The default namespace of the workbook, worksheet, shared string, table and metadata parts built
// below.
constexpr const char *kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// The namespace bound to the prefix r, so that r:id attributes in sheets and table parts can name
// relationships.
constexpr const char *kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Ends in a slash, so that a short type name such as "worksheet" or "sharedStrings" can be
// appended to give the full relationship type.
constexpr const char *kRelTypes =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// ZIP bytes holding `members` (name -> content); `stored` members are not
// compressed, so that a test can damage their bytes in place.
std::string MakeZip(const std::map<std::string, std::string> &members,
                    const std::vector<std::string> &stored = {}) {
  zip_error_t ze;
  zip_error_init(&ze);
  // An empty source that grows as libzip writes to it, so the archive is made in memory without a
  // file.
  zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
  // zip_close gives up the archive's reference to the source. The extra reference taken here keeps
  // the finished bytes alive so that they can be read back below.
  zip_source_keep(buffer);
  zip_t *z = zip_open_from_source(buffer, ZIP_TRUNCATE, &ze);
  EXPECT_NE(z, nullptr);
  // The map is walked in name order, so the same members always give the members the same order in
  // the archive.
  for (const auto &[name, data] : members) {
    // The last argument 0 means that libzip neither copies nor frees the data. It points into
    // `members`, which therefore has to stay unchanged until zip_close has read it.
    zip_source_t *s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    for (const std::string &st : stored)
      if (st == name) zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_STORE, 0);
  }
  // libzip reads and compresses the members only now. Until this call succeeds the buffer holds no
  // archive.
  EXPECT_EQ(zip_close(z), 0);
  std::string out;
  // The finished archive is read back as a source: the position at its end gives the size for the
  // string, then reading starts over from the beginning.
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  out.resize(size_t(zip_source_tell(buffer)));
  zip_source_seek(buffer, 0, SEEK_SET);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  // Drops the reference kept above, after which the buffer is gone. The bytes live on in `out`.
  zip_source_free(buffer);
  zip_error_fini(&ze);
  return out;
}

// A package: sheets (name and the XML inside <sheetData>), and parts that
// replace or add to the generated ones.
struct Package {
  // One sheet of the package. Its rows and the XML after them are put into the part as they are,
  // so a test can place malformed markup there.
  struct SheetPart {
    std::string name, rows, after;  // `after`: XML after </sheetData>
    // The last segment of the relationship type. Any value but "worksheet" also moves the part to
    // the charts folder.
    std::string type = "worksheet";
  };
  // The position in this list decides a sheet's number: the first is sheet 1 with relationship
  // rId1, the second sheet 2 with rId2.
  std::vector<SheetPart> sheets;
  // Raw XML put into the workbook part before and after its <sheets> element, and further entries
  // for the workbook's relationships. Left empty, they add nothing.
  std::string workbookPr, definedNames, extraBookRels;
  std::map<std::string, std::string> parts;  // name -> content, added last

  // Adds a worksheet and returns the package, so that calls can be chained. A sheet of another
  // type has to be pushed onto `sheets` directly.
  Package &sheet(std::string name, std::string rows, std::string after = "") {
    sheets.push_back({std::move(name), std::move(rows), std::move(after)});
    return *this;
  }

  // Builds every part anew from the fields, as a map that a test may still change, for instance by
  // erasing a part or editing a relationship, before it goes to MakeZip.
  std::map<std::string, std::string> members() const {
    std::map<std::string, std::string> m;
    // The list of content types is left empty. The tests below read such packages without a
    // problem, so the reader must find its parts through the relationships.
    m["[Content_Types].xml"] =
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";
    m["_rels/.rels"] = std::string(
                           "<Relationships xmlns=\"http://schemas.openxmlformats.org/"
                           "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"") +
                       kRelTypes + "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
    std::string book = std::string("<workbook xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs +
                       "\">" + workbookPr + "<sheets>";
    std::string rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
        "relationships\">";
    // The number i + 1 ties the three places together: for the second sheet the workbook names
    // rId2, the relationship rId2 targets worksheets/sheet2.xml, and the part is stored as
    // xl/worksheets/sheet2.xml.
    for (size_t i = 0; i < sheets.size(); ++i) {
      std::string n = std::to_string(i + 1);
      book +=
          "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
      // The target is relative to the folder of the workbook part, xl/, so the member name below
      // has that folder in front and the relationship does not.
      std::string folder = sheets[i].type == "worksheet" ? "worksheets/sheet" : "charts/chart";
      rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kRelTypes + sheets[i].type +
              "\" Target=\"" + folder + n + ".xml\"/>";
      // A chart sheet gets a worksheet body too. What tells it apart is its relationship type, not
      // its content.
      m["xl/" + folder + n + ".xml"] =
          std::string("<worksheet xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs +
          "\"><sheetData>" + sheets[i].rows + "</sheetData>" + sheets[i].after + "</worksheet>";
    }
    book += "</sheets>" + definedNames + "</workbook>";
    m["xl/workbook.xml"] = book;
    m["xl/_rels/workbook.xml.rels"] = rels + extraBookRels + "</Relationships>";
    // Assigned after the generated parts, so an entry of the same name replaces the generated one,
    // as tests do with a whole sheet part or _rels/.rels.
    for (const auto &[name, content] : parts) m[name] = content;
    return m;
  }
  // The shortcut for packages that need no change after members().
  std::string zip() const { return MakeZip(members()); }
};

// A relationship of one of the standard types. The target is relative to the folder of the part
// that owns the relationships: "sharedStrings.xml" in the workbook's list means
// xl/sharedStrings.xml.
std::string BookRel(const std::string &id, const std::string &type, const std::string &target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kRelTypes + type + "\" Target=\"" + target +
         "\"/>";
}

// The result of reading a package.
struct Read {
  Workbook book;
  // Problems are faults found in the input. Notes tell of things left out by design, such as a
  // chart sheet, and a book can have notes without any problem.
  std::vector<std::string> problems, notes;
  bool ok = false;
  std::string savedAt;

  // Gives 0 when the book has no sheet of that name, so a misspelt name shows up as a failed
  // expectation and not as an exception.
  uint32_t sheet(std::u16string_view name) const { return book.findSheet(name).value_or(0); }
  // A constant cell's value, or a formula cell's saved value.
  std::string value(std::u16string_view sheetName, std::string_view a1) const {
    CellAddress at = At(sheet(sheetName), a1);
    // The saved value is asked for first because the inner cells of an array range have a saved
    // value but no cell of their own.
    if (const Value *saved = book.savedValue(at)) return Show(*saved);
    const Cell *c = book.impl().find(at);
    // A formula without a saved value looks the same as a missing cell here. A test that must tell
    // them apart asks the book for the saved value itself.
    if (!c || c->kind == CellKind::Formula) return "(empty)";
    return Show(book.impl().constant(*c));
  }
  // A formula cell's text, or "" for other cells.
  std::string formula(std::u16string_view sheetName, std::string_view a1) const {
    const Cell *c = book.impl().find(At(sheet(sheetName), a1));
    if (!c || c->kind != CellKind::Formula) return "";
    std::u16string made;
    return ToUtf8(book.impl().formulaText(c->index, made));
  }
  // Null for a formula that needs no more than its text, such as a plain A1*2. Tests check for
  // that before they look into the form.
  const FormulaForm *form(std::u16string_view sheetName, std::string_view a1) const {
    return book.formulaForm(At(sheet(sheetName), a1));
  }
  // Joined only for the failure messages, one problem to a line.
  std::string allProblems() const {
    std::string all;
    for (const std::string &p : problems) all += p + "\n";
    return all;
  }
  // Whether one problem contains every one of `parts`.
  bool hasProblem(std::initializer_list<std::string_view> parts) const {
    // The parts must all occur in the same problem. A place named in one problem and a reason
    // named in another do not count as a match.
    for (const std::string &p : problems) {
      bool all = true;
      for (std::string_view part : parts) all &= p.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
};

// Reads `bytes` as the file Book.xlsx in a temporary folder.
void ReadBytes(const std::string &bytes, Read &r, ReadOptions options = {}) {
  TempDir dir;
  // The file name matters: the tests expect problems to begin with "Book.xlsx: " and the book to
  // carry this name.
  std::string path = dir.write("Book.xlsx", bytes);
  XlsxReader reader(options);
  // The read comes first, since the notes and the saving time below are results the reader holds
  // once it has run.
  r.ok = reader.read(path, r.book, r.problems);
  r.notes = reader.notes();
  r.savedAt = reader.savedAt();
}

// The attributes are pasted directly after the reference, so they have to begin with a space, as
// in " t=\"s\"". An empty inner text gives a cell without a value.
std::string CellXml(const char *ref, const char *attrs, const std::string &inner) {
  return std::string("<c r=\"") + ref + "\"" + attrs + ">" + inner + "</c>";
}

// ---------------------------------------------------------------- values

TEST(XlsxReader, ReadsEveryCellType) {
  // One row with a cell for each value of the t attribute, given and left out, and last a cell
  // that has only a style.
  Package p;
  p.sheet("Types",
          "<row r=\"1\">" + CellXml("A1", "", "<v>1.5</v>") +
              CellXml("B1", " t=\"n\"", "<v>-2E-3</v>") + CellXml("C1", " t=\"s\"", "<v>0</v>") +
              CellXml("D1", " t=\"s\"", "<v>1</v>") +
              CellXml("E1", " t=\"inlineStr\"",
                      "<is><r><t>in</t></r><r><t xml:space=\"preserve\"> line</t></r></is>") +
              CellXml("F1", " t=\"b\"", "<v>1</v>") + CellXml("G1", " t=\"b\"", "<v>0</v>") +
              CellXml("H1", " t=\"e\"", "<v>#DIV/0!</v>") +
              CellXml("I1", " t=\"e\"", "<v>#N/A</v>") +
              CellXml("J1", " t=\"d\"", "<v>2024-01-15</v>") +
              CellXml("K1", " t=\"d\"", "<v>1900-02-28T12:00:00</v>") +
              CellXml("L1", " t=\"s\"", "<v>2</v>") + CellXml("M1", " s=\"3\"", "") + "</row>");
  p.extraBookRels = BookRel("rIdS", "sharedStrings", "sharedStrings.xml");
  // String 1 is rich text: its runs are joined and the phonetic text in <rPh> is left out, giving
  // "RichText". In string 2, _x0009_ stands for a tab, while _x005F_ stands for an underscore, so
  // that the _x0041_ after it stays literal text.
  p.parts["xl/sharedStrings.xml"] =
      std::string("<sst xmlns=\"") + kMainNs +
      "\"><si><t xml:space=\"preserve\">  two  spaces </t></si>"
      "<si><r><rPr><b/></rPr><t>Rich</t></r><r><t>Text</t></r><rPh sb=\"0\" eb=\"1\"><t>ruby</t>"
      "</rPh></si><si><t>tab_x0009_and_x005F_x0041_ &amp; &lt;</t></si></sst>";
  Read r;
  ReadBytes(p.zip(), r);
  ASSERT_TRUE(r.ok) << r.allProblems();
  EXPECT_TRUE(r.problems.empty()) << r.allProblems();
  // Dates become serial numbers: 2024-01-15 is 45306, and noon on 28 February 1900 is 59.5, day 59
  // and a half. The styled cell M1 without a value reads as empty.
  const std::pair<const char *, const char *> expected[] = {
      {"A1", "1.5"},          {"B1", "-0.002"},      {"C1", "\"  two  spaces \""},
      {"D1", "\"RichText\""}, {"E1", "\"in line\""}, {"F1", "TRUE"},
      {"G1", "FALSE"},        {"H1", "#DIV/0!"},     {"I1", "#N/A"},
      {"J1", "45306"},        {"K1", "59.5"},        {"L1", "\"tab\tand_x0041_ & <\""},
      {"M1", "(empty)"}};
  for (const auto &[cell, value] : expected) EXPECT_EQ(r.value(u"Types", cell), value) << cell;
  // The book takes the file's name without its folder.
  EXPECT_EQ(ToUtf8(r.book.name()), "Book.xlsx");
}

// Cells showing one shared string share the book's one copy of it: changing
// one of them must leave the others, and the string's slot, as they were.
TEST(XlsxReader, CellsOfOneSharedStringKeepItWhenOneIsOverwritten) {
  Package p;
  // All three cells point at string 0, so they start out on the same stored text.
  p.sheet("S", "<row r=\"1\">" + CellXml("A1", " t=\"s\"", "<v>0</v>") +
                   CellXml("B1", " t=\"s\"", "<v>0</v>") + CellXml("C1", " t=\"s\"", "<v>0</v>") +
                   "</row>");
  p.extraBookRels = BookRel("rIdS", "sharedStrings", "sharedStrings.xml");
  p.parts["xl/sharedStrings.xml"] = std::string("<sst xmlns=\"") + kMainNs +
                                    "\"><si><t>a text longer than a short one</t></si></sst>";
  Read r;
  ReadBytes(p.zip(), r);
  ASSERT_TRUE(r.ok) << r.allProblems();
  uint32_t s = r.sheet(u"S");
  // A1 gives up the shared string for a number, B1 replaces it by a text directly, and A1 then
  // takes a new text. If any of these steps wrote into the shared slot, C1 would change with it.
  r.book.setValue(At(s, "A1"), Value::number(5));
  r.book.setValue(At(s, "B1"), Value::text(u"own"));
  r.book.setValue(At(s, "A1"), Value::text(u"again"));
  EXPECT_EQ(r.value(u"S", "A1"), "\"again\"");
  EXPECT_EQ(r.value(u"S", "B1"), "\"own\"");
  EXPECT_EQ(r.value(u"S", "C1"), "\"a text longer than a short one\"");
}

// The used range a sheet states (<dimension>) only makes room for cells:
// cells outside it, and ranges too large or unreadable, read the same.
TEST(XlsxReader, CellsOutsideTheStatedUsedRangeAreRead) {
  // In turn: a range smaller than the data, one that misses A1 and F12, the whole sheet, for which
  // room for every cell would be far too much, and references that are not valid ranges.
  for (const char *ref : {"A1", "C3:E9", "A1:XFD1048576", "A0:B", ""}) {
    Package p;
    p.sheet("S", "");
    // The sheet part is written out in full because the generated one has no <dimension> element.
    p.parts["xl/worksheets/sheet1.xml"] =
        std::string("<worksheet xmlns=\"") + kMainNs + "\"><dimension ref=\"" + ref +
        "\"/><sheetData><row r=\"1\">" + CellXml("A1", "", "<v>1</v>") + "</row><row r=\"3\">" +
        CellXml("C3", "", "<v>2</v>") + "</row><row r=\"12\">" + CellXml("F12", "", "<v>3</v>") +
        "</row></sheetData></worksheet>";
    Read r;
    ReadBytes(p.zip(), r);
    ASSERT_TRUE(r.ok) << r.allProblems();
    EXPECT_TRUE(r.problems.empty()) << ref << ": " << r.allProblems();
    EXPECT_EQ(r.value(u"S", "A1"), "1") << ref;
    EXPECT_EQ(r.value(u"S", "C3"), "2") << ref;
    EXPECT_EQ(r.value(u"S", "F12"), "3") << ref;
    // D5 lies inside two of the stated ranges. Making room for it must not make it a cell.
    EXPECT_EQ(r.value(u"S", "D5"), "(empty)") << ref;
  }
}

TEST(XlsxReader, DatesFollowTheBooksDateSystem) {
  Package p;
  p.workbookPr = "<workbookPr date1904=\"1\"/>";
  // In the 1904 system 1 January 1904 is day 0, so six o'clock on 2 January is 1 + 6/24 = 1.25.
  p.sheet("S", "<row r=\"1\">" + CellXml("A1", " t=\"d\"", "<v>1904-01-02T06:00:00</v>") +
                   CellXml("B1", " t=\"d\"", "<v>2024-01-15</v>") + "</row>");
  Read r;
  ReadBytes(p.zip(), r);
  ASSERT_TRUE(r.ok) << r.allProblems();
  EXPECT_TRUE(r.book.date1904());
  EXPECT_EQ(r.value(u"S", "A1"), "1.25");
  EXPECT_EQ(r.value(u"S", "B1"), "43844");  // 45306 - 1462 days between the systems
}

TEST(XlsxReader, KeepsFormulasWithTheirSavedValuesAndFilePrefixes) {
  Package p;
  // The saved result's type is given on the cell as for a constant: str, b and e for text, logical
  // and error, and none for a number.
  p.sheet("F", "<row r=\"1\">" + CellXml("A1", "", "<v>2</v>") +
                   CellXml("B1", "", "<f>A1*2</f><v>4</v>") +
                   CellXml("C1", " t=\"str\"", "<f>_xlfn.CONCAT(\"_xlfn.\",A1)</f><v>_xlfn.2</v>") +
                   CellXml("D1", " t=\"b\"", "<f>A1&gt;1</f><v>1</v>") +
                   CellXml("E1", " t=\"e\"", "<f>1/0</f><v>#DIV/0!</v>") +
                   CellXml("F1", "", "<f>A1+1</f>") + "</row>");
  Read r;
  ReadBytes(p.zip(), r);
  ASSERT_TRUE(r.ok) << r.allProblems();
  EXPECT_TRUE(r.problems.empty()) << r.allProblems();
  EXPECT_EQ(r.formula(u"F", "B1"), "A1*2");
  EXPECT_EQ(r.value(u"F", "B1"), "4");
  // The text in the file is the formula itself, so there is nothing further to keep.
  EXPECT_EQ(r.form(u"F", "B1"), nullptr);
  // The prefix before the function is removed, but the same characters inside the string literal
  // are data and stay.
  EXPECT_EQ(r.formula(u"F", "C1"), "CONCAT(\"_xlfn.\",A1)");
  ASSERT_NE(r.form(u"F", "C1"), nullptr);
  // The text as the file has it is kept beside the cleaned one, so that the prefix is not lost.
  EXPECT_EQ(ToUtf8(r.form(u"F", "C1")->written), "_xlfn.CONCAT(\"_xlfn.\",A1)");
  EXPECT_EQ(r.value(u"F", "C1"), "\"_xlfn.2\"");
  EXPECT_EQ(r.value(u"F", "D1"), "TRUE");
  EXPECT_EQ(r.value(u"F", "E1"), "#DIV/0!");
  EXPECT_EQ(r.formula(u"F", "F1"), "A1+1");
  // Without a <v> there is no saved value at all, which differs from a saved empty one or a zero.
  EXPECT_EQ(r.book.savedValue(At(r.sheet(u"F"), "F1")), nullptr);
}

TEST(XlsxReader, MovesSharedFormulasToEachCellOfTheGroup) {
  // As Excel writes a fill down B2:B4 and a fill right C2:E2 of two groups.
  Package p;
  // Only B2 and C2 carry a text. The other cells name their group by si, and their text is the
  // anchor's moved by the distance from the anchor: B3 is one row below B2, so A2 becomes A3 and
  // A$1:A2 becomes A$1:A3, while $A$1 stays.
  p.sheet("S",
          "<row r=\"1\">" + CellXml("A1", "", "<v>10</v>") + "</row><row r=\"2\">" +
              CellXml("A2", "", "<v>1</v>") +
              CellXml("B2", "",
                      "<f t=\"shared\" ref=\"B2:B4\" si=\"0\">A2+$A$1+SUM(A$1:A2)</f><v>12</v>") +
              CellXml("C2", "", "<f t=\"shared\" ref=\"C2:E2\" si=\"1\">B2*2</f><v>24</v>") +
              CellXml("D2", "", "<f t=\"shared\" si=\"1\"/><v>48</v>") +
              CellXml("E2", "", "<f t=\"shared\" si=\"1\"/><v>96</v>") + "</row><row r=\"3\">" +
              CellXml("A3", "", "<v>2</v>") +
              CellXml("B3", "", "<f t=\"shared\" si=\"0\"/><v>15</v>") + "</row><row r=\"4\">" +
              CellXml("B4", "", "<f t=\"shared\" si=\"0\"/><v>13</v>") + "</row>");
  Read r;
  ReadBytes(p.zip(), r);
  ASSERT_TRUE(r.ok) << r.allProblems();
  EXPECT_TRUE(r.problems.empty()) << r.allProblems();
  const std::pair<const char *, const char *> expected[] = {{"B2", "A2+$A$1+SUM(A$1:A2)"},
                                                            {"B3", "A3+$A$1+SUM(A$1:A3)"},
                                                            {"B4", "A4+$A$1+SUM(A$1:A4)"},
                                                            {"C2", "B2*2"},
                                                            {"D2", "C2*2"},
                                                            {"E2", "D2*2"}};
  for (const auto &[cell, text] : expected) {
    EXPECT_EQ(r.formula(u"S", cell), text) << cell;
    // ASSERT rather than EXPECT, because the next line follows the pointer.
    ASSERT_NE(r.form(u"S", cell), nullptr) << cell;
    // The group's number is kept with every cell, the anchor included. Column B belongs to group 0
    // and row 2 from C on to group 1.
    EXPECT_EQ(r.form(u"S", cell)->sharedGroup, cell[0] == 'B' ? 0 : 1) << cell;
  }
  // Nothing is recalculated in this test, so these are the values of the <v> elements as they
  // stand in the XML.
  EXPECT_EQ(r.value(u"S", "B3"), "15");
  EXPECT_EQ(r.value(u"S", "E2"), "96");
}

// Members take their text from the anchor of their own group: a group
// number opened again later in the sheet, the same number on another
// sheet, and a group whose text carries function prefixes.
TEST(XlsxReader, SharedMembersFollowTheirOwnAnchor) {
  // Writes one cell of group 0. With an anchor text the cell opens the group, and with null it is
  // a member that carries only the group's number.
  auto shared = [](const char *cell, const char *anchor, const char *saved) {
    std::string f = anchor
                        ? std::string("<f t=\"shared\" ref=\"A1:A9\" si=\"0\">") + anchor + "</f>"
                        : std::string("<f t=\"shared\" si=\"0\"/>");
    return CellXml(cell, "", f + "<v>" + saved + "</v>");
  };
  auto row = [](int n, const std::string &cells) {
    return "<row r=\"" + std::to_string(n) + "\">" + cells + "</row>";
  };
  Package p;
  // Group 0 is opened at A1 and again at A3. A2 has to follow the first anchor, giving B2*2, and
  // A4 the second, giving B4+100. A lookup that kept only the last anchor for a number would get
  // A2 wrong.
  p.sheet("S", row(1, shared("A1", "B1*2", "0")) + row(2, shared("A2", nullptr, "0")) +
                   row(3, shared("A3", "B3+100", "100")) + row(4, shared("A4", nullptr, "100")));
  // The second sheet uses number 0 once more, so groups must be kept apart by sheet. Its member A2
  // must get the anchor's text both moved and without the prefix.
  p.sheet("T",
          row(1, shared("A1", "_xlfn.CONCAT(B1,\"x\")", "x")) + row(2, shared("A2", nullptr, "x")));
  Read r;
  ReadBytes(p.zip(), r);
  ASSERT_TRUE(r.ok) << r.allProblems();
  const std::tuple<const char16_t *, const char *, const char *> expected[] = {
      {u"S", "A1", "B1*2"},
      {u"S", "A2", "B2*2"},
      {u"S", "A3", "B3+100"},
      {u"S", "A4", "B4+100"},
      {u"T", "A1", "CONCAT(B1,\"x\")"},
      {u"T", "A2", "CONCAT(B2,\"x\")"}};
  Evaluator ev(r.book);
  // The functions have to be defined before the recalculation, or CONCAT would not be known to the
  // evaluator.
  DefineBuiltins(ev);
  ev.recalculate();
  for (const auto &[sheet, cell, text] : expected) {
    EXPECT_EQ(r.formula(sheet, cell), text) << cell;
    // The text is asked for in two ways, from the book and from the evaluator, and both have to
    // give the member's moved text and not the anchor's.
    EXPECT_EQ(ToUtf8(ev.formulaText(At(r.sheet(sheet), cell))), text) << cell;
  }
  // B4 is empty and counts as 0, so B4+100 gives 100. On sheet T, CONCAT of the empty B2 and "x"
  // gives "x".
  EXPECT_EQ(Show(ev.cellValue(At(r.sheet(u"S"), "A4"))), "100");
  EXPECT_EQ(Show(ev.cellValue(At(r.sheet(u"T"), "A2"))), "\"x\"");
  // The prefixed group goes back as the file has it: the anchor's text
  // with its prefix, the member by its group's number.
  ASSERT_NE(r.form(u"T", "A2"), nullptr);
  EXPECT_EQ(r.form(u"T", "A2")->sharedGroup, 0);
  std::string bytes, error;
  // The book is written to memory and opened again as a ZIP archive, so that the XML of the second
  // sheet can be searched directly.
  ASSERT_TRUE(XlsxBytes(ev, false, bytes, error)) << error;
  std::unique_ptr<ZipArchive> zip = ZipArchive::OpenMemory(bytes.data(), bytes.size(), {}, error);
  ASSERT_NE(zip, nullptr) << error;
  std::string t;
  ASSERT_TRUE(zip->read("xl/worksheets/sheet2.xml", t, error)) << error;
  // The range written is A1:A2, the cells that are really in the group, although the range read
  // was A1:A9.
  EXPECT_NE(t.find("<f t=\"shared\" ref=\"A1:A2\" si=\"0\">_xlfn.CONCAT(B1,&quot;x&quot;)</f>"),
            std::string::npos)
      << t;
  // The member goes out without a text of its own. Its cell has the type str because its result is
  // a text.
  EXPECT_NE(t.find("<c r=\"A2\" t=\"str\"><f t=\"shared\" si=\"0\"/>"), std::string::npos) << t;
  EXPECT_EQ(r.form(u"S", "A4")->sharedGroup, 0);
}

// Excel saves the errors newer than the C API's as #VALUE! with a value
// metadata index (vm) leading through xl/metadata.xml to a rich value of the
// _error structure, whose errorType is ERROR.TYPE's number less one
// (calc_tests/INFORMATION/ERROR.TYPE.xlsx: #CALC! is 13, #SPILL! 8).
TEST(XlsxReader, ErrorsNewerThanTheCApiComeFromTheirRichValues) {
  const std::string richRel = "http://schemas.microsoft.com/office/2017/06/relationships/";
  const std::string richNs = "http://schemas.microsoft.com/office/spreadsheetml/2017/richdata";
  // One block of future metadata whose only content is the number, counted from 0, of a rich
  // value.
  auto rvb = [](int i) {
    return "<bk><extLst><ext uri=\"{3e2802c4-a4d2-4d8b-9148-e3be6c30e623}\"><xlrd:rvb i=\"" +
           std::to_string(i) + "\"/></ext></extLst></bk>";
  };
  Package p;
  // The index vm counts from 1. For A1 the way is: vm 1, first <bk> of valueMetadata, v=0, first
  // future block, rich value 0, structure 0 (_error), errorType 13, hence #CALC!. For B1 the same
  // way leads to rich value 1 with errorType 8, hence #SPILL!.
  p.sheet("E", "<row r=\"1\">" + CellXml("A1", " t=\"e\" vm=\"1\"", "<v>#VALUE!</v>") +
                   CellXml("B1", " t=\"e\" vm=\"2\"", "<f>A2</f><v>#VALUE!</v>") +
                   CellXml("C1", " t=\"e\"", "<v>#VALUE!</v>") +
                   CellXml("D1", " t=\"e\" vm=\"3\"", "<v>#N/A</v>") + "</row>");
  // The two rich value relationships have a different type prefix from the standard one, so
  // BookRel can write only the first of the three.
  p.extraBookRels = BookRel("rIdM", "sheetMetadata", "metadata.xml") +
                    "<Relationship Id=\"rIdR\" Type=\"" + richRel +
                    "rdRichValue\" Target=\"richData/rdrichvalue.xml\"/><Relationship Id=\"rIdS\" "
                    "Type=\"" +
                    richRel +
                    "rdRichValueStructure\" Target=\"richData/rdrichvaluestructure.xml\"/>";
  // vm 3 names a rich value of another structure: its <v> stands.
  p.parts["xl/metadata.xml"] =
      std::string("<metadata xmlns=\"") + kMainNs + "\" xmlns:xlrd=\"" + richNs +
      "\"><metadataTypes count=\"1\"><metadataType name=\"XLRICHVALUE\"/></metadataTypes>"
      "<futureMetadata name=\"XLRICHVALUE\" count=\"3\">" +
      rvb(0) + rvb(1) + rvb(2) +
      "</futureMetadata><valueMetadata count=\"3\"><bk><rc t=\"1\" v=\"0\"/></bk><bk><rc t=\"1\" "
      "v=\"1\"/></bk><bk><rc t=\"1\" v=\"2\"/></bk></valueMetadata></metadata>";
  p.parts["xl/richData/rdrichvalue.xml"] =
      "<rvData xmlns=\"" + richNs +
      "\" count=\"3\"><rv s=\"0\"><v>13</v><v>0</v></rv><rv s=\"0\"><v>8</v><v>0</v></rv>"
      "<rv s=\"1\"><v>13</v></rv></rvData>";
  // The values of an <rv> follow the order of the keys in its structure, so the first <v> is the
  // errorType. The second structure has the same key but another type name, which must keep it
  // from being taken for an error.
  p.parts["xl/richData/rdrichvaluestructure.xml"] =
      "<rvStructures xmlns=\"" + richNs +
      "\" count=\"2\"><s t=\"_error\"><k n=\"errorType\" t=\"i\"/><k n=\"subType\" "
      "t=\"i\"/></s><s t=\"_other\"><k n=\"errorType\" t=\"i\"/></s></rvStructures>";
  Read r;
  ReadBytes(p.zip(), r);
  ASSERT_TRUE(r.ok) << r.allProblems();
  EXPECT_TRUE(r.problems.empty()) << r.allProblems();
  // The displayed value comes from the rich value and not from the #VALUE! in the cell, for a
  // constant (A1) as well as for a formula's saved result (B1).
  EXPECT_EQ(r.value(u"E", "A1"), Show(Value::error(ErrorCode::Calc)));
  EXPECT_EQ(r.value(u"E", "B1"), Show(Value::error(ErrorCode::Spill)));
  // A genuine #VALUE! has no vm and stays what it is.
  EXPECT_EQ(r.value(u"E", "C1"), "#VALUE!");
  EXPECT_EQ(r.value(u"E", "D1"), "#N/A");
}

TEST(XlsxReader, ArrayAndDynamicArrayFormulasKeepTheirRanges) {
  Package p;
  // Three array formulas: D1 without cell metadata, G1 with cm 1 and H1 with cm 2. The index cm
  // counts from 1, so cm 1 leads to record 0 with fDynamic on, and cm 2 to record 1 with fDynamic
  // off. Only G1 is therefore a dynamic array.
  p.sheet("S", "<row r=\"1\">" + CellXml("A1", "", "<v>1</v>") + CellXml("B1", "", "<v>2</v>") +
                   CellXml("D1", "", "<f t=\"array\" ref=\"D1:E2\">A1:B2*10</f><v>10</v>") +
                   CellXml("E1", "", "<v>20</v>") +
                   CellXml("G1", " cm=\"1\"",
                           "<f t=\"array\" ref=\"G1:G2\">_xlfn._xlws.SORT(A1:A2)</f><v>1</v>") +
                   CellXml("H1", " cm=\"2\"", "<f t=\"array\" ref=\"H1\">SUM(A1:B1)</f><v>3</v>") +
                   "</row><row r=\"2\">" + CellXml("A2", "", "<v>3</v>") +
                   CellXml("D2", "", "<v>30</v>") + CellXml("E2", " t=\"e\"", "<v>#N/A</v>") +
                   CellXml("G2", "", "<v>3</v>") + "</row>");
  p.extraBookRels = BookRel("rIdM", "sheetMetadata", "metadata.xml");
  // Two cell metadata records: the first the dynamic-array one, the second
  // pointing at a record without fDynamic.
  p.parts["xl/metadata.xml"] =
      std::string("<metadata xmlns=\"") + kMainNs +
      "\" xmlns:xda=\"http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray\">"
      "<metadataTypes count=\"1\"><metadataType name=\"XLDAPR\" minSupportedVersion=\"120000\"/>"
      "</metadataTypes><futureMetadata name=\"XLDAPR\" count=\"2\"><bk><extLst><ext "
      "uri=\"{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}\"><xda:dynamicArrayProperties fDynamic=\"1\" "
      "fCollapsed=\"0\"/></ext></extLst></bk><bk><extLst><ext "
      "uri=\"x\"><xda:dynamicArrayProperties "
      "fDynamic=\"0\" fCollapsed=\"0\"/></ext></extLst></bk></futureMetadata><cellMetadata "
      "count=\"2\"><bk><rc t=\"1\" v=\"0\"/></bk><bk><rc t=\"1\" v=\"1\"/></bk></cellMetadata>"
      "</metadata>";
  Read r;
  ReadBytes(p.zip(), r);
  ASSERT_TRUE(r.ok) << r.allProblems();
  EXPECT_TRUE(r.problems.empty()) << r.allProblems();
  const FormulaForm *d1 = r.form(u"S", "D1");
  ASSERT_NE(d1, nullptr);
  EXPECT_TRUE(d1->isArray);
  EXPECT_FALSE(d1->isDynamic);
  // An Area lists first row, last row, first column and last column from zero: D1:E2 is rows 0 to
  // 1 and columns 3 to 4.
  EXPECT_EQ(d1->arrayRange, (Area{0, 1, 3, 4}));
  EXPECT_EQ(r.formula(u"S", "D1"), "A1:B2*10");
  // The range's other cells hold only saved values.
  for (const char *cell : {"E1", "D2", "E2", "G2"}) {
    EXPECT_EQ(r.formula(u"S", cell), "") << cell;
    // These cells must not be stored as constants. They belong to the array's result, and a
    // constant there would stand in its way when the formula fills its range.
    EXPECT_EQ(r.book.impl().find(At(r.sheet(u"S"), cell)), nullptr) << cell;
  }
  EXPECT_EQ(r.value(u"S", "E1"), "20");
  EXPECT_EQ(r.value(u"S", "D2"), "30");
  EXPECT_EQ(r.value(u"S", "E2"), "#N/A");
  const FormulaForm *g1 = r.form(u"S", "G1");
  ASSERT_NE(g1, nullptr);
  EXPECT_TRUE(g1->isArray && g1->isDynamic);
  EXPECT_EQ(g1->arrayRange, (Area{0, 1, 6, 6}));
  EXPECT_EQ(r.formula(u"S", "G1"), "SORT(A1:A2)");
  EXPECT_EQ(ToUtf8(g1->written), "_xlfn._xlws.SORT(A1:A2)");
  EXPECT_EQ(r.value(u"S", "G2"), "3");
  // Having cell metadata is not enough: H1 stays an ordinary array formula because its record
  // turns fDynamic off.
  const FormulaForm *h1 = r.form(u"S", "H1");
  ASSERT_NE(h1, nullptr);
  EXPECT_TRUE(h1->isArray);
  EXPECT_FALSE(h1->isDynamic);
  // A2 lies outside every array range: an ordinary constant.
  EXPECT_NE(r.book.impl().find(At(r.sheet(u"S"), "A2")), nullptr);
}

TEST(XlsxReader, ReadsNamesHiddenRowsTablesAndSkipsChartSheets) {
  Package p;
  // The second row is hidden, and the third says hidden="0", which must read as visible and not as
  // hidden because the attribute is there.
  p.sheet("Data",
          "<row r=\"1\">" + CellXml("A1", " t=\"inlineStr\"", "<is><t>Qty</t></is>") +
              "</row><row r=\"2\" hidden=\"1\">" + CellXml("A2", "", "<v>5</v>") +
              "</row><row r=\"3\" hidden=\"0\">" + CellXml("A3", "", "<v>6</v>") + "</row>",
          "<tableParts count=\"1\"><tablePart r:id=\"rIdT\"/></tableParts>");
  // Pushed directly, since sheet() cannot set the type. It stands between the two worksheets so
  // that positions in the file and in the book differ.
  p.sheets.push_back({"Chart1", "", "", "chartsheet"});
  p.sheet("Other", "<row r=\"1\">" + CellXml("A1", "", "<v>7</v>") + "</row>");
  // Rate exists for the whole book and for one sheet. Print belongs to the chart sheet and goes
  // with it, leaving a note. Far points into another workbook, so its formula becomes #REF!, also
  // with a note.
  p.definedNames =
      "<definedNames><definedName name=\"Rate\">0.5</definedName>"
      "<definedName name=\"Rate\" localSheetId=\"2\">Data!$A$2</definedName>"
      "<definedName name=\"Print\" localSheetId=\"1\">Chart1!$A$1</definedName>"
      "<definedName name=\"Joined\" hidden=\"1\">_xlfn.CONCAT(Data!$A$1,\"x\")</definedName>"
      "<definedName name=\"Far\">[1]Sheet1!$A$1</definedName></definedNames>";
  // Relationships of a sheet start from xl/worksheets/, so the target goes up one folder to reach
  // xl/tables/.
  p.parts["xl/worksheets/_rels/sheet1.xml.rels"] =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
      BookRel("rIdT", "table", "../tables/table1.xml") + "</Relationships>";
  // The name and the display name differ on purpose, so that mixing them up would show. There is
  // no headerRowCount, which means one header row, and _x0020_ in the column name stands for a
  // space.
  p.parts["xl/tables/table1.xml"] =
      std::string("<table xmlns=\"") + kMainNs +
      "\" id=\"1\" name=\"Table1\" displayName=\"Sales\" ref=\"A1:A3\" totalsRowCount=\"1\">"
      "<tableColumns count=\"1\"><tableColumn id=\"1\" "
      "name=\"Qty_x0020_\"/></tableColumns></table>";
  // Replaces the generated package relationships: the workbook is named by an absolute path,
  // beginning with "/", and the core properties part is added for the time of saving.
  p.parts["_rels/.rels"] =
      std::string(
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
          "relationships\"><Relationship Id=\"rId1\" Type=\"") +
      kRelTypes +
      "officeDocument\" Target=\"/xl/workbook.xml\"/><Relationship Id=\"rId2\" "
      "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
      "core-properties\" Target=\"docProps/core.xml\"/></Relationships>";
  p.parts["docProps/core.xml"] =
      "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
      "core-properties\" xmlns:dcterms=\"http://purl.org/dc/terms/\"><dcterms:modified>"
      "2026-07-30T14:38:00Z</dcterms:modified></cp:coreProperties>";
  Read r;
  ReadBytes(p.zip(), r);
  ASSERT_TRUE(r.ok) << r.allProblems();
  EXPECT_TRUE(r.problems.empty()) << r.allProblems();
  // The chart sheet is skipped, so Other is the book's second sheet although it is the file's
  // third.
  ASSERT_EQ(r.book.sheets().size(), 2u);
  EXPECT_EQ(ToUtf8(r.book.sheetName(r.book.sheets()[1])), "Other");
  ASSERT_EQ(r.notes.size(), 3u);  // the chart sheet, its name, the external name
  EXPECT_NE(r.notes[0].find("'Chart1' is a chart sheet"), std::string::npos) << r.notes[0];
  uint32_t data = r.sheet(u"Data"), other = r.sheet(u"Other");
  // Rows count from zero here: index 1 is row 2 of the sheet, the hidden one.
  EXPECT_TRUE(r.book.rowHidden(data, 1));
  EXPECT_FALSE(r.book.rowHidden(data, 2));
  // The lookup starts from a sheet and prefers that sheet's own name. From Data, which has none,
  // it finds the book's Rate, and from Other it finds the local one.
  const DefinedName *global = r.book.findDefinedName(u"Rate", data);
  const DefinedName *local = r.book.findDefinedName(u"Rate", other);
  ASSERT_TRUE(global && local);
  EXPECT_EQ(ToUtf8(global->formula), "0.5");
  // Scope 0 marks a name of the whole book.
  EXPECT_EQ(global->scopeSheet, 0u);
  EXPECT_EQ(ToUtf8(local->formula), "Data!$A$2");
  EXPECT_EQ(local->scopeSheet, other);  // localSheetId 2 counts the chart sheet
  const DefinedName *joined = r.book.findDefinedName(u"Joined", data);
  ASSERT_NE(joined, nullptr);
  EXPECT_TRUE(joined->hidden);
  EXPECT_EQ(ToUtf8(joined->formula), "CONCAT(Data!$A$1,\"x\")");
  EXPECT_EQ(ToUtf8(joined->written), "_xlfn.CONCAT(Data!$A$1,\"x\")");
  const DefinedName *far = r.book.findDefinedName(u"Far", data);
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(ToUtf8(far->formula), "#REF!");
  ASSERT_EQ(r.book.tables().size(), 1u);
  const TablePart &t = r.book.tables()[0];
  EXPECT_EQ(t.sheetId, data);
  EXPECT_EQ(ToUtf8(t.name), "Table1");
  EXPECT_EQ(ToUtf8(t.displayName), "Sales");
  // The range includes the header row and the totals row: A1:A3 is rows 0 to 2 of column 0.
  EXPECT_EQ(t.range, (Area{0, 2, 0, 0}));
  EXPECT_EQ(t.headerRows, 1);
  EXPECT_EQ(t.totalsRows, 1);
  ASSERT_EQ(t.columns.size(), 1u);
  EXPECT_EQ(ToUtf8(t.columns[0]), "Qty ");
  EXPECT_EQ(r.savedAt, "2026-07-30T14:38:00Z");
}

TEST(XlsxReader, ReadsFromMemoryAndThroughReaderFor) {
  Package p;
  p.sheet("M", "<row r=\"1\">" + CellXml("A1", "", "<v>3</v>") + "</row>");
  std::string bytes = p.zip();
  XlsxReader reader;
  Workbook book;
  std::vector<std::string> problems;
  // With no file on disk the name is passed in. Only its last part, without the folder, becomes
  // the book's name.
  ASSERT_TRUE(reader.readMemory(bytes.data(), bytes.size(), "dir/Mem.xlsm", book, problems));
  EXPECT_EQ(ToUtf8(book.name()), "Mem.xlsm");
  TempDir dir;
  // The extension says nothing about the format, so ReaderFor has to recognise the package by its
  // content. A text file gets the CSV reader.
  std::string path = dir.write("book.data", bytes);
  std::string why;
  std::unique_ptr<WorkbookReader> r = ReaderFor(path, why);
  ASSERT_NE(r, nullptr) << why;
  EXPECT_NE(dynamic_cast<XlsxReader *>(r.get()), nullptr);
  std::string csv = dir.write("plain.csv", "1,2\n");
  r = ReaderFor(csv, why);
  ASSERT_NE(r, nullptr) << why;
  EXPECT_NE(dynamic_cast<CsvReader *>(r.get()), nullptr);
}

// ---------------------------------------------------------------- bad input

// A book whose first sheet is sound and whose second holds `bad`.
Package WithBadSecondSheet(const std::string &bad) {
  // The sound sheet shows that the rest of the book survives. The bad one comes second, so its
  // part is xl/worksheets/sheet2.xml, the name the expected problems contain.
  Package p;
  p.sheet("Good", "<row r=\"1\">" + CellXml("A1", "", "<v>1</v>") + "</row>");
  p.sheet("Bad", bad);
  return p;
}

TEST(XlsxReaderBadInput, NotAZipOrATruncatedOne) {
  Package p;
  p.sheet("S", "<row r=\"1\">" + CellXml("A1", "", "<v>1</v>") + "</row>");
  std::string whole = p.zip();
  // A ZIP archive has its directory at the end, closed by a record of at least 22 bytes. Cutting
  // off the last 10 bytes damages that record, so the archive can't be opened even though all its
  // members are there.
  for (const std::string &bytes : {std::string("a,b\n1,2\n"), whole.substr(0, whole.size() / 2),
                                   whole.substr(0, whole.size() - 10)}) {
    Read r;
    ReadBytes(bytes, r);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.hasProblem({"Book.xlsx: cannot read the file as a ZIP package"}))
        << r.allProblems();
  }
}

TEST(XlsxReaderBadInput, DamagedMemberIsNamedAndTheOtherSheetsAreRead) {
  Package p = WithBadSecondSheet("<row r=\"1\">" + CellXml("A1", "", "<v>2</v>") + "</row>");
  std::map<std::string, std::string> m = p.members();
  // The second sheet is stored without compression so that its text can be found literally in the
  // archive's bytes and changed without altering any length.
  std::string bytes = MakeZip(m, {"xl/worksheets/sheet2.xml"});
  size_t at = bytes.find("<v>2</v>");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 3] = '3';  // the CRC no longer matches
  Read r;
  ReadBytes(bytes, r);
  // A damaged sheet is a problem of that sheet alone, and the read as a whole still succeeds.
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.hasProblem({"Book.xlsx: xl/worksheets/sheet2.xml:", "damaged"})) << r.allProblems();
  EXPECT_EQ(r.value(u"Good", "A1"), "1");
}

// A compound file holding streams of the given names in its root storage.
std::string CompoundFile(const std::vector<std::u16string> &streams) {
  // Three blocks of 512 bytes: the header, then sector 0 with the allocation table at offset 512,
  // then sector 1 with the directory at offset 1024. The streams have names but no content, as
  // only the names are looked at in these tests.
  std::string f(512 * 3, '\0');
  auto put32 = [&f](size_t at, uint32_t v) {
    // Numbers are stored with the lowest byte first, whatever the machine's own order.
    for (int i = 0; i < 4; ++i) f[at + i] = char(v >> (8 * i));
  };
  std::memcpy(f.data(), kCompoundFileMagic.data(), 8);
  f[0x18] = 0x3E;  // minor version
  f[0x1A] = 3;     // major version: 512-byte sectors
  f[0x1C] = char(0xFE), f[0x1D] = char(0xFF);
  f[0x1E] = 9;
  f[0x20] = 6;
  put32(0x2C, 1);           // one allocation table sector
  put32(0x30, 1);           // the directory at sector 1
  put32(0x44, 0xFFFFFFFE);  // no further table locations
  // The header has room for 109 sector numbers of the allocation table. The first is sector 0, and
  // the others are marked as unused.
  for (int i = 0; i < 109; ++i) put32(0x4C + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
  put32(512, 0xFFFFFFFD);      // sector 0: the table itself
  put32(512 + 4, 0xFFFFFFFE);  // sector 1: the directory, one sector long
  auto entry = [&f](size_t index, std::u16string_view name, uint8_t type) {
    // A directory entry takes 128 bytes, and the directory starts at 1024, so entry 1 lies at
    // 1152.
    size_t at = 1024 + 128 * index;
    for (size_t i = 0; i < name.size(); ++i) {
      // Names are UTF-16 with the low byte first.
      f[at + 2 * i] = char(name[i] & 0xFF);
      f[at + 2 * i + 1] = char(name[i] >> 8);
    }
    // The length of the name is in bytes and counts the terminating zero: "Book" gives 2 * (4 + 1)
    // = 10.
    f[at + 0x40] = char(2 * (name.size() + 1));
    f[at + 0x42] = char(type);
  };
  entry(0, u"Root Entry", 5);
  // One 512-byte sector holds four entries and the root takes the first, which leaves room for
  // three streams. Further names are ignored.
  for (size_t i = 0; i < streams.size() && i < 3; ++i) entry(i + 1, streams[i], 2);
  return f;
}

TEST(XlsxReaderBadInput, CompoundFilesAndBinaryWorkbooksAreRefusedWithTheReason) {
  Package xlsb;
  xlsb.sheet("S", "");
  // The package still has its xl/workbook.xml. The presence of xl/workbook.bin is enough for the
  // refusal.
  xlsb.parts["xl/workbook.bin"] = "binary";
  struct Case {
    std::string bytes;
    const char *reason;
  } cases[] = {
      {CompoundFile({u"EncryptionInfo", u"EncryptedPackage"}), "encrypted"},
      {CompoundFile({u"Workbook"}), "(.xls)"},
      {CompoundFile({u"Book"}), "(.xls)"},
      {CompoundFile({u"Other"}), "holds no workbook"},
      {CompoundFile({}).substr(0, 600), "damaged OLE"},
      {xlsb.zip(), "binary workbooks are not supported; save as .xlsx"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    std::string path = dir.write("Book.xlsx", c.bytes);
    std::string why;
    // A refusal is a null reader with the reason in `why`, which names the file first. The
    // extension .xlsx does not help a file whose content is something else.
    EXPECT_EQ(ReaderFor(path, why), nullptr) << c.reason;
    EXPECT_NE(why.find("Book.xlsx: "), std::string::npos) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

TEST(XlsxReaderBadInput, MissingWorkbookPartOrRelationships) {
  Package p;
  p.sheet("S", "");
  std::map<std::string, std::string> noBook = p.members(), noRels = p.members();
  // Each copy loses one part. In the first the relationship still names the workbook but the part
  // is gone, and in the second there is nothing that leads to the workbook. Without a workbook
  // there is nothing to read, so both fail as a whole.
  noBook.erase("xl/workbook.xml");
  noRels.erase("_rels/.rels");
  Read a, b;
  ReadBytes(MakeZip(noBook), a);
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.hasProblem({"Book.xlsx: xl/workbook.xml: the workbook part", "missing"}))
      << a.allProblems();
  ReadBytes(MakeZip(noRels), b);
  EXPECT_FALSE(b.ok);
  EXPECT_TRUE(b.hasProblem({"Book.xlsx: _rels/.rels: the part is missing"})) << b.allProblems();
}

TEST(XlsxReaderBadInput, RelationshipsToMissingPartsOrOutsideThePackage) {
  // Targets start from xl/. The first resolves to a path inside the package that has no part. In
  // the second the first ".." reaches the package's root and the next one would leave it. The last
  // two name places outside the package and must never be opened.
  const std::pair<const char *, const char *> targets[] = {
      {"worksheets/nothing.xml", "names the part xl/worksheets/nothing.xml, which is missing"},
      {"../../outside.xml", "a path that leaves the package (..)"},
      {"file:///etc/passwd", "an absolute location outside the package"},
      {"C:\\book\\sheet.xml", "an absolute location outside the package"},
  };
  for (const auto &[target, why] : targets) {
    Package p = WithBadSecondSheet("");
    std::map<std::string, std::string> m = p.members();
    // A reference into the map, so the replacement below changes the part that MakeZip then packs.
    std::string &rels = m["xl/_rels/workbook.xml.rels"];
    size_t at = rels.find("worksheets/sheet2.xml");
    rels.replace(at, std::strlen("worksheets/sheet2.xml"), target);
    Read r;
    ReadBytes(MakeZip(m), r);
    // Only the sheet behind rId2 is lost. The sound sheet is read as usual.
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.hasProblem({"Book.xlsx: xl/_rels/workbook.xml.rels: relationship rId2", why}))
        << target << "\n"
        << r.allProblems();
    EXPECT_EQ(r.value(u"Good", "A1"), "1");
  }
}

TEST(XlsxReaderBadInput, MalformedXmlIsPlacedAndEarlierCellsStay) {
  Package p = WithBadSecondSheet("<row r=\"1\">" + CellXml("A1", "", "<v>5</v>") +
                                 "</row>\n<row r=\"2\"><c r=\"A2\"><v>6</c></row>");
  Read r;
  ReadBytes(p.zip(), r);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.hasProblem({"Book.xlsx: xl/worksheets/sheet2.xml:2:", "mismatched tag"}))
      << r.allProblems();
  EXPECT_EQ(r.value(u"Bad", "A1"), "5");
  EXPECT_EQ(r.value(u"Good", "A1"), "1");
}

TEST(XlsxReaderBadInput, DocumentTypeAndEntityDeclarationsAreRefused) {
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>";
  Package p = WithBadSecondSheet("");
  std::map<std::string, std::string> m = p.members();
  // The part is replaced as a whole, because a DOCTYPE must come before the root element and
  // Package has no place for one there.
  m["xl/worksheets/sheet2.xml"] = laughs + "<worksheet xmlns=\"" + kMainNs +
                                  "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>"
                                  "&b;</t></is></c></row></sheetData></worksheet>";
  Read r;
  ReadBytes(MakeZip(m), r);
  // The refusal ends this part only, so its cell is missing while the book is still read.
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.hasProblem({"Book.xlsx: xl/worksheets/sheet2.xml:2:", "(DOCTYPE) is refused"}))
      << r.allProblems();
  EXPECT_EQ(r.value(u"Bad", "A1"), "(empty)");
  EXPECT_EQ(r.value(u"Good", "A1"), "1");
}

TEST(XlsxReaderBadInput, MembersThatInflateTooFarAreCutAtTheLimit) {
  std::string rows;
  // The 100 rows take about 4200 bytes, well before either limit below, so all of them are
  // inflated before the cut falls in the padding.
  for (int i = 1; i <= 100; ++i)
    rows += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\"><v>" +
            std::to_string(i) + "</v></c></row>";
  std::string padding(2000000, ' ');  // compresses far beyond 100:1
  struct Case {
    // The first number is the most bytes a member may inflate to. The other two work together:
    // past the second number, a ratio above the third stops the read. Each case sets the limit it
    // doesn't test out of reach, at 2^40 bytes.
    ZipLimits limits;
    const char *why;
  } cases[] = {
      {{20000, uint64_t(1) << 40, 1000}, "inflates past 20000 bytes; read stopped there"},
      {{uint64_t(1) << 40, 50000, 100},
       "inflates past 50000 bytes at a compression ratio over 100:1"},
  };
  for (const Case &c : cases) {
    // The padding sits in an XML comment, where it adds to the size of the part but not to its
    // cells.
    Package p = WithBadSecondSheet(rows + "<!--" + padding + "-->");
    Read r;
    ReadBytes(p.zip(), r, ReadOptions{c.limits});
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(
        r.hasProblem({"Book.xlsx: xl/worksheets/sheet2.xml: the part "
                      "xl/worksheets/sheet2.xml",
                      c.why}))
        << r.allProblems();
    EXPECT_EQ(r.value(u"Good", "A1"), "1");
    EXPECT_EQ(r.value(u"Bad", "A10"), "10");  // cells before the limit stay
  }
}

TEST(XlsxReaderBadInput, CellsOffTheSheetOutOfOrderOrTwice) {
  // XFE1 is one column past the last and row 1048577 one past the last row. B1 comes after C1 and
  // then a second time. Row 3 follows the bad row to show that reading goes on.
  Package p = WithBadSecondSheet("<row r=\"1\">" + CellXml("A1", "", "<v>1</v>") +
                                 CellXml("XFE1", "", "<v>2</v>") + CellXml("C1", "", "<v>3</v>") +
                                 CellXml("B1", "", "<v>4</v>") + CellXml("B1", "", "<v>5</v>") +
                                 "</row><row r=\"1048577\"><c r=\"A1048577\"><v>6</v></c></row>"
                                 "<row r=\"3\">" +
                                 CellXml("A3", "", "<v>7</v>") + "</row>");
  Read r;
  ReadBytes(p.zip(), r);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.hasProblem({"xl/worksheets/sheet2.xml:1:", "'XFE1' is not a cell of the sheet"}))
      << r.allProblems();
  EXPECT_TRUE(r.hasProblem({"sheet2.xml:1:", "Bad!B1: the cell comes after C1"}))
      << r.allProblems();
  EXPECT_TRUE(r.hasProblem({"sheet2.xml:1:", "Bad!B1: the cell is given twice"}))
      << r.allProblems();
  EXPECT_TRUE(r.hasProblem({"sheet2.xml:1:", "row 1048577 is not a row of the sheet"}))
      << r.allProblems();
  // Out of order or twice is reported, yet the cells are kept. Of the two B1 cells the later one
  // counts, so its value is 5.
  EXPECT_EQ(r.value(u"Bad", "C1"), "3");
  EXPECT_EQ(r.value(u"Bad", "B1"), "5");
  EXPECT_EQ(r.value(u"Bad", "A3"), "7");
  EXPECT_EQ(r.value(u"Good", "A1"), "1");
}

TEST(XlsxReaderBadInput, FormulasThatCannotBeEvaluatedGetRefErrors) {
  // Three formulas without a usable text: a member of a group that was never opened, a reference
  // into another workbook, and a data table.
  Package p = WithBadSecondSheet(
      "<row r=\"1\">" + CellXml("A1", "", "<f t=\"shared\" si=\"4\"/><v>1</v>") +
      CellXml("B1", "", "<f>[1]Sheet1!A1*2</f><v>8</v>") +
      CellXml("C1", "",
              "<f t=\"dataTable\" ref=\"C1:C2\" dt2D=\"0\" dtr=\"0\" r1=\"A1\"/><v>9</v>") +
      "</row><row r=\"2\">" + CellXml("C2", "", "<v>10</v>") + "</row>");
  Read r;
  ReadBytes(p.zip(), r);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.hasProblem({"sheet2.xml:1:", "Bad!A1: shared formula group 4 is not defined"}))
      << r.allProblems();
  EXPECT_TRUE(r.hasProblem({"sheet2.xml:1:", "Bad!B1: =[1]Sheet1!A1*2 refers to another workbook"}))
      << r.allProblems();
  EXPECT_TRUE(r.hasProblem({"sheet2.xml:1:", "Bad!C1: a data table"})) << r.allProblems();
  // The formula becomes #REF! so that a recalculation shows an error and not a wrong number.
  for (const char *cell : {"A1", "B1", "C1"}) EXPECT_EQ(r.formula(u"Bad", cell), "#REF!") << cell;
  // The original text is kept beside the replacement, so that it is not lost.
  EXPECT_EQ(ToUtf8(r.form(u"Bad", "B1")->written), "[1]Sheet1!A1*2");
  // The data table's range, C1:C2, is kept like that of an array: rows 0 to 1 in column 2.
  EXPECT_EQ(r.form(u"Bad", "C1")->arrayRange, (Area{0, 1, 2, 2}));
  // The saved values stay, both of the replaced formula and, below, of the data table's second
  // cell.
  EXPECT_EQ(r.value(u"Bad", "B1"), "8");
  EXPECT_EQ(r.value(u"Bad", "C2"), "10");
  EXPECT_EQ(r.value(u"Good", "A1"), "1");
}

TEST(XlsxReaderBadInput, TextsLongerThanACellHoldsAreCut) {
  // Longer than the 32767 characters a cell can hold. It is used once as an inline string and once
  // as a shared one.
  std::string longText(40000, 'x');
  Package p = WithBadSecondSheet(
      "<row r=\"1\">" + CellXml("A1", " t=\"inlineStr\"", "<is><t>" + longText + "</t></is>") +
      CellXml("B1", " t=\"s\"", "<v>0</v>") + "</row>");
  p.extraBookRels = BookRel("rIdS", "sharedStrings", "sharedStrings.xml");
  p.parts["xl/sharedStrings.xml"] =
      std::string("<sst xmlns=\"") + kMainNs + "\"><si><t>" + longText + "</t></si></sst>";
  Read r;
  ReadBytes(p.zip(), r);
  EXPECT_TRUE(r.ok);
  // A shared string is cut where it is defined, so the problem names its part and number and not
  // the cell B1 that shows it. The inline text is reported at its cell.
  EXPECT_TRUE(r.hasProblem({"xl/sharedStrings.xml:1:", "shared string 0 cut to the 32767"}))
      << r.allProblems();
  EXPECT_TRUE(r.hasProblem({"sheet2.xml:1:", "Bad!A1: text cut to the 32767"})) << r.allProblems();
  for (const char *cell : {"A1", "B1"})
    EXPECT_EQ(r.value(u"Bad", cell), "\"" + std::string(32767, 'x') + "\"") << cell;
  EXPECT_EQ(r.value(u"Good", "A1"), "1");
}

// ---------------------------------------------------------------- reading on threads

// A worksheet part around `rows` (the XML inside <sheetData>); `root` and
// `prefix` let a test put the elements under a namespace prefix.
std::string SheetXml(const std::string &rows, const std::string &prefix = "") {
  // The prefix comes with its colon, as in "x:", which is cut off to declare the namespace as
  // xmlns:x. The rows are pasted in unchanged, so the caller has to put the prefix on their
  // elements.
  std::string xmlns = prefix.empty() ? "xmlns" : "xmlns:" + prefix.substr(0, prefix.size() - 1);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<" + prefix +
         "worksheet " + xmlns + "=\"" + kMainNs + "\" xmlns:r=\"" + kRelNs +
         "\" xmlns:x14ac=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac\">"
         "<" +
         prefix + "dimension ref=\"A1:I9\"/><" + prefix + "sheetData>" + rows + "</" + prefix +
         "sheetData></" + prefix + "worksheet>";
}

// `rows` rows of every kind of cell: numbers, shared and inline strings in
// characters of one to four bytes, logicals, errors, a shared formula over
// column F, array formulas, formulas with a text result and a prefix; rows
// and cells without r, hidden rows, Excel's prefixed row attribute, and line
// ends of each kind between rows. Now and then a cell that is reported: a
// bad number, a cell given twice.
std::string EveryKindRows(int rows) {
  // Chosen by i % 4: none after row 4, a line feed after row 1, both characters after row 2 and a
  // carriage return alone after row 3.
  const char *lineEnds[] = {"", "\n", "\r\n", "\r"};
  std::string x;
  for (int i = 1; i <= rows; ++i) {
    std::string n = std::to_string(i), next = std::to_string(i + 1);
    // Rows 3, 10, 17 and so on have no number of their own and are the row after the one before. A
    // piece that starts at such a row can't tell its number from its own text.
    x += i % 7 == 3 ? std::string("<row") : "<row r=\"" + n + "\"";
    x += " spans=\"1:9\" x14ac:dyDescent=\"0.25\"";
    if (i % 11 == 0) x += " hidden=\"1\"";
    // The fourth cell has no reference, so it takes the column after C. Column C mixes characters
    // of two, three and four bytes in UTF-8.
    x += ">" + CellXml(("A" + n).c_str(), "", "<v>" + n + ".25</v>") +
         CellXml(("B" + n).c_str(), " t=\"s\"", "<v>" + std::to_string(i % 3) + "</v>") +
         CellXml(("C" + n).c_str(), " t=\"inlineStr\"",
                 "<is><t>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 " + n + "</t></is>") +
         "<c t=\"b\"><v>" + std::to_string(i % 2) + "</v></c>" +
         CellXml(("E" + n).c_str(), " t=\"e\"", "<v>#N/A</v>");
    // Only row 1 holds the text of column F. The members in all later rows need it, also when
    // another thread reads them in another piece.
    if (i == 1)
      x += "<c r=\"F1\"><f t=\"shared\" ref=\"F1:F" + std::to_string(rows) +
           "\" si=\"0\">A1*2+$A$1</f><v>0.75</v></c>";
    else
      x += "<c r=\"F" + n + "\"><f t=\"shared\" si=\"0\"/><v>" + n + "</v></c>";
    // Every 50 rows an array formula covers its own row and the next, as G51:G52. The second row
    // gives only a saved value, and a cut between the two rows must not turn it into a constant.
    if (i % 50 == 1)
      x += "<c r=\"G" + n + "\"><f t=\"array\" ref=\"G" + n + ":G" + next + "\">A" + n + ":A" +
           next + "</f><v>1</v></c>";
    else if (i % 50 == 2)
      x += "<c r=\"G" + n + "\"><v>2</v></c>";
    x += "<c r=\"H" + n + "\" t=\"str\"><f>_xlfn.CONCAT(\"a\",B" + n + ")</f><v>a" + n + "</v></c>";
    // The text x1 in a cell without a type is not a number, so rows 97, 194 and so on each give a
    // problem.
    if (i % 97 == 0) x += CellXml(("I" + n).c_str(), "", "<v>x1</v>");
    // Column H is already filled in every row, so this second cell is reported as given twice.
    if (i % 89 == 0) x += CellXml(("H" + n).c_str(), "", "<v>7</v>");
    x += std::string("</row>") + lineEnds[i % 4];
  }
  return x;
}

// A package of one sheet, Sheet1, whose part is `sheetXml`.
std::string OneSheetBook(const std::string &sheetXml) {
  Package p;
  p.sheet("Sheet1", "");
  // Replaces the part that sheet() has generated, so the caller decides the whole XML from the
  // declaration on. The three shared strings match the indexes 0 to 2 that EveryKindRows uses.
  p.parts["xl/worksheets/sheet1.xml"] = sheetXml;
  p.extraBookRels = BookRel("rIdS", "sharedStrings", "sharedStrings.xml");
  p.parts["xl/sharedStrings.xml"] = std::string("<sst xmlns=\"") + kMainNs +
                                    "\"><si><t>zero</t></si><si><t>one</t></si><si><t>"
                                    "two</t></si></sst>";
  return p.zip();
}

// Reads `bytes` on one thread into `serial`, then on several threads in
// pieces of several sizes: each read must give the same book, problems
// and notes.
void ExpectSameOnThreads(const std::string &bytes, Read &serial) {
  // One thread reads the part as a single stream. That result is the measure for all the others
  // and is left in `serial` for the caller to check further.
  ReadBytes(bytes, serial, ReadOptions{{}, 1});
  // The whole book as one text, so that a single comparison covers everything the dump shows.
  std::string book = iotest::DumpBook(serial.book);
  for (unsigned threads : {2u, 3u, 8u}) {
    // A piece of 1 byte is smaller than any row and asks for as many cuts as possible, while 5000
    // bytes hold several rows, so the cuts fall at different places.
    for (size_t piece : {size_t(1), size_t(300), size_t(5000)}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " + std::to_string(piece));
      Read r;
      ReadBytes(bytes, r, ReadOptions{{}, threads, piece});
      EXPECT_EQ(r.ok, serial.ok);
      // The lists must be equal in order too, so problems found by different threads have to come
      // out in the order of the file.
      EXPECT_EQ(r.problems, serial.problems);
      EXPECT_EQ(r.notes, serial.notes);
      EXPECT_EQ(iotest::DumpBook(r.book), book);
    }
  }
}

TEST(XlsxReaderThreads, EveryKindOfCellReadsTheSameOnThreads) {
  Read r;
  // With 3000 rows, the arrays, unnumbered rows and bad cells fall on many different sides of the
  // cuts.
  ExpectSameOnThreads(OneSheetBook(SheetXml(EveryKindRows(3000))), r);
  ASSERT_TRUE(r.ok);
  // What the XML says, and the problems it has.
  EXPECT_EQ(r.value(u"Sheet1", "A2999"), "2999.25");
  // 2999 leaves 2 when divided by 3, so the cell shows the third shared string.
  EXPECT_EQ(r.value(u"Sheet1", "B2999"), "\"two\"");
  EXPECT_EQ(r.value(u"Sheet1", "C2999"), "\"\u00e9\u20ac\U0001F600 2999\"");
  // 2999 % 7 is 3, so this row has no number, and the cell has no reference either. Its place
  // follows from its neighbours alone. The value is 2999 % 2 = 1.
  EXPECT_EQ(r.value(u"Sheet1", "D2999"), "TRUE");
  // The anchor F1 moved by 2998 rows: A1 becomes A2999 and $A$1 stays.
  EXPECT_EQ(r.formula(u"Sheet1", "F2999"), "A2999*2+$A$1");
  // 2951 % 50 is 1, so this is the last array: rows 2951 and 2952, counted from zero, in column 6.
  EXPECT_EQ(r.form(u"Sheet1", "G2951")->arrayRange, (Area{2950, 2951, 6, 6}));
  EXPECT_EQ(r.value(u"Sheet1", "G2952"), "2");
  EXPECT_EQ(r.formula(u"Sheet1", "H2999"), "CONCAT(\"a\",B2999)");
  EXPECT_TRUE(r.book.rowHidden(r.sheet(u"Sheet1"), 2992 - 1));  // row 2992: 11 * 272
  EXPECT_FALSE(r.book.rowHidden(r.sheet(u"Sheet1"), 2993 - 1));
  EXPECT_TRUE(r.hasProblem({"sheet1.xml:", "Sheet1!I97: 'x1' is not a number"})) << r.allProblems();
  EXPECT_TRUE(r.hasProblem({"sheet1.xml:", "Sheet1!H89: the cell is given twice"}))
      << r.allProblems();
}

TEST(XlsxReaderThreads, PartsThatCannotBeCutAreReadAsOne) {
  // A "<row" that a comment, CDATA or a processing instruction holds is no
  // place to cut; nor is a sheet whose elements carry a namespace prefix.
  std::string rows = EveryKindRows(800);
  // Row 401 has its number written out, as 401 % 7 is 2, so this text is sure to be found. The
  // traps below are placed just before it.
  size_t middle = rows.find("<row r=\"401\"");
  ASSERT_NE(middle, std::string::npos);
  struct Case {
    const char *what;
    std::string xml;
  } cases[] = {
      {"comment",
       SheetXml(rows.substr(0, middle) +
                "<!-- <row r=\"401\"><c r=\"A401\"><v>99</v></c></row> -->" + rows.substr(middle))},
      {"CDATA", SheetXml(rows.substr(0, middle) +
                         "<row r=\"400\"><c r=\"I400\" t=\"str\"><f>\"x\"</f><v><![CDATA[<row "
                         "r=\"401\">]]></v></c></row>" +
                         rows.substr(middle))},
      {"processing instruction",
       SheetXml(rows.substr(0, middle) + "<?note <row r=\"401\"><c r=\"A401\"><v>99</v></c> ?>" +
                rows.substr(middle))},
      {"prefix",
       SheetXml(std::regex_replace(rows, std::regex("<(/?)(row|c|v|f|is|t)\\b"), "<$1x:$2"), "x:")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Read r;
    ExpectSameOnThreads(OneSheetBook(c.xml), r);
    ASSERT_TRUE(r.ok);
    // The value of the real row 401, and not the 99 of the false one.
    EXPECT_EQ(r.value(u"Sheet1", "A401"), "401.25");
    EXPECT_EQ(r.value(u"Sheet1", "A800"), "800.25");
    EXPECT_EQ(r.formula(u"Sheet1", "F800"), "A800*2+$A$1");
  }
  // The CDATA case once more: the false row is the text result of the formula in I400 and has to
  // arrive there whole.
  Read r;
  ReadBytes(OneSheetBook(cases[1].xml), r, ReadOptions{{}, 1});
  EXPECT_EQ(r.value(u"Sheet1", "I400"), "\"<row r=\"401\">\"");
}

TEST(XlsxReaderThreads, MalformedXmlLateInAPartIsPlacedAsOnOneThread) {
  // Each row on a line of its own: the fault in row 2500 is on line 2502
  // (the declaration is line 1, the worksheet's start line 2).
  std::string rows;
  // Each row starts with a line break, so row i stands on line i + 2.
  for (int i = 1; i <= 3000; ++i) {
    std::string n = std::to_string(i);
    rows += "\n<row r=\"" + n + "\">" + CellXml(("A" + n).c_str(), "", "<v>" + n + "</v>") +
            CellXml(("B" + n).c_str(), " t=\"inlineStr\"", "<is><t>\xE2\x82\xAC</t></is>") +
            "</row>";
  }
  std::string fault = "\n<row r=\"2500\">";
  size_t at = rows.find(fault);
  ASSERT_NE(at, std::string::npos);
  // The head ends before the line break of row 2500, and the tail begins after that row's </row>,
  // with the line break of row 2501. Each case puts its own faulty row between them, so all the
  // other rows keep their lines.
  std::string head = rows.substr(0, at), tail = rows.substr(rows.find("</row>", at) + 6);
  struct Case {
    const char *why;
    std::string xml;
  } cases[] = {
      {"mismatched tag", SheetXml(head + fault + "<c r=\"A2500\"><v>1</c></row>" + tail)},
      {"not well-formed", SheetXml(head + fault + "<c r=\"A2500\"><v>1 & 2</v></c></row>" + tail)},
      {"unbound prefix", SheetXml(head + fault + "<q:c r=\"A2500\"/></row>" + tail)},
      // A row left open: one stream finds the fault only at </sheetData>.
      {"mismatched tag", SheetXml(head + fault + "<c r=\"A2500\"><v>1</v></c>" + tail)},
      // The part ends early.
      {"no element found",
       SheetXml(head + fault).substr(0, SheetXml(head + fault).find("</sheetData>"))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Read r;
    // The problem's line and column are compared too, so a piece has to report its fault by its
    // place in the whole part and not in the piece. No fault may hide behind the rows that other
    // threads read after it.
    ExpectSameOnThreads(OneSheetBook(c.xml), r);
    // Malformed XML in a sheet does not fail the read, whichever thread meets it.
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.hasProblem({"xl/worksheets/sheet1.xml:", c.why})) << r.allProblems();
    EXPECT_EQ(r.value(u"Sheet1", "A2499"), "2499");  // cells before the fault stay
    EXPECT_EQ(r.value(u"Sheet1", "B2499"), "\"\u20ac\"");
  }
  Read r;
  ReadBytes(OneSheetBook(cases[0].xml), r, ReadOptions{{}, 1});
  // Placed at the name of the end tag </c>, the 34th character of its line.
  EXPECT_TRUE(r.hasProblem({"sheet1.xml:2502:34: mismatched tag"})) << r.allProblems();
}

}  // namespace
