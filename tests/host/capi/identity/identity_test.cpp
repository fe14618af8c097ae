// The identity and persistence requests against the probe XLL, in both
// record forms: each request's result, return code and freeing, from every
// kind of caller (worksheet cells, array formulas, # functions, lifecycle
// procedures and the Add-in Manager), and the volatility xlfVolatile gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/host/capi/support/host_harness.h"
#include "xllhost/bridge/bridge.h"
#include "xllhost/bridge/loader.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook.h"

using namespace xllhost;

namespace {

constexpr int kForms[] = {12, 4};
constexpr bool kHost64 = sizeof(void *) == 8;

// The probe's quoting of a text: printable ASCII but ' as is, the rest as
// \uXXXX of its byte (the paths the tests meet are ASCII).
std::string Quoted(const std::string &s) {
  std::string out = "'";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\'') {
      out += char(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04X", unsigned(c));
      out += b;
    }
  }
  return out + "'";
}

std::string Replace(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// A book of two sheets, Sheet1 active, named as a workbook file is; the
// probe loaded and opened.
class IdentityTest : public ::testing::Test, public probe_test::ProbeHost {
 public:
  explicit IdentityTest(bool check = false) {
    book.setName(u"Probe.xlsx");
    sheet1 = book.addSheet(u"Sheet1");
    sheet2 = book.addSheet(u"Sheet2");
    BridgeOptions o;
    o.check = check;
    addin = open(IDENTITY_XLL, o).value_or(0);
  }

  // A test without the probe says nothing: stop it before it starts.
  void SetUp() override { ASSERT_GT(bridge->addinCount(), addin) << "the probe is not loaded"; }

  // The placeholders of a case filled: {F} the record form, {S1} and {S2}
  // the sheets' ids, {PATH} the probe's path as the probe quotes it.
  std::string fill(const std::string &text, int form) const {
    std::string s = Replace(text, "{F}", std::to_string(form));
    s = Replace(s, "{S1}", std::to_string(sheet1));
    s = Replace(s, "{S2}", std::to_string(sheet2));
    bool loaded = bridge && bridge->addinCount() > addin;
    return Replace(s, "{PATH}", loaded ? Quoted(bridge->addinPath(addin)) : "<not loaded>");
  }

  // The value of `formula` put in a cell of its own and calculated there.
  std::string inCell(const CellAddress &at, const std::string &formula) {
    book.setFormula(at, FromUtf8(formula));
    return shown(ev.cellValue(at));
  }

  static std::string shown(const Value &v) {
    std::optional<std::u16string> t = ScalarToText(v);
    return t ? ToUtf8(*t) : std::string("<no text>");
  }

  // What the probe's lifecycle procedures and command logged so far.
  std::string probeLog() const {
    if (bridge->addinCount() <= addin) return "not loaded";
    LoadedLibrary again;
    std::string error;
    if (!again.open(bridge->addinPath(addin), error)) return "cannot open: " + error;
    using LogProc = const char *(XLSTDCALL *)();
    auto log = reinterpret_cast<LogProc>(again.find("IdProbeLog"));
    return log ? std::string(log()) : std::string("no IdProbeLog");
  }

  uint32_t sheet1 = 0, sheet2 = 0;
  size_t addin = 0;
};

// The same under --check: every result handed back, no finding.
class IdentityCheckTest : public IdentityTest {
 protected:
  IdentityCheckTest() : IdentityTest(true) {}
};

struct Case {
  const char *formula;  // with {F}
  const char *expected;
};

// Runs each case in both forms, each formula in a cell of its own on
// Sheet1 from row 10 on (column C), and compares the probe's text.
void RunCases(IdentityTest &t, std::initializer_list<Case> cases) {
  int32_t row = 9;
  for (int form : kForms) {
    for (const Case &c : cases) {
      std::string formula = t.fill(c.formula, form);
      EXPECT_EQ(t.inCell({t.sheet1, row++, 2}, formula), t.fill(c.expected, form)) << formula;
    }
  }
}

TEST_F(IdentityTest, GetNameIsTheCallingXllsPath) {
  RunCases(*this, {
                      {"IdAsk({F},16393)", "0 Str {PATH}"},
                      {"IdAskM({F},16393)", "0 Str {PATH}"},
                      {"IdAsk({F},16393,1)", "4 Err 15"},  // no arguments taken
                  });
}

TEST_F(IdentityTest, CallerIsTheCallingCellOrTheWholeArrayRange) {
  for (int form : kForms) {
    std::string f = fill("IdAsk({F},89)", form);
    EXPECT_EQ(inCell({sheet1, 4, 3}, f), "0 SRef R4:4 C3:3") << form;  // D5
    EXPECT_EQ(inCell({sheet2, 0, 0}, f), "0 SRef R0:0 C0:0") << form;  // Sheet2!A1
    EXPECT_EQ(inCell({sheet1, 7, 4}, fill("IdAskM({F},89)", form)), "0 SRef R7:7 C4:4");
    // An array formula over F20:G22: each of its cells sees the whole range.
    FormulaForm array;
    array.isArray = true;
    array.arrayRange = Area{19, 21, 5, 6};
    book.setFormula({sheet1, 19, 5}, FromUtf8(f), array);
    for (int32_t r = 19; r <= 21; r++)
      for (int32_t c = 5; c <= 6; c++)
        EXPECT_EQ(shown(ev.cellValue({sheet1, r, c})), "0 SRef R19:21 C5:6") << form;
    // A cell the XLOPER grid cannot name: #REF! there.
    EXPECT_EQ(inCell({sheet1, 69999, 0}, f), form == 12 ? "0 SRef R69999:69999 C0:0" : "0 Err 23");
  }
}

TEST_F(IdentityTest, CallerOfLifecycleProceduresAndTheManagerIsRef) {
  bridge->callAuto(addin, "xlAutoAdd");
  bridge->managerInfo(addin, 1);
  bridge->callAuto(addin, "xlAutoRemove");
  bridge->callAuto(addin, "xlAutoClose");
  EXPECT_EQ(probeLog(),
            "xlAutoOpen: 0 Err 23 / 0 Err 23\n"
            "xlAutoAdd: 0 Err 23 / 0 Err 23\n"
            "xlAddInManagerInfo12: 0 Err 23 / 0 Err 23\n"
            "xlAutoRemove: 0 Err 23 / 0 Err 23\n"
            "xlAutoClose: 0 Err 23 / 0 Err 23\n");
}

TEST_F(IdentityTest, CommandsSeeRefAndMayAskWhatFunctionsMayNot) {
  std::optional<size_t> command = bridge->findCommand(u"IdCommand");
  ASSERT_TRUE(command.has_value());
  bridge->runCommand(*command);
  EXPECT_EQ(probeLog(),
            "xlAutoOpen: 0 Err 23 / 0 Err 23\n"
            "command: 0 Err 23 / 0 Err 23\n"
            "command: 0 Str '16.0' / 0 Str 'Probe.xlsx'\n");
}

TEST_F(IdentityTest, SheetIdByNameInBothForms) {
  RunCases(*this, {
                      {"IdAsk({F},16388)", "0 Ref id={S1} none"},
                      {"IdAsk({F},16388,\"Sheet2\")", "0 Ref id={S2} none"},
                      {"IdAsk({F},16388,\"sheet2\")", "0 Ref id={S2} none"},
                      {"IdAsk({F},16388,\"[Probe.xlsx]Sheet2\")", "0 Ref id={S2} none"},
                      {"IdAsk({F},16388,\"[probe.XLSX]Sheet1\")", "0 Ref id={S1} none"},
                      {"IdAsk({F},16388,\"[Probe]Sheet2\")", "0 Ref id={S2} none"},
                      // Sheets and books that are not open; no text at all.
                      {"IdAsk({F},16388,\"Sheet3\")", "32 Err 15"},
                      {"IdAsk({F},16388,\"[Other.xlsx]Sheet1\")", "32 Err 15"},
                      {"IdAsk({F},16388,\"[Probe.xlsx]\")", "32 Err 15"},
                      {"IdAsk({F},16388,\"[Probe.xlsx\")", "32 Err 15"},
                      {"IdAsk({F},16388,5)", "8 Err 15"},
                  });
}

TEST_F(IdentityTest, SheetNameOfRefAndSRef) {
  RunCases(*this, {
                      {"IdSheetNm({F},0)", "0 Str '[Probe.xlsx]Sheet1'"},  // id 0: calling sheet
                      {"IdSheetNm({F},1)", "0 Str '[Probe.xlsx]Sheet1'"},  // SRef
                      {"IdSheetNm({F},2,\"Sheet2\")", "0 Str '[Probe.xlsx]Sheet2'"},
                      {"IdSheetNm({F},2)", "0 Str '[Probe.xlsx]Sheet1'"},
                      {"IdSheetNm({F},3)", "32 Err 15"},  // an id no sheet has
                      {"IdAsk({F},16389,\"Sheet1\")", "8 Err 15"},
                      {"IdAsk({F},16389)", "4 Err 15"},
                  });
  // From a cell on Sheet2, id 0 and an SRef name Sheet2.
  for (int form : kForms) {
    EXPECT_EQ(inCell({sheet2, 3, 0}, fill("IdSheetNm({F},0)", form)), "0 Str '[Probe.xlsx]Sheet2'");
    EXPECT_EQ(inCell({sheet2, 4, 0}, fill("IdSheetNm({F},1)", form)), "0 Str '[Probe.xlsx]Sheet2'");
  }
}

TEST_F(IdentityTest, HandlesClusterAndMessageSwitches) {
  RunCases(*this, {
                      {"IdAsk({F},16392)", "0 Int 0"},              // xlGetHwnd
                      {"IdAsk({F},16402)", "0 Int 0"},              // xlRunningOnCluster
                      {"IdAsk({F},16394)", "0 Bool 1"},             // xlEnableXLMsgs
                      {"IdAsk({F},16395)", "0 Bool 1"},             // xlDisableXLMsgs
                      {"IdAsk({F},16403)", "0 BigData h=set n=0"},  // xlGetInstPtr
                      {"IdAskM({F},16403)", "0 BigData h=set n=0"},
                      {"IdInst({F})", kHost64 ? "32 failed" : "0 same"},
                      {"IdAsk({F},16392,1)", "4 Err 15"},
                  });
}

TEST_F(IdentityTest, WorkspaceAndDocumentOnlyForMacroFunctions) {
  std::string platform = kHost64 ? "Windows (64-bit) NT 10.00" : "Windows (32-bit) NT 10.00";
  RunCases(*this, {
                      {"IdAsk({F},186,2)", "2 Err 15"},  // a function without #
                      {"IdAsk({F},188,1)", "2 Err 15"},
                      {"IdAskM({F},186,2)", "0 Str '16.0'"},
                      {"IdAskM({F},186,999)", "0 Err 42"},
                      {"IdAskM({F},186,\"x\")", "0 Err 15"},
                      {"IdAskM({F},186)", "4 Err 15"},
                      {"IdAskM({F},188,1)", "0 Str '[Probe.xlsx]Sheet1'"},
                      {"IdAskM({F},188,1,\"Sheet2\")", "0 Str '[Probe.xlsx]Sheet2'"},
                      {"IdAskM({F},188,1,\"Sheet9\")", "0 Err 15"},
                      {"IdAskM({F},188,76,\"Sheet2\")", "0 Str '[Probe.xlsx]Sheet1'"},
                      {"IdAskM({F},188,88)", "0 Str 'Probe.xlsx'"},
                      {"IdAskM({F},188,999)", "0 Err 42"},
                  });
  for (int form : kForms)
    EXPECT_EQ(inCell({sheet1, 1, 7}, fill("IdAskM({F},186,1)", form)), "0 Str '" + platform + "'");
}

TEST_F(IdentityTest, WorkspaceListsEveryRegisteredProcedure) {
  for (int form : kForms) {
    std::string rows = inCell({sheet1, 1, 8}, fill("IdAskM({F},186,44)", form));
    EXPECT_EQ(rows.rfind("0 Multi 7x3 [", 0), 0u) << rows;
    for (const char *row : {"'ID_ASK', Str 'QJJQQ'", "'ID_ASKM', Str 'QJJQQ#'",
                            "'ID_SHEETNM', Str 'QJJQ'", "'ID_COMMAND', Str 'J'"})
      EXPECT_NE(rows.find(fill("Str {PATH}, Str ", form) + row), std::string::npos) << rows;
  }
}

TEST_F(IdentityTest, DocumentOfABookOfOneSheetIsTheBookName) {
  Workbook one;
  Evaluator oneEv(one);
  one.setName(u"Single.xlsx");
  uint32_t only = one.addSheet(u"Data");
  bridge.reset();
  DefineBuiltins(oneEv);
  BridgeOptions o;
  o.report = [this](const std::string &line) { lines.push_back(line); };
  Bridge b(one, oneEv, o);
  std::string error;
  std::optional<size_t> i = b.load(IDENTITY_XLL, error);
  ASSERT_TRUE(i.has_value()) << error;
  b.callAuto(*i, "xlAutoOpen");
  for (int form : kForms) {
    CellAddress at{only, 0, form};
    one.setFormula(at, FromUtf8("IdAskM(" + std::to_string(form) + ",188,1)"));
    EXPECT_EQ(shown(oneEv.cellValue(at)), "0 Str 'Single.xlsx'");
  }
}

TEST_F(IdentityTest, VolatileMarksTheCallingCell) {
  for (int form : kForms) {
    int32_t column = form == 12 ? 10 : 11;
    CellAddress on{sheet1, 0, column}, off{sheet1, 1, column}, plain{sheet1, 2, column},
        clock{sheet1, 3, column}, reader{sheet1, 4, column};
    EXPECT_EQ(inCell(on, fill("IdAsk({F},237,TRUE)", form)), "0 Bool 1");
    EXPECT_EQ(inCell(off, fill("IdAsk({F},237,FALSE)", form)), "0 Bool 1");
    EXPECT_EQ(inCell(plain, fill("IdAsk({F},16392)", form)), "0 Int 0");
    EXPECT_EQ(inCell(clock, fill("IdAsk({F},237,FALSE)&NOW()", form)).rfind("0 Bool 1", 0), 0u);
    book.setFormula(reader, FromUtf8(CellName(on.row, on.column)));
    EXPECT_TRUE(ev.dependsOnVolatile(on)) << form;
    EXPECT_TRUE(ev.dependsOnVolatile(reader)) << form;  // reads a volatile cell
    EXPECT_FALSE(ev.dependsOnVolatile(off)) << form;
    EXPECT_FALSE(ev.dependsOnVolatile(plain)) << form;
    EXPECT_TRUE(ev.dependsOnVolatile(clock)) << form;  // FALSE never hides NOW
    // The same formula calling FALSE later takes its mark back; a new
    // formula in the cell starts without one.
    CellAddress flag{sheet2, 9, column}, toggled{sheet1, 5, column};
    book.setValue(flag, Value::boolean(true));
    inCell(toggled, fill("IdAsk({F},237,Sheet2!" + CellName(flag.row, flag.column) + ")", form));
    EXPECT_TRUE(ev.dependsOnVolatile(toggled)) << form;
    book.setValue(flag, Value::boolean(false));
    ev.cellValue(toggled);
    EXPECT_FALSE(ev.dependsOnVolatile(toggled)) << form;
    book.setFormula(on, u"1");
    EXPECT_FALSE(ev.dependsOnVolatile(on)) << form;
  }
  RunCases(*this, {
                      {"IdAsk({F},237)", "4 Err 15"},
                      {"IdAsk({F},237,\"maybe\")", "8 Err 15"},
                      {"IdAskM({F},237,1)", "0 Bool 1"},
                  });
}

TEST_F(IdentityTest, BinaryNamesKeepBytesAcrossForms) {
  RunCases(*this, {
                      {"IdDefineBin({F},\"state\",\"abc\")", "0 Bool 1"},
                      {"IdAsk({F},16397,\"state\")", "0 BigData h=set n=3 'abc'"},
                      {"IdAsk({F},16397,\"STATE\")", "0 BigData h=set n=3 'abc'"},
                      {"IdDefineBin({F},\"state\",\"xy\")", "0 Bool 1"},  // replaces
                      {"IdAsk({F},16397,\"state\")", "0 BigData h=set n=2 'xy'"},
                      // Refused data and names leave what the name holds.
                      {"IdAsk({F},16396,\"state\",5)", "8 Err 15"},
                      {"IdAsk({F},16396,5,\"state\")", "8 Err 15"},
                      {"IdAsk({F},16397,\"state\")", "0 BigData h=set n=2 'xy'"},
                      {"IdAsk({F},16396,\"state\")", "0 Bool 1"},  // no data deletes too
                      {"IdAsk({F},16397,\"state\")", "32 Err 15"},
                      {"IdDefineBin({F},\"state\",\"xy\")", "0 Bool 1"},
                      {"IdDefineBin({F},\"state\")", "0 Bool 1"},  // Missing deletes
                      {"IdAsk({F},16397,\"state\")", "32 Err 15"},
                      {"IdAsk({F},16397,\"never\")", "32 Err 15"},
                      {"IdDefineBin({F},\"1abc\",\"x\")", "32 Err 15"},  // not a name
                      {"IdDefineBin({F},5,\"x\")", "8 Err 15"},
                      {"IdAsk({F},16397,5)", "8 Err 15"},
                      {"IdAsk({F},16397)", "4 Err 15"},
                      {"IdAskM({F},16397,\"never\")", "32 Err 15"},
                  });
  // Defined through one form, read through the other.
  EXPECT_EQ(inCell({sheet1, 0, 20}, "IdDefineBin(12,\"both\",\"\u00e9t\u00e9\")"), "0 Bool 1");
  EXPECT_EQ(inCell({sheet1, 1, 20}, "IdAsk(4,16397,\"both\")"),
            "0 BigData h=set n=3 '\\u00E9t\\u00E9'");
  EXPECT_EQ(bridge->hostBlocks(), 0u);  // every block went back with xlFree
}

TEST_F(IdentityCheckTest, EveryResultGoesBackWithoutFindings) {
  const char *const formulas[] = {
      "IdAsk({F},16393)",          "IdAsk({F},89)",
      "IdAsk({F},16388)",          "IdSheetNm({F},2,\"Sheet2\")",
      "IdAsk({F},16403)",          "IdAskM({F},186,44)",
      "IdAskM({F},188,1)",         "IdDefineBin({F},\"kept\",\"data\")",
      "IdAsk({F},16397,\"kept\")", "IdAsk({F},16397,\"gone\")",
  };
  int32_t row = 0;
  for (int form : kForms)
    for (const char *f : formulas) {
      std::string shown = inCell({sheet1, row++, 3}, fill(f, form));
      EXPECT_NE(shown.find(' '), std::string::npos) << shown;
    }
  EXPECT_EQ(bridge->checkFindings(), 0u);
  for (const std::string &l : lines) ADD_FAILURE() << l;
  EXPECT_EQ(bridge->hostBlocks(), 0u);
}

}  // namespace
