// The evaluation requests against the evaluation probe, in both record
// forms: Excel's functions by number (categories, references in and out,
// wrong counts, numbers xllhost lacks), xlfEvaluate of every form, xlUDF by
// name, id and reference with modified-in-place and owned results, and the
// uncalculated-cell protocol (calls made again, # functions reading the
// previous value).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/host/capi/support/host_harness.h"
#include "xllhost/bridge/bridge.h"
#include "xllhost/bridge/function_numbers.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook.h"

using namespace xllhost;

namespace {

const char *const kForms[] = {"12", "4"};

// The formula with each "{F}" replaced by the form's suffix.
std::string InForm(std::string formula, const char *form) {
  for (size_t at = formula.find("{F}"); at != std::string::npos; at = formula.find("{F}"))
    formula.replace(at, 3, form);
  return formula;
}

using probe_test::ScalarText;

// A book of three sheets with both probes loaded and opened, under --check.
class Host : public probe_test::ProbeHost {
 public:
  Host() {
    book.setName(u"Book1");
    sheet1 = book.addSheet(u"Sheet1");
    sheet2 = book.addSheet(u"Sheet2");
    sheet3 = book.addSheet(u"Sheet 3");
    book.setValue({sheet1, 0, 0}, Value::number(5));           // A1
    book.setValue({sheet1, 1, 0}, Value::number(7));           // A2
    book.setFormula({sheet1, 2, 0}, u"A1*2");                  // A3
    book.setValue({sheet1, 0, 1}, Value::text(u"x"));          // B1
    book.setValue({sheet1, 1, 1}, Value::boolean(true));       // B2
    book.setValue({sheet1, 4, 1}, Value::text(u"EvTwice12"));  // B5
    book.setValue({sheet1, 5, 1}, Value::text(u"EvTwice4"));   // B6
    book.setValue({sheet2, 0, 0}, Value::number(7));           // Sheet2!A1
    book.setValue({sheet3, 0, 0}, Value::number(9));           // 'Sheet 3'!A1
    addName(u"Rate", 0, u"0.5");
    addName(u"Local", sheet1, u"Sheet1!A2");
    BridgeOptions o;
    o.check = true;
    startBridge(o);
    for (const char *xll : {EVALPROBE12_XLL, EVALPROBE4_XLL}) loadAndOpen(xll);
  }

  void addName(std::u16string name, uint32_t scope, std::u16string formula) {
    DefinedName d;
    d.name = std::move(name);
    d.scopeSheet = scope;
    d.formula = std::move(formula);
    book.addDefinedName(std::move(d));
  }

  // The value of a formula evaluated in Sheet1!Z100, as text.
  std::string eval(const std::string &formula) {
    return ScalarText(ev.evaluate(FromUtf8(formula), CellAddress{sheet1, 99, 25}));
  }
  double counter(const char *form, int which) {
    Value v = ev.evaluate(FromUtf8(InForm("EvCalls{F}(" + std::to_string(which) + ")", form)),
                          CellAddress{sheet1, 99, 25});
    return v.kind() == Value::Kind::Number ? v.asNumber() : -1;
  }
  std::string cell(int row, int column) {
    return ScalarText(ev.cellValue(CellAddress{sheet1, row, column}));
  }

  uint32_t sheet1 = 0, sheet2 = 0, sheet3 = 0;
};

// The probe's counters (EvCalls).
enum Counter {
  kReset = 0,
  kReadCalls = 1,
  kReadPrevCalls = 2,
  kCodeAfterUncalced = 3,
  kFreeAfterUncalced = 4,
  kAutoFrees = 5,
  kTwiceId = 6,
  kHiddenId = 7,
};

struct Case {
  const char *formula;  // "{F}" stands for the form, 12 or 4
  const char *expected;
};

// Runs every case in both forms; no finding of --check along the way.
void ExpectCases(Host &h, std::span<const Case> cases) {
  for (const char *form : kForms)
    for (const Case &c : cases) {
      std::string formula = InForm(c.formula, form);
      EXPECT_EQ(h.eval(formula), c.expected) << formula;
    }
  EXPECT_EQ(h.bridge->checkFindings(), 0u);
  EXPECT_EQ(h.bridge->hostBlocks(), 0u) << "every result handed back with xlFree";
}

// ---- the table of numbers ----

TEST(FunctionNumbers, EveryEngineFunctionWithANumberHasExcelsRow) {
  for (const FunctionSpec *f : AllFunctions()) {
    if (f->number < 0) continue;
    const ExcelFunctionNumber *row = FindExcelFunctionNumber(f->number);
    ASSERT_NE(row, nullptr) << ToUtf8(f->name);
    EXPECT_EQ(row->name, ToUtf8(f->name));
    EXPECT_EQ(row->kind, ExcelFunctionKind::kWorksheet) << row->name;
  }
}

TEST(FunctionNumbers, RowsCarryExcelsCounts) {
  struct Row {
    int number;
    const char *name;
    int least, most;
  };
  const Row rows[] = {
      {0, "COUNT", 0, 255},    {1, "IF", 2, 3},
      {29, "INDEX", 2, 4},     {78, "OFFSET", 3, 5},
      {100, "CHOOSE", 2, 255}, {148, "INDIRECT", 1, 2},
      {257, "EVALUATE", 1, 1}, {484, "AVERAGEIFS", 3, 255},
  };
  for (const Row &r : rows) {
    const ExcelFunctionNumber *row = FindExcelFunctionNumber(r.number);
    ASSERT_NE(row, nullptr) << r.name;
    EXPECT_STREQ(row->name, r.name);
    EXPECT_EQ(row->minArgs, r.least) << r.name;
    EXPECT_EQ(row->maxArgs, r.most) << r.name;
  }
  EXPECT_EQ(FindExcelFunctionNumber(185)->kind, ExcelFunctionKind::kMacroSheet);  // GET.CELL
  for (int unused : {-1, 202, 255, 485, 0x0FFF})
    EXPECT_EQ(FindExcelFunctionNumber(unused), nullptr);
}

// ---- functions by number ----

TEST(CallByNumber, RunsExcelsFunctionsThroughTheEngine) {
  Host h;
  const Case cases[] = {
      // Math, statistics, text, logic, dates, information, engineering.
      {"EvCall{F}(24, 1, -2.5)", "0: Num 2.5"},                // ABS
      {"EvCall{F}(27, 2, 2.15, 1)", "0: Num 2.2"},             // ROUND
      {"EvCall{F}(39, 2, 3, 2)", "0: Num 1"},                  // MOD
      {"EvCall{F}(337, 2, 5, 2)", "0: Num 25"},                // POWER
      {"EvCall{F}(20, 1, -16)", "0: Err 36"},                  // SQRT: #NUM!, code 0
      {"EvCall{F}(4, 3, 1, 2, 3.5)", "0: Num 6.5"},            // SUM
      {"EvCall{F}(7, 3, 1, 9, 3)", "0: Num 9"},                // MAX
      {"EvCall{F}(227, 4, 1, 2, 3, 4)", "0: Num 2.5"},         // MEDIAN
      {"EvCall{F}(32, 1, \"abc\")", "0: Num 3"},               // LEN
      {"EvCall{F}(113, 1, \"abc\")", "0: Str 'ABC'"},          // UPPER
      {"EvCall{F}(31, 3, \"abcdef\", 2, 3)", "0: Str 'bcd'"},  // MID
      {"EvCall{F}(336, 3, \"a\", \"b\", 1)", "0: Str 'ab1'"},  // CONCATENATE
      {"EvCall{F}(117, 2, \"a\", \"A\")", "0: FALSE"},         // EXACT
      {"EvCall{F}(1, 3, FALSE, 1, 2)", "0: Num 2"},            // IF
      {"EvCall{F}(36, 2, TRUE, 1)", "0: TRUE"},                // AND
      {"EvCall{F}(480, 2, 1/0, \"x\")", "0: Str 'x'"},         // IFERROR
      {"EvCall{F}(65, 3, 2008, 1, 1)", "0: Num 39448"},        // DATE
      {"EvCall{F}(69, 1, 39448)", "0: Num 2008"},              // YEAR
      {"EvCall{F}(3, 1, NA())", "0: TRUE"},                    // ISERROR
      {"EvCall{F}(261, 1, 1/0)", "0: Num 2"},                  // ERROR.TYPE
      {"EvCall{F}(393, 1, \"1100100\")", "0: Num 100"},        // BIN2DEC
      {"EvCall{F}(387, 2, 9, 4)", "0: Str '1001'"},            // DEC2BIN
      {"EvCall{F}(24, 1, 1/0)", "0: Err 7"},                   // an error argument
      // References in: the functions that take them read them as formulas do.
      {"EvCall{F}(4, 1, A1:A3)", "0: Num 22"},                // SUM of a range
      {"EvCall{F}(5, 1, A1:A3)", "0: Num 7.33333333333333"},  // AVERAGE
      {"EvCall{F}(0, 1, A1:B2)", "0: Num 2"},                 // COUNT: numbers only
      {"EvCall{F}(345, 2, A1:A3, \">6\")", "0: Num 17"},      // SUMIF
      {"EvCall{F}(64, 3, \"x\", B1:B2, 0)", "0: Num 1"},      // MATCH
      {"EvCall{F}(76, 1, A1:B3)", "0: Num 3"},                // ROWS
      {"EvCall{F}(8, 1, A2)", "0: Num 2"},                    // ROW
      {"EvCall{F}(8, 0)", "0: Num 100"},                      // ROW(): the calling cell's
      {"EvCall{F}(105, 1, A1)", "0: TRUE"},                   // ISREF
      {"EvCall{F}(105, 1, 5)", "0: FALSE"},
      {"EvCall{F}(75, 1, Sheet2!A1)", "0: Num 1"},  // AREAS
      // References out, as xltypeRef.
      {"EvCall{F}(29, 3, A1:A3, 2, 1)", "0: Ref R1:1 C0:0"},           // INDEX
      {"EvCall{F}(29, 3, A1:A3, 2, )", "0: Ref R1:1 C0:0"},            // INDEX, column omitted
      {"EvCall{F}(78, 3, A1, 1, 1)", "0: Ref R1:1 C1:1"},              // OFFSET
      {"EvCall{F}(100, 3, 2, A1, B1:B2)", "0: Ref R0:1 C1:1"},         // CHOOSE
      {"EvCall{F}(148, 1, \"Sheet2!A1\")", "0: Ref other R0:0 C0:0"},  // INDIRECT
      // Arrays in and out.
      {"EvCall{F}(83, 1, {1,2,3})", "0: Multi 3x1 [Num 1, Num 2, Num 3]"},  // TRANSPOSE
      {"EvCall{F}(24, 1, {-1,2})", "0: Multi 1x2 [Num 1, Num 2]"},          // ABS of each
      {"EvCall{F}(4, 1, {1,2;3,4})", "0: Num 10"},
      // An empty place of a required argument is 0, as between commas.
      {"EvCall{F}(27, 2, 2.5, )", "0: Num 3"},
  };
  ExpectCases(h, cases);
}

TEST(CallByNumber, RefusesWrongCountsAndNumbersWithoutAFunction) {
  Host h;
  const Case cases[] = {
      {"EvCall{F}(24, 0)", "4: Err 15"},        // ABS of nothing
      {"EvCall{F}(24, 2, 1, 2)", "4: Err 15"},  // ABS of two
      {"EvCall{F}(1, 1, TRUE)", "4: Err 15"},   // IF of one
      {"EvCall{F}(10, 1, 1)", "4: Err 15"},     // NA of one
      {"EvCall{F}(29, 5, A1, 1, 1, 1, 1)", "4: Err 15"},
      {"EvCall{F}(1000, 0)", "2: Err 15"},               // no function has it
      {"EvCall{F}(202, 0)", "2: Err 15"},                // reserved
      {"EvCall{F}(499, 1, 1)", "2: Err 15"},             // newer than the table
      {"EvCall{F}(368, 1, 1)", "2: Err 15"},             // BAHTTEXT: not computed here
      {"EvCall{F}(380, 2, \"a\", \"b\")", "2: Err 15"},  // CUBEVALUE: not computed here
      {"EvCall{F}(185, 1, 1)", "2: Err 15"},             // GET.CELL: an XLM function
  };
  ExpectCases(h, cases);
}

// ---- xlfEvaluate ----

TEST(Evaluate, ReadsNamesReferencesAndFormulas) {
  Host h;
  const Case cases[] = {
      {"EvEval{F}(\"1+2\")", "0: Num 3"},
      {"EvEval{F}(\"=1+2\")", "0: Num 3"},
      {"EvEval{F}(\" = 2*3 \")", "0: Num 6"},
      {"EvEval{F}(\"=TRUE\")", "0: TRUE"},
      {"EvEval{F}(5)", "0: Num 5"},  // a number reads as its text
      {"EvEval{F}(\"\"\"a!b\"\"&\"\"c\"\"\")", "0: Str 'a!bc'"},
      {"EvEval{F}(\"!A1\")", "0: Num 5"},  // the active sheet
      {"EvEval{F}(\"!A3\")", "0: Num 10"},
      {"EvEval{F}(\"SUM(!A1:A2)*2\")", "0: Num 24"},
      {"EvEval{F}(\"Sheet2!A1\")", "0: Num 7"},
      {"EvEval{F}(\"[Book1]Sheet2!A1\")", "0: Num 7"},
      {"EvEval{F}(\"[Book1.xlsx]Sheet2!A1\")", "0: Num 7"},
      {"EvEval{F}(\"'Sheet 3'!A1\")", "0: Num 9"},
      {"EvEval{F}(\"'[Book1]Sheet 3'!A1\")", "0: Num 9"},
      {"EvEval{F}(\"!A1:B2\")", "0: Multi 2x2 [Num 5, Str 'x', Num 7, TRUE]"},
      {"EvEval{F}(\"!Rate\")", "0: Num 0.5"},        // a workbook name
      {"EvEval{F}(\"!Local\")", "0: Num 7"},         // a name of the active sheet
      {"EvEval{F}(\"EvSecret{F}\")", "0: Num 42"},   // a hidden name (xlfSetName)
      {"EvEval{F}(\"EvTwice{F}(4)\")", "0: Num 8"},  // an XLL's function in a formula
      // Failures: a formula that does not read, a book not open, nothing.
      {"EvEval{F}(\"1+\")", "0: Err 15"},
      {"EvEval{F}(\"[Other]Sheet2!A1\")", "0: Err 15"},
      {"EvEval{F}(\"\")", "0: Err 15"},
      {"EvEval{F}(\"=\")", "0: Err 15"},
      // Computed errors and unknown names are values, not failures.
      {"EvEval{F}(\"1/0\")", "0: Err 7"},
      {"EvEval{F}(\"NoSuchName\")", "0: Err 29"},
      {"EvEval{F}(\"Rate\")", "0: Err 29"},  // workbook names need '!'
  };
  ExpectCases(h, cases);
}

TEST(Evaluate, AFunctionTextGivesItsRegisterId) {
  Host h;
  for (const char *form : kForms) {
    double id = h.counter(form, kTwiceId);
    EXPECT_GT(id, 0);
    EXPECT_EQ(h.eval(InForm("EvEval{F}(\"EvTwice{F}\")", form)),
              "0: Num " + ScalarText(Value::number(id)));
  }
}

// ---- xlUDF ----

TEST(Udf, CallsRegisteredFunctionsByNameIdAndReference) {
  Host h;
  const Case cases[] = {
      {"EvUdf{F}(0, \"EvTwice{F}\", 1, 4)", "0: Num 8"},          // by name
      {"EvUdf{F}(1, \"EvTwice{F}\", 1, 4)", "0: Num 8"},          // by register id
      {"EvUdf{F}(0, EvCalls{F}(7), 1, 4)", "0: Num 104"},         // by id only: no name
      {"EvUdf{F}(0, \"EvTwice{F}\", 1, \"3\")", "0: Num 6"},      // B reads a text number
      {"EvUdf{F}(0, \"EvInPlace{F}\", 1, 2)", "0: Num 6"},        // modified in place
      {"EvUdf{F}(0, \"EvOwned{F}\", 1, 3)", "0: Str 'owned 3'"},  // xlbitDLLFree
      // A callee taking references gets them as its type text says.
      {"EvUdf{F}(0, \"EvRefKind{F}\", 1, B1:C3)", "0: Str 'SRef R0:2 C1:2'"},
      {"EvUdf{F}(0, \"EvTwice{F}\", 1, A2)", "0: Num 14"},
      // Too many arguments, as a formula would give.
      {"EvUdf{F}(0, \"EvTwice{F}\", 2, 1, 2)", "0: Err 15"},
      // Unknown functions.
      {"EvUdf{F}(0, \"NoSuchFunction\", 0)", "0: Err 29"},
      {"EvUdf{F}(0, 123456, 0)", "0: Err 15"},
  };
  ExpectCases(h, cases);
  // A reference names the function its cell holds.
  EXPECT_EQ(h.eval("EvUdf12(0, B5, 1, 4)"), "0: Num 8");
  EXPECT_EQ(h.eval("EvUdf4(0, B6, 1, 4)"), "0: Num 8");
}

TEST(ThreadSafeCaller, GetsOnlyWhatIsThreadSafe) {
  Host h;
  const Case cases[] = {
      {"EvCallSafe{F}(24, 1, -1)", "0: Num 1"},                   // ABS
      {"EvCallSafe{F}(148, 1, \"A1\")", "128: Err 15"},           // INDIRECT
      {"EvUdfSafe{F}(0, \"EvTwiceSafe{F}\", 1, 2)", "0: Num 4"},  // a $ callee
      {"EvUdfSafe{F}(0, \"EvTwice{F}\", 1, 2)", "128: Err 15"},   // a callee without $
  };
  ExpectCases(h, cases);
}

TEST(Udf, RefusesACommand) {
  Host h;
  for (const char *form : kForms)
    EXPECT_EQ(h.eval(InForm("EvUdf{F}(1, \"EvCommand{F}\", 0)", form)), "2: Err 15") << form;
}

TEST(Udf, FreesOwnedResultsThroughTheCalleesAutoFree) {
  Host h;
  for (const char *form : kForms) {
    double before = h.counter(form, kAutoFrees);
    EXPECT_EQ(h.eval(InForm("EvUdf{F}(0, \"EvOwned{F}\", 1, 7)", form)), "0: Str 'owned 7'");
    EXPECT_EQ(h.counter(form, kAutoFrees), before + 1) << form;
  }
  EXPECT_EQ(h.bridge->checkFindings(), 0u);
  EXPECT_EQ(h.bridge->hostBlocks(), 0u);
}

// ---- cells not calculated yet ----

// Sheet1 row 10 (0-based 9): A10 = the reader, D10 = C10*2 with C10 = 3;
// a recalculation reaches A10 before D10, which A10's formula does not name.
constexpr int kRow = 9, kReader = 0, kInput = 2, kTarget = 3;

void PlantReader(Host &h, const std::string &reader) {
  h.book.setValue({h.sheet1, kRow, kInput}, Value::number(3));
  h.book.setFormula({h.sheet1, kRow, kTarget}, u"C10*2");
  h.book.setFormula({h.sheet1, kRow, kReader}, FromUtf8(reader));
}

TEST(Uncalced, AFunctionWithoutHashIsCalledAgainOnceTheCellIsCalculated) {
  struct Read {
    int how;  // the probe's way of reading D10
    const char *expected;
  };
  const Read reads[] = {
      {1, "0: Num 6"},   // xlCoerce
      {2, "0: Num 6"},   // xlfEvaluate("!D10")
      {3, "0: Num 6"},   // SUM by number
      {4, "0: Num 12"},  // xlUDF of EvTwice with the reference
      {5, "0: Num 2"},   // MATCH(D10, C10:D10, 0) by number
  };
  for (const char *form : kForms)
    for (const Read &r : reads) {
      Host h;
      std::string reader = InForm("EvRead{F}(" + std::to_string(r.how) + ", 9, 3)", form);
      PlantReader(h, reader);
      h.counter(form, kReset);
      h.ev.recalculate();
      EXPECT_EQ(h.cell(kRow, kReader), r.expected) << reader;
      EXPECT_EQ(h.counter(form, kReadCalls), 2) << reader << ": refused once, then called again";
      EXPECT_EQ(h.counter(form, kCodeAfterUncalced), xlretUncalced) << reader;
      EXPECT_EQ(h.counter(form, kFreeAfterUncalced), xlretSuccess) << reader;
      // A changed input is read anew, never from the last recalculation.
      h.book.setValue({h.sheet1, kRow, kInput}, Value::number(4));
      h.ev.recalculate();
      std::string second = r.how == 4 ? "0: Num 16" : r.how == 5 ? "0: Num 2" : "0: Num 8";
      EXPECT_EQ(h.cell(kRow, kReader), second) << reader;
      EXPECT_EQ(h.counter(form, kReadCalls), 4) << reader;
      EXPECT_EQ(h.bridge->checkFindings(), 0u);
    }
}

TEST(Uncalced, ACellAnUncalculatedArrayWillFillIsNotCalculatedEither) {
  for (const char *form : kForms) {
    Host h;
    // F10 = SEQUENCE(3) fills F10:F12; A10 reads F11 before F10 calculates.
    FormulaForm spills;
    spills.isDynamic = true;
    spills.sizedByResult = true;
    h.book.setFormula({h.sheet1, kRow, 5}, u"SEQUENCE(3)", spills);
    h.book.setFormula({h.sheet1, kRow, kReader}, FromUtf8(InForm("EvRead{F}(1, 10, 5)", form)));
    h.counter(form, kReset);
    h.ev.recalculate();
    EXPECT_EQ(h.cell(kRow, kReader), "0: Num 2") << form;
    EXPECT_EQ(h.counter(form, kReadCalls), 2) << form;
  }
}

TEST(Uncalced, AHashFunctionReadsThePreviousValue) {
  struct Read {
    int how;
    const char *first, *second;  // before any calculation of D10; after C10 became 4
  };
  const Read reads[] = {
      {1, "0: Nil", "0: Num 6"},
      {2, "0: Nil", "0: Num 6"},
      {3, "0: Num 0", "0: Num 6"},
      {4, "0: Num 0", "0: Num 12"},
  };
  for (const char *form : kForms)
    for (const Read &r : reads) {
      Host h;
      std::string reader = InForm("EvReadPrev{F}(" + std::to_string(r.how) + ", 9, 3)", form);
      PlantReader(h, reader);
      h.counter(form, kReset);
      h.ev.recalculate();
      EXPECT_EQ(h.cell(kRow, kReader), r.first) << reader;
      h.book.setValue({h.sheet1, kRow, kInput}, Value::number(4));
      h.ev.recalculate();
      EXPECT_EQ(h.cell(kRow, kReader), r.second) << reader;
      EXPECT_EQ(h.cell(kRow, kTarget), "8");
      EXPECT_EQ(h.counter(form, kReadPrevCalls), 2) << reader << ": once per recalculation";
    }
}

TEST(Uncalced, ACellReadWhileItCalculatesIsACircularReference) {
  for (const char *form : kForms) {
    Host h;
    h.book.setFormula({h.sheet1, kRow, kReader}, FromUtf8(InForm("EvRead{F}(1, 9, 0)", form)));
    h.counter(form, kReset);
    std::vector<Diagnostic> problems = h.ev.recalculate();
    EXPECT_EQ(h.cell(kRow, kReader), "#VALUE!");
    EXPECT_EQ(h.counter(form, kReadCalls), 1) << "not called again";
    bool named = false;
    for (const Diagnostic &d : problems)
      named = named || d.message.find("circular reference") != std::string::npos;
    EXPECT_TRUE(named);
  }
}

TEST(Uncalced, CellsTheFormulaNamesAreCalculatedBeforeTheCall) {
  for (const char *form : kForms) {
    Host h;
    PlantReader(h, InForm("EvRead{F}(1, 9, 3) & D10", form));
    h.counter(form, kReset);
    h.ev.recalculate();
    EXPECT_EQ(h.cell(kRow, kReader), "0: Num 66");
    EXPECT_EQ(h.counter(form, kReadCalls), 1);
  }
}

}  // namespace
