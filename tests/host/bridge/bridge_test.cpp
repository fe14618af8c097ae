// The bridge against the probe XLL: arguments per type letter, results as
// Excel reads them, every request's answers and codes in both record forms,
// registration checks, and the --check findings for planted faults.
#include "xllhost/bridge/bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/host/capi/support/host_harness.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook.h"

using namespace xllhost;

namespace {

using probe_test::ValueText;

XLOPER12 Num12(double n) {
  XLOPER12 x{};
  x.xltype = xltypeNum;
  x.val.num = n;
  return x;
}

XLOPER12 Int12(int n) {
  XLOPER12 x{};
  x.xltype = xltypeInt;
  x.val.w = n;
  return x;
}

// An XLOPER12 text is counted, not terminated: the first unit holds the length and the characters
// follow, so "12" is stored as {2, '1', '2'}. The record points into units, so the holder must
// outlive each use of the record and must not be copied; a copy's record would still point at the
// first holder's buffer.
struct Str12Holder {
  std::u16string units;
  XLOPER12 record{};
  explicit Str12Holder(std::u16string_view s) {
    units.push_back(char16_t(s.size()));
    units += s;
    // The pointer is taken after the append, which may move the string's storage.
    record.xltype = xltypeStr;
    record.val.str = units.data();
  }
};

// Takes the length from the first unit, so it needs a record that is an xltypeStr with a non-null
// pointer.
std::u16string TextOf(const XLOPER12 &x) { return std::u16string(x.val.str + 1, x.val.str[0]); }

// A workbook of two sheets, the probe XLL loaded and opened.
class BridgeTest : public ::testing::Test, public probe_test::ProbeHost {
 protected:
  // Cell addresses are {sheet, row, column} counted from zero, so {sheet1, 3, 0} is A4. A5 is
  // longer than the 255 characters a byte count can hold, and A70000 lies below the 65536 rows an
  // XLOPER reference can name; the tests of the older form lean on both.
  explicit BridgeTest(const char *xll = PROBE_XLL, bool check = false) {
    sheet1 = book.addSheet(u"Sheet1");
    sheet2 = book.addSheet(u"Sheet2");
    book.setValue({sheet1, 0, 0}, Value::number(5));                        // A1
    book.setValue({sheet1, 0, 1}, Value::text(u"x"));                       // B1
    book.setValue({sheet1, 1, 1}, Value::boolean(true));                    // B2
    book.setFormula({sheet1, 2, 0}, u"A1*2");                               // A3
    book.setValue({sheet2, 0, 0}, Value::number(7));                        // Sheet2!A1
    book.setValue({sheet1, 3, 0}, Value::text(u"\u00e9\u20acx"));           // A4
    book.setValue({sheet1, 4, 0}, Value::text(std::u16string(300, u'k')));  // A5
    book.setValue({sheet1, 69999, 0}, Value::number(9));                    // A70000
    BridgeOptions o;
    o.check = check;
    open(xll, o);
  }

  // Evaluates as if the formula stood in Z100 of Sheet1 (row 99, column 25 from zero). References
  // without a sheet name therefore mean Sheet1, and the findings of --check name that cell.
  Value eval(const std::string &formula) {
    return ev.evaluate(FromUtf8(formula), CellAddress{sheet1, 99, 25});
  }

  uint32_t sheet1 = 0, sheet2 = 0;
};

// The expected text is the whole value in most tests, but in FaultsTest it is a part of a reported
// line.
struct Case {
  const char *formula;
  const char *expected;
};

// Calls the probes of probe_xll.cpp through formulas. The Describe probes spell out the record
// they received, and the Echo probes return a changed value, so the expected text shows what the
// bridge passed and not merely that a call took place.
TEST_F(BridgeTest, PassesArgumentsAsTheirTypeLetterAsks) {
  // The Echo answers have to be worked back to the argument: EchoJ(2.7) gives 3 because J cuts 2.7
  // to 2 and the probe adds 1, and EchoJ(-2.7) gives -2 + 1 = -1. EchoJ(3E9) is #NUM! since
  // 3000000000 does not fit 32 bits. Mix weights each argument with its position, so 1 to 12 give
  // the sum of their squares, 650.
  const Case cases[] = {
      // Q and P: values only.
      {"DescribeQ(1.5)", "Num 1.5"},
      {"DescribeQ(\"abc\")", "Str3 'abc'"},
      {"DescribeQ(A1)", "Num 5"},
      {"DescribeQ(A3)", "Num 10"},  // a formula cell is calculated first
      {"DescribeQ(Z50)", "Nil"},
      {"DescribeQ()", "Missing"},
      {"DescribeQ(1/0)", "Err 7"},
      {"DescribeQ(A1:B2)", "Multi 2x2 [Num 5, Str1 'x', Nil, Bool 1]"},
      {"DescribeQ(Sheet2!A1)", "Num 7"},
      {"DescribeQ(A4)", "Str3 '\\u00E9\\u20ACx'"},
      {"DescribeP(A4)", "Str3 '\\xE9?x'"},
      {"DescribeP(A1:B1)", "Multi 1x2 [Num 5, Str1 'x']"},
      {"DescribeP(Z50)", "Nil"},
      // The XLOPER form's grid limits references, not the values of cells
      // past it.
      {"DescribeP(A70000)", "Num 9"},
      {"DescribeP(A70000:A70001)", "Multi 2x1 [Num 9, Nil]"},
      {"DescribeP(IW1)", "Nil"},
      // U and R: references stay references.
      {"DescribeU(A1)", "SRef R0:0 C0:0"},
      {"DescribeU(B1:C3)", "SRef R0:2 C1:2"},
      {"DescribeU(Sheet2!A1:A2)", "Ref other R0:1 C0:0"},
      {"DescribeU(2)", "Num 2"},
      {"DescribeU({1,2})", "Multi 1x2 [Num 1, Num 2]"},
      {"DescribeR(A1:IV65536)", "SRef R0:65535 C0:255"},
      {"DescribeR(Sheet2!A1)", "Ref areas 1"},
      {"DescribeR()", "Missing"},
      // Scalar letters.
      {"EchoB(2)", "4"},
      {"EchoB(\"3\")", "6"},
      {"EchoB(TRUE)", "2"},
      {"EchoB()", "0"},
      {"EchoB(A1)", "10"},
      {"EchoJ(2.7)", "3"},
      {"EchoJ(-2.7)", "-1"},
      {"EchoA(TRUE)", "FALSE"},
      {"EchoA(0)", "TRUE"},
      {"EchoI(5)", "4"},
      {"EchoC(\"ab\")", "<ab>"},
      {"EchoC(1.5)", "<1.5>"},
      {"EchoCW(A4)", "<\u00e9\u20acx>"},
      {"EchoD(\"ab\")", "ab!"},
      {"EchoDW(\"xy\")", "xy!"},
      {"Mix(1,2,3,4,5,6,7,8,9,10,11,12)", "650"},
      // Arguments the function is not called with.
      {"DescribeP(A1:A65537)", "#VALUE!"},
      {"DescribeR(A1:A65537)", "#VALUE!"},
      {"DescribeR(A1:IW1)", "#VALUE!"},
      {"DescribeR(A70000)", "#VALUE!"},  // no XLOPER reference reaches it
      {"DescribeP(A1:IW1)", "#VALUE!"},  // wider than an XLOPER array may be
      {"DescribeP(A1:A65536)", "#VALUE!"},
      {"EchoB(\"abc\")", "#VALUE!"},
      {"EchoB(1/0)", "#DIV/0!"},
      {"EchoB(A1:B2)", "#VALUE!"},
      {"EchoJ(3E9)", "#NUM!"},
      {"EchoA(\"maybe\")", "#VALUE!"},
      {"DescribeQ(1,2)", "#VALUE!"},
  };
  for (const Case &c : cases) EXPECT_EQ(ValueText(eval(c.formula)), c.expected) << c.formula;
}

// The 300 characters of A5 arrive whole in an XLOPER12, whose count is a 16-bit unit. The XLOPER
// form counts in one byte, so P gets 255 of them, and the C text of EchoC is cut at the same
// length.
TEST_F(BridgeTest, CutsTextsToTheFormsLimit) {
  std::string q = ValueText(eval("DescribeQ(A5)"));
  std::string p = ValueText(eval("DescribeP(A5)"));
  EXPECT_EQ(q.substr(0, 7), "Str300 ");
  EXPECT_EQ(p, "Str255 '" + std::string(255, 'k') + "'");
  EXPECT_EQ(ValueText(eval("EchoC(A5)")), "<" + std::string(255, 'k') + ">");
}

// The number selects a case in PROBE_RESULT or PROBE_RESULT4, so the two switches there and this
// table have to change together.
TEST_F(BridgeTest, ReadsResultsAsExcelDoes) {
  // A null pointer, an infinity and a NaN (0, 3 and 4) all read as #NUM!, while Missing and Nil (1
  // and 2) read as 0. Result(5) and Result4(2) are references to B1 and read as its content, x.
  const Case cases[] = {
      {"Result(0)", "#NUM!"},   {"Result(1)", "0"},      {"Result(2)", "0"},
      {"Result(3)", "#NUM!"},   {"Result(4)", "#NUM!"},  {"Result(5)", "x"},
      {"Result(6)", "42"},      {"Result(7)", "dll"},    {"Result(8)", "{1,abc}"},
      {"Result(9)", "#DIV/0!"}, {"Result(10)", "TRUE"},  {"Result(11)", "7"},
      {"Result(12)", "abc"},    {"Result4(0)", "#NUM!"}, {"Result4(1)", "xyz"},
      {"Result4(2)", "x"},      {"Result4(3)", "2.5"},
  };
  for (const Case &c : cases) EXPECT_EQ(ValueText(eval(c.formula)), c.expected) << c.formula;
  // The xlbitXLFree text went back to the host, the xlbitDLLFree one to the XLL.
  EXPECT_EQ(bridge->hostBlocks(), 0u);
  // Freed() returns the number of xlAutoFree12 calls. Result(7) is the one case above that sets
  // xlbitDLLFree, hence 1.
  EXPECT_EQ(ValueText(eval("Freed()")), "1");
}

// A multi-cell reference an XLL returns is read as INDEX's is: by its
// implicit intersection with the formula's cell.
TEST_F(BridgeTest, ReadsAReferenceResultAsAFormulaReadsIndex) {
  // F2 stands in row 2, which crosses B1:B3 at B2, so the result is TRUE. F6 stands in row 6,
  // which the range does not reach, so the result is #VALUE!.
  book.setFormula({sheet1, 1, 5}, u"Result(13)");        // F2
  // Row 0 asks INDEX for the whole column, which makes it the reference B1:B3, the same one
  // Result(13) returns.
  book.setFormula({sheet1, 1, 6}, u"INDEX(B1:B3,0,1)");  // G2
  book.setFormula({sheet1, 5, 5}, u"Result(13)");        // F6: no row of B1:B3
  book.setFormula({sheet1, 5, 6}, u"INDEX(B1:B3,0,1)");
  ev.recalculate();
  EXPECT_EQ(ValueText(ev.cellValue({sheet1, 1, 5})), "TRUE");
  EXPECT_EQ(ValueText(ev.cellValue({sheet1, 1, 6})), "TRUE");
  EXPECT_EQ(ValueText(ev.cellValue({sheet1, 5, 5})), "#VALUE!");
  EXPECT_EQ(ValueText(ev.cellValue({sheet1, 5, 6})), "#VALUE!");
}

// Counts the host's memory along the way: the answers inside the loop are freed at once, so the
// two blocks expected later belong to ref and values alone.
TEST_F(BridgeTest, AnswersSheetIdCoerceAndFree) {
  XLOPER12 r{};
  ASSERT_EQ(request(xlSheetId, {}, &r), xlretSuccess);
  EXPECT_EQ(r.xltype, unsigned(xltypeRef));
  // The answer carries a sheet id and no rectangles, so it holds no host memory and needs no
  // xlFree.
  EXPECT_EQ(r.val.mref.lpmref, nullptr);
  EXPECT_EQ(r.val.mref.idSheet, book.activeSheet());

  // The code and the text are checked separately, since a refused coercion still fills the result,
  // with #VALUE!.
  struct CoerceCase {
    XLOPER12 value;
    int target;
    int code;
    const char *text;  // Str result, or the error/int shown as "Err n"/"Int n"
  };
  // The rows and columns stay zero from the initializer, which makes this cell A1 once the count
  // is set.
  XLOPER12 sref{};
  sref.xltype = xltypeSRef;
  sref.val.sref.count = 1;  // A1
  XLOPER12 formulaCell = sref;
  // Both row ends must move together; moving rwLast alone would turn the cell into the area A1:A3.
  formulaCell.val.sref.ref.rwFirst = formulaCell.val.sref.ref.rwLast = 2;  // A3
  XLOPER12 empty = sref;
  // Row 40 from zero is A41, which holds nothing and coerces to an empty text.
  empty.val.sref.ref.rwFirst = empty.val.sref.ref.rwLast = 40;
  XLOPER12 boolean{};
  boolean.xltype = xltypeBool;
  boolean.val.xbool = 1;
  XLOPER12 na{};
  na.xltype = xltypeErr;
  na.val.err = xlerrNA;
  // The table copies the two records but not their characters, so these holders must live until
  // the loop is done.
  Str12Holder twelve(u"12"), abc(u"abc");
  // Numbers become text with 15 digits, so 1/3 ends after the fifteenth 3. To an integer, 2.6
  // becomes 3 and -2.5 becomes -3, so halves go away from zero, unlike a J argument, which is cut.
  // An error such as #N/A (42) passes through with code 0, whereas "abc" as a number fails with
  // xlretInvXloper and leaves #VALUE! (15).
  const CoerceCase cases[] = {
      {Num12(12.5), xltypeStr, 0, "12.5"},
      {Num12(1e16), xltypeStr, 0, "1E+16"},
      {Num12(1.0 / 3), xltypeStr, 0, "0.333333333333333"},
      {boolean, xltypeStr, 0, "TRUE"},
      {sref, xltypeStr, 0, "5"},
      {formulaCell, xltypeStr, 0, "10"},
      {empty, xltypeStr, 0, ""},
      {na, xltypeStr, 0, "Err 42"},
      {twelve.record, xltypeNum, 0, "Num 12"},
      {abc.record, xltypeNum, xlretInvXloper, "Err 15"},
      {Num12(2.6), xltypeInt, 0, "Int 3"},
      {Num12(-2.5), xltypeInt, 0, "Int -3"},
      {Num12(1), xltypeMulti, 0, "Multi"},
  };
  for (const CoerceCase &c : cases) {
    XLOPER12 value = c.value, target = Int12(c.target), out{};
    int code = request(xlCoerce | xlIntl, {&value, &target}, &out);
    EXPECT_EQ(code, c.code) << c.text;
    std::string shown;
    // Reduces whichever type came back to one short text; a type not listed leaves it empty, and
    // the comparison fails unless empty text is expected.
    if (out.xltype == xltypeStr)
      shown = ToUtf8(TextOf(out));
    else if (out.xltype == xltypeErr)
      shown = "Err " + std::to_string(out.val.err);
    else if (out.xltype == xltypeInt)
      shown = "Int " + std::to_string(out.val.w);
    else if (out.xltype == xltypeNum)
      shown = "Num " + NumberToText(out.val.num);
    else if (out.xltype == xltypeMulti)
      shown = "Multi";
    EXPECT_EQ(shown, c.text);
    // Numbers and errors are handed to xlFree too: it accepts records that own nothing, so the
    // loop need not ask which answers hold memory.
    EXPECT_EQ(request(xlFree, {&out}, nullptr), xlretSuccess);
  }

  // A reference to a reference: the calling sheet's id and the rectangle.
  XLOPER12 target = Int12(xltypeRef), ref{};
  ASSERT_EQ(request(xlCoerce, {&sref, &target}, &ref), xlretSuccess);
  ASSERT_EQ(ref.xltype, unsigned(xltypeRef));
  EXPECT_EQ(ref.val.mref.idSheet, book.activeSheet());
  EXPECT_EQ(ref.val.mref.lpmref->count, 1);
  // A multi-cell reference without a target: its values.
  XLOPER12 area = sref, values{};
  // With the last row and column at 1 the area is A1:B2.
  area.val.sref.ref.rwLast = 1;
  area.val.sref.ref.colLast = 1;
  ASSERT_EQ(request(xlCoerce, {&area}, &values), xlretSuccess);
  ASSERT_EQ(values.xltype, unsigned(xltypeMulti));
  EXPECT_EQ(values.val.array.rows, 2);
  // Elements lie row by row, so index 2 is 1 * 2 + 0: second row, first column. That is A2, which
  // is empty.
  EXPECT_EQ(values.val.array.lparray[2].xltype, unsigned(xltypeNil));
  // One block is the rectangle table of ref, the other the elements of values.
  EXPECT_EQ(bridge->hostBlocks(), 2u);
  // xlFree nulls the pointer, so a second free is harmless.
  EXPECT_EQ(request(xlFree, {&ref, &values}, nullptr), xlretSuccess);
  EXPECT_EQ(ref.val.mref.lpmref, nullptr);
  EXPECT_EQ(values.val.array.lparray, nullptr);
  EXPECT_EQ(request(xlFree, {&ref, &values}, nullptr), xlretSuccess);
  XLOPER12 number = Num12(1);
  EXPECT_EQ(request(xlFree, {&number}, nullptr), xlretSuccess);
  EXPECT_EQ(bridge->hostBlocks(), 0u);
}

// Reference answers held at once, more than the ledger keeps in its small
// slots: each keeps its own rectangle and goes back with one xlFree.
TEST_F(BridgeTest, HoldsManyReferenceAnswers) {
  constexpr int kHeld = 100;
  std::vector<XLOPER12> refs(kHeld);
  // refs gets its full size before the loop, so no later growth moves the records the host has
  // filled.
  for (int i = 0; i < kHeld; i++) {
    XLOPER12 cell{}, target = Int12(xltypeRef);
    cell.xltype = xltypeSRef;
    cell.val.sref.count = 1;
    cell.val.sref.ref.rwFirst = cell.val.sref.ref.rwLast = i;
    ASSERT_EQ(request(xlCoerce, {&cell, &target}, &refs[size_t(i)]), xlretSuccess);
  }
  // Nothing has been freed yet, so each answer accounts for exactly one block.
  EXPECT_EQ(bridge->hostBlocks(), size_t(kHeld));
  for (int i = 0; i < kHeld; i++) {
    ASSERT_EQ(refs[size_t(i)].xltype, unsigned(xltypeRef));
    // Checked just before this record is freed and after all lower ones were, so a free that
    // disturbs a neighbour's rectangle would show in a later round.
    EXPECT_EQ(refs[size_t(i)].val.mref.lpmref->reftbl[0].rwFirst, i);
    EXPECT_EQ(request(xlFree, {&refs[size_t(i)]}, nullptr), xlretSuccess);
  }
  EXPECT_EQ(bridge->hostBlocks(), 0u);
}

TEST_F(BridgeTest, AnswersNameAlertMatchAndIndex) {
  XLOPER12 name{};
  ASSERT_EQ(request(xlGetName | xlIntl, {}, &name), xlretSuccess);
  ASSERT_EQ(name.xltype, unsigned(xltypeStr));
  EXPECT_EQ(ToUtf8(TextOf(name)), bridge->addinPath(0));
  EXPECT_EQ(request(xlFree, {&name}, nullptr), xlretSuccess);

  Str12Holder hello(u"hello");
  XLOPER12 type = Int12(2), answer{};
  // The host shows no dialog the test would have to close: the message lands in the reported
  // lines, and the answer is TRUE.
  EXPECT_EQ(request(xlcAlert, {&hello.record, &type}, &answer), xlretSuccess);
  EXPECT_EQ(answer.xltype, unsigned(xltypeBool));
  EXPECT_EQ(answer.val.xbool, 1);
  EXPECT_TRUE(reported("hello"));

  XLOPER12 column{};
  column.xltype = xltypeSRef;
  column.val.sref.count = 1;
  // Column 1 with rows 0 and 1 is B1:B2, holding x and TRUE.
  column.val.sref.ref.colFirst = column.val.sref.ref.colLast = 1;  // B1:B2
  column.val.sref.ref.rwLast = 1;
  // Upper case on purpose: the match ignores case, so X finds the x in B1 at position 1.
  Str12Holder x(u"X");
  XLOPER12 exact = Int12(0), position{};
  ASSERT_EQ(request(xlfMatch | xlIntl, {&x.record, &column, &exact}, &position), xlretSuccess);
  EXPECT_EQ(position.xltype, unsigned(xltypeNum));
  EXPECT_EQ(position.val.num, 1);

  // Row 2, column 1 inside B1:B2 is B2, which is row 1, column 1 counted from zero in the sheet.
  // INDEX answers with a reference rather than the value, so there is a block to free.
  XLOPER12 row = Num12(2), col = Num12(1), entry{};
  ASSERT_EQ(request(xlfIndex | xlIntl, {&column, &row, &col}, &entry), xlretSuccess);
  ASSERT_EQ(entry.xltype, unsigned(xltypeRef));
  EXPECT_EQ(entry.val.mref.lpmref->reftbl[0].rwFirst, 1);
  EXPECT_EQ(entry.val.mref.lpmref->reftbl[0].colFirst, 1);
  EXPECT_EQ(request(xlFree, {&entry}, nullptr), xlretSuccess);
}

// A lookup value given as a reference of several cells is one value, as
// in a formula that is no array formula: the cell in the calling cell's row
// (from a command, the active sheet's A1). The quick requests answer as
// the general path that --check takes.
class CheckedBridgeTest : public BridgeTest {
 protected:
  CheckedBridgeTest() : BridgeTest(PROBE_XLL, true) {}
};

// The same request runs with and without --check, and both ways have to give this answer. The
// lookup value A1:A3 shrinks to A1, which holds 5, and 5 is the first entry of A1:A3, so the
// position is 1.
void ExpectMatchIntersectsItsLookupCells(probe_test::ProbeHost &host) {
  XLOPER12 cells{};
  cells.xltype = xltypeSRef;
  cells.val.sref.count = 1;
  cells.val.sref.ref.rwLast = 2;  // A1:A3: 5, empty, =A1*2
  XLOPER12 exact = Int12(0), position{};
  ASSERT_EQ(host.request(xlfMatch, {&cells, &cells, &exact}, &position), xlretSuccess);
  EXPECT_EQ(position.xltype, unsigned(xltypeNum));
  EXPECT_EQ(position.val.num, 1);
  EXPECT_EQ(host.request(xlFree, {&position}, nullptr), xlretSuccess);
}

TEST_F(BridgeTest, MatchIntersectsALookupOfSeveralCells) {
  ExpectMatchIntersectsItsLookupCells(*this);
}

TEST_F(CheckedBridgeTest, MatchIntersectsALookupOfSeveralCells) {
  ExpectMatchIntersectsItsLookupCells(*this);
}

TEST_F(BridgeTest, RefusesBadRequestsWithTheirCodes) {
  XLOPER12 bad{}, combined = Num12(1), one = Num12(1), out{};
  // Type 0 is no type, Num and Str together are two at once, and a text without a pointer has no
  // characters to read. All three are refused as bad records.
  bad.xltype = 0;
  combined.xltype = xltypeNum | xltypeStr;
  XLOPER12 nullText{};
  nullText.xltype = xltypeStr;
  struct {
    int fn;
    std::vector<LPXLOPER12> args;
    int code;
  } cases[] = {
      {9999, {}, xlretInvXlfn},
      {xlCoerce, {}, xlretInvCount},
      {xlCoerce, {&one, &one, &one}, xlretInvCount},
      {xlGetName, {&one}, xlretInvCount},
      {xlCoerce, {&bad}, xlretInvXloper},
      {xlCoerce, {&combined}, xlretInvXloper},
      {xlCoerce, {&nullText}, xlretInvXloper},
      {xlCoerce, {nullptr}, xlretInvXloper},
      {xlfRegister, {}, xlretInvCount},
  };
  for (auto &c : cases) {
    // Filled afresh in each round; otherwise the #VALUE! of the round before would satisfy the
    // checks even if the request wrote nothing.
    out = Num12(99);
    EXPECT_EQ(request(c.fn, c.args, &out), c.code) << c.fn;
    EXPECT_EQ(out.xltype, unsigned(xltypeErr)) << c.fn;
    EXPECT_EQ(out.val.err, xlerrValue) << c.fn;
  }
}

// Outside any call of an XLL (an XLL's own thread, DllMain) requests are
// refused with xlretFailed and the result is #VALUE!; xlFree still works.
TEST_F(BridgeTest, RefusesRequestsOutsideAnyCall) {
  XLOPER12 cell{}, target = Int12(xltypeStr), text{};
  cell.xltype = xltypeSRef;
  cell.val.sref.count = 1;
  // This answer is made through the harness's request(), which is accepted, so a live block exists
  // for the xlFree at the end.
  ASSERT_EQ(request(xlCoerce, {&cell, &target}, &text), xlretSuccess);
  Str12Holder hello(u"hello");
  XLOPER12 type = Int12(2), one = Num12(1), column = cell;
  column.val.sref.ref.rwLast = 1;
  struct {
    int fn;
    std::vector<LPXLOPER12> args;
  } cases[] = {
      {xlGetName, {}},
      {xlSheetId, {}},
      {xlCoerce | xlIntl, {&cell, &target}},
      {xlCoerce, {&cell}},
      {xlcAlert, {&hello.record, &type}},
      {xlfMatch, {&one, &column}},
      {xlfIndex, {&column, &one}},
  };
  for (auto &c : cases) {
    XLOPER12 out = Num12(99);
    // Calls the bridge directly instead of through the harness's request(); that is what places
    // these requests outside any call.
    EXPECT_EQ(bridge->request12(c.fn, int(c.args.size()), c.args.data(), &out), xlretFailed)
        << c.fn;
    EXPECT_EQ(out.xltype, unsigned(xltypeErr)) << c.fn;
    EXPECT_EQ(out.val.err, xlerrValue) << c.fn;
  }
  // A refused alert must not leave its message behind either.
  EXPECT_FALSE(reported("hello"));
  LPXLOPER12 freeArgs[] = {&text};
  EXPECT_EQ(bridge->request12(xlFree, 1, freeArgs, nullptr), xlretSuccess);
  EXPECT_EQ(text.val.str, nullptr);
  EXPECT_EQ(bridge->hostBlocks(), 0u);
}

// The same out record serves several requests, so each answer is freed before the next one
// overwrites its pointer; otherwise the block count at the end would not be 0.
TEST_F(BridgeTest, ServesTheXloperForm) {
  XLOPER cell{}, target{}, out{};
  cell.xltype = xltypeSRef;
  cell.val.sref.count = 1;
  cell.val.sref.ref.rwFirst = cell.val.sref.ref.rwLast = 3;  // A4: é€x
  target.xltype = xltypeInt;
  target.val.w = xltypeStr;
  ASSERT_EQ(request4(xlCoerce | xlIntl, {&cell, &target}, &out), xlretSuccess);
  ASSERT_EQ(out.xltype, unsigned(xltypeStr));
  // The first byte is the length. In bytes, é is E9, while the euro sign arrives as a question
  // mark.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out.val.str + 1), out.val.str[0]), "\xE9?x");
  EXPECT_EQ(request4(xlFree, {&out}, nullptr), xlretSuccess);

  cell.val.sref.ref.rwFirst = cell.val.sref.ref.rwLast = 4;  // A5: 300 characters
  ASSERT_EQ(request4(xlCoerce, {&cell, &target}, &out), xlretSuccess);
  // 255 is the largest length the count byte can hold, so 300 characters are cut to that.
  EXPECT_EQ(out.val.str[0], 255);
  EXPECT_EQ(request4(xlFree, {&out}, nullptr), xlretSuccess);

  XLOPER id{};
  ASSERT_EQ(request4(xlSheetId, {}, &id), xlretSuccess);
  EXPECT_EQ(id.xltype, unsigned(xltypeRef));
  EXPECT_EQ(id.val.mref.idSheet, book.activeSheet());
  EXPECT_EQ(bridge->hostBlocks(), 0u);
}

// A refused registration still returns xlretSuccess. The refusal shows in the id, which is an
// error instead of a number, and in a reported line that gives the problem and the function's
// name.
TEST_F(BridgeTest, ChecksRegistrationsAsExcelDoes) {
  Str12Holder module(FromUtf8(bridge->addinPath(0)));
  // The first letter of the type text is the result, so BB takes one argument and the names "x,y"
  // are one too many. AB12 and R1C1 are refused as names because they read as cell references,
  // 1abc because it starts with a digit.
  struct {
    const char16_t *procedure, *typeText, *functionText, *argumentText;
    const char *problem;  // null: accepted
  } cases[] = {
      {u"PROBE_B", u"BB", u"Twice", u"x", nullptr},
      {u"PROBE_B", u"BB!$", u"Volatile", u"x", nullptr},
      {u"PROBE_NONE", u"BB", u"Gone", u"x", "is not exported"},
      {u"PROBE_B", u"BZ", u"Zed", u"x", "type letter 'Z'"},
      {u"PROBE_B", u"BJ%", u"Jay", u"x", "type letter 'J%'"},
      {u"PROBE_B", u"B!B", u"Late", u"x", "must come last"},
      {u"PROBE_B", u"BB#$", u"Both", u"x", "thread-safe"},
      {u"PROBE_B", u"BB!!", u"Twice2", u"x", "given twice"},
      {u"PROBE_B", u"", u"Empty", u"", "type text is empty"},
      {u"PROBE_B", u"BB", u"1abc", u"x", "not a valid name"},
      {u"PROBE_B", u"BB", u"AB12", u"x", "not a valid name"},
      {u"PROBE_B", u"BB", u"R1C1", u"x", "not a valid name"},
      {u"PROBE_B", u"BB", u"two words", u"x", "not a valid name"},
      {u"PROBE_B", u"BB", u"Args", u"x,y", "names 2 arguments"},
  };
  for (auto &c : cases) {
    Str12Holder p(c.procedure), t(c.typeText), f(c.functionText), a(c.argumentText);
    XLOPER12 id{};
    // Emptied first, so that the lines judged below come from this registration alone.
    lines.clear();
    EXPECT_EQ(request(xlfRegister | xlIntl,
                      {&module.record, &p.record, &t.record, &f.record, &a.record}, &id),
              xlretSuccess);
    if (c.problem == nullptr) {
      EXPECT_EQ(id.xltype, unsigned(xltypeNum)) << ToUtf8(c.functionText);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(id.xltype, unsigned(xltypeErr)) << ToUtf8(c.functionText);
      EXPECT_TRUE(reported(c.problem))
          << ToUtf8(c.functionText) << ": " << (lines.empty() ? "" : lines[0]);
      EXPECT_TRUE(reported(ToUtf8(c.functionText)));
    }
  }
  // 256 characters is one more than a help text may have. It goes in tenth place, the function
  // help, so the four places between it and the argument names must be filled as well.
  Str12Holder longHelp(std::u16string(256, u'h')), p(u"PROBE_B"), t(u"BB"), f(u"LongHelp"), a(u"x"),
      one(u"1"), none(u"");
  XLOPER12 id{};
  request(xlfRegister,
          {&module.record, &p.record, &t.record, &f.record, &a.record, &one.record, &none.record,
           &none.record, &none.record, &longHelp.record},
          &id);
  EXPECT_EQ(id.xltype, unsigned(xltypeErr));
  EXPECT_TRUE(reported("more than 255"));

  // The accepted name works until xlfSetName deletes it.
  EXPECT_EQ(ValueText(eval("Twice(4)")), "8");
  Str12Holder name(u"Twice");
  XLOPER12 done{};
  EXPECT_EQ(request(xlfSetName | xlIntl, {&name.record}, &done), xlretSuccess);
  EXPECT_EQ(ValueText(eval("Twice(4)")), "#NAME?");
}

TEST_F(BridgeTest, ClosingDeletesTheNames) {
  // Shows that the name worked before closing, so that the #NAME? afterwards can be put down to
  // closeAll.
  EXPECT_EQ(ValueText(eval("EchoB(1)")), "2");
  bridge->closeAll();
  EXPECT_EQ(ValueText(eval("EchoB(1)")), "#NAME?");
}

// Loads the build without xlAutoFree12 and turns checking on; Result(7) needs both to yield its
// finding.
class FaultsTest : public BridgeTest {
 protected:
  FaultsTest() : BridgeTest(FAULTS_XLL, true) {}
};

// Requires exactly one more finding per call, so a fault that is missed and a fault reported twice
// both fail.
TEST_F(FaultsTest, CheckFindsEachPlantedFault) {
  const Case cases[] = {
      {"Leak(1)", "leak: the result of xlCoerce was never handed back"},
      {"DoubleFree(1)", "memory the host does not own"},
      {"ForeignFree()", "memory the host does not own"},
      {"Invalid()", "invalid type code"},
      {"ArgPtr(1)", "argument memory"},
      {"Result(7)", "xlbitDLLFree but exports no xlAutoFree12"},
      {"Forbidden()", "xlcAlert is not allowed from a worksheet function (answered xlretInvXlfn)"},
  };
  for (const Case &c : cases) {
    lines.clear();
    // The count keeps growing over the cases, so each one is measured from its own start.
    size_t before = bridge->checkFindings();
    eval(c.formula);
    EXPECT_EQ(bridge->checkFindings(), before + 1) << c.formula;
    EXPECT_TRUE(reported(c.expected)) << c.formula << ": " << (lines.empty() ? "" : lines[0]);
    // Each finding names the function and the calling cell.
    std::string function = std::string(c.formula).substr(0, std::strcspn(c.formula, "("));
    // The name is what stands before the bracket: Leak(1) must give "Leak at 'Sheet1'!Z100", Z100
    // being the cell eval() evaluates in.
    EXPECT_TRUE(reported(function + " at 'Sheet1'!Z100")) << c.formula;
  }
  EXPECT_EQ(ValueText(eval("Invalid()")), "#VALUE!");
  // PROBE_FORBIDDEN returns the code it got from the host as a number, so the refusal is visible
  // in the cell value.
  EXPECT_EQ(ValueText(eval("Forbidden()")), std::to_string(xlretInvXlfn));
  EXPECT_FALSE(reported("from a cell"));
}

// The counterpart of the test above. The calls cover a reference argument, a host text handed back
// with xlbitXLFree, a C text and an array, and none may raise a finding.
TEST_F(FaultsTest, CleanCallsFindNothing) {
  for (const char *f : {"DescribeU(A1:B2)", "Result(6)", "EchoC(\"a\")", "DescribeQ(A1:B2)"})
    eval(f);
  EXPECT_EQ(bridge->checkFindings(), 0u);
}

}  // namespace
