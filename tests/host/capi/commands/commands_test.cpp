// The command requests against the commands probe, in both record forms:
// xlSet's every kind of value and reference, and its refusals; xlcAlert and
// the xlc commands xllhost refuses; xlAbort with the user break;
// xlEventRegister and the events after a recalculation; the command's
// caller class. Expected answers are Excel's documented ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/capi/support/host_harness.h"
#include "xllhost/bridge/bridge.h"
#include "xllhost/bridge/loader.h"
#include "xllhost/bridge/user_break.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook.h"

using namespace xllhost;

namespace {

// Command numbers carry the bit 0x8000: kUnsupported is 0x8000 plus 0x57, which is 87, the number
// the refusal message is expected to name.
constexpr int kSet = 0x4003, kAbort = 0x4006, kEventRegister = 0x4011, kAlert = 0x8076,
              kCaller = 89, kUnsupported = 0x8057;
// The record text expected after every refused request. Tests put the return code before it, so a
// wrong argument count (xlretInvCount, 4) reads "4: Err 15".
constexpr const char *kRefused = "Err 15";

using probe_test::ScalarText;

using Records = probe_test::TestRecords;

// The commands probe's handles: the staging ones and its event counts.
struct ProbeHandles : probe_test::StagedProbe {
  using Events = int(XLSTDCALL *)(int);
  // Null until open has found the export, so the handles must be opened before a test calls
  // events.
  Events events = nullptr;

  // Hides the base open and calls it first, since find needs what that call set up. ASSERT_TRUE
  // leaves only this function, so the fixture's constructor carries on after a failure here.
  void open(const std::string &path) {
    StagedProbe::open(path);
    events = find<Events>("ProbeEvents");
    ASSERT_TRUE(events);
  }
};

using probe_test::Form;
using probe_test::FormName;

// A workbook of two sheets (Sheet1: A1 5, B1 =A1*2, A2 "x"; Sheet2 empty)
// and the probe loaded and opened.
class CommandsTest : public ::testing::TestWithParam<Form>, public probe_test::ProbeHost {
 protected:
  // The order matters: the sheets give the ids that the cells are addressed by, and the add-in
  // must be loaded before bridge->addinPath(0) can name the file for the probe. The user break is
  // not held in the fixture, so it is cleared here and again in the destructor; otherwise one
  // test's break could reach the next.
  CommandsTest() {
    sheet1 = book.addSheet(u"Sheet1");
    sheet2 = book.addSheet(u"Sheet2");
    book.setValue({sheet1, 0, 0}, Value::number(5));
    book.setFormula({sheet1, 0, 1}, u"A1*2");
    book.setValue({sheet1, 1, 0}, Value::text(u"x"));
    open(COMMANDS_PROBE_XLL);
    probe.open(bridge->addinPath(0));
    ClearUserBreak();
  }
  ~CommandsTest() override { ClearUserBreak(); }

  bool wide() const { return GetParam() == Form::Xloper12; }

  // Runs the command `name`; false when it is none.
  bool runCommand(const char *name) {
    // An empty optional means no command has that name, and nothing is run then.
    std::optional<size_t> c = bridge->findCommand(FromUtf8(name));
    if (!c) return false;
    bridge->runCommand(*c);
    return true;
  }
  // The staged request made from a command in the test's form: "code: answer".
  std::string run(int xlfn, std::vector<LPXLOPER12> args) {
    // The command takes no arguments of its own, so the request is staged in the probe first and
    // its answer read back afterwards. args is held by value and so outlives the run. A missing
    // command fails the expectation but does not stop the function, so the text returned then is
    // not this request's answer.
    probe.stage(xlfn, int(args.size()), args.data());
    EXPECT_TRUE(runCommand(wide() ? "RunStaged12" : "RunStaged4"));
    return std::to_string(probe.lastCode()) + ": " + probe.lastText();
  }
  // The staged request made from a worksheet function in a cell (RunStagedF,
  // or the thread-safe RunStagedS), in the XLOPER12 form: "code: answer".
  std::string runFromCell(int xlfn, std::vector<LPXLOPER12> args,
                          std::u16string_view function = u"RunStagedF") {
    probe.stage(xlfn, int(args.size()), args.data());
    // Evaluates as if from Z100 (row 99, column 25, both 0-based), well away from the cells under
    // test. The formula's own value is ignored; the answer comes from the probe.
    ev.evaluate(std::u16string(function) + u"()", CellAddress{sheet1, 99, 25});
    return std::to_string(probe.lastCode()) + ": " + probe.lastText();
  }
  void recalculate() {
    // The bridge is told of both the start and the end, so tests of events and of the break must
    // come through here rather than call ev.recalculate alone.
    bridge->beginRecalculation();
    ev.recalculate();
    bridge->endRecalculation();
  }

  std::string cell(uint32_t sheet, int row, int column) {
    Value v = ev.cellValue(CellAddress{sheet, row, column});
    // An empty cell gets a marker of its own, so that a cleared cell cannot be mistaken for one
    // holding an empty text.
    return v.isEmpty() ? std::string("<empty>") : ScalarText(v);
  }

  uint32_t sheet1 = 0, sheet2 = 0;
  ProbeHandles probe;
  Records r;
};

TEST_P(CommandsTest, SetWritesEveryKindOfValue) {
  struct Case {
    const char *what;
    std::vector<LPXLOPER12> args;
    // The cells A1, B1, C1, A2, B2, C2 of Sheet1 afterwards.
    std::vector<const char *> cells;
  };
  // sref takes first row, last row, first column, last column, all 0-based: sref(1, 1, 2, 2) is
  // C2, the last of the six cells. Cases that leave B1 alone also show its formula following A1: 7
  // gives 14, an error passes through, and a cleared A1 gives 0.
  std::vector<Case> cases = {
      {"a number into one cell",
       {r.sref(0, 0, 0, 0), r.num(7)},
       {"7", "14", "<empty>", "x", "<empty>", "<empty>"}},
      {"one value into every cell, the formula replaced",
       {r.sref(0, 1, 0, 1), r.num(3)},
       {"3", "3", "<empty>", "3", "3", "<empty>"}},
      {"an Int",
       {r.sref(0, 0, 0, 0), r.integer(4)},
       {"4", "8", "<empty>", "x", "<empty>", "<empty>"}},
      {"a text",
       {r.sref(1, 1, 2, 2), r.str(u"abc")},
       {"5", "10", "<empty>", "x", "<empty>", "abc"}},
      {"TRUE",
       {r.sref(0, 0, 2, 2), r.boolean(true)},
       {"5", "10", "TRUE", "x", "<empty>", "<empty>"}},
      {"an error",
       {r.sref(0, 0, 0, 0), r.error(7)},
       {"#DIV/0!", "#DIV/0!", "<empty>", "x", "<empty>", "<empty>"}},
      {"an array past the reference: #N/A",
       {r.sref(0, 1, 0, 2), r.multi(1, 2, {r.num(1), r.str(u"y")})},
       {"1", "y", "#N/A", "#N/A", "#N/A", "#N/A"}},
      {"an array larger than the reference: the rest dropped",
       {r.sref(0, 0, 0, 0), r.multi(2, 2, {r.num(1), r.num(2), r.num(3), r.num(4)})},
       {"1", "2", "<empty>", "x", "<empty>", "<empty>"}},
      {"an array with an empty element clears its cell",
       {r.sref(0, 1, 0, 0), r.multi(2, 1, {r.num(8), r.nil()})},
       {"8", "16", "<empty>", "<empty>", "<empty>", "<empty>"}},
      {"omitted: the cells cleared",
       {r.sref(0, 1, 0, 1)},
       {"<empty>", "<empty>", "<empty>", "<empty>", "<empty>", "<empty>"}},
      {"Missing clears",
       {r.sref(1, 1, 0, 0), r.missing()},
       {"5", "10", "<empty>", "<empty>", "<empty>", "<empty>"}},
      {"Nil clears",
       {r.sref(0, 0, 0, 0), r.nil()},
       {"<empty>", "0", "<empty>", "x", "<empty>", "<empty>"}},
      {"a Ref of this sheet",
       {r.ref(sheet1, {{1, 1, 1, 2}}), r.num(9)},
       {"5", "10", "<empty>", "x", "9", "9"}},
  };
  for (Case &c : cases) {
    // Each case starts from the same book.
    book.setValue({sheet1, 0, 0}, Value::number(5));
    // Some cases overwrite B1, so its formula has to be put back or later ones would not see A1
    // doubled.
    book.setFormula({sheet1, 0, 1}, u"A1*2");
    // An empty Value clears what an earlier case left behind, such as the #N/A from the array that
    // was too small.
    book.setValue({sheet1, 0, 2}, Value());
    book.setValue({sheet1, 1, 0}, Value::text(u"x"));
    book.setValue({sheet1, 1, 1}, Value());
    book.setValue({sheet1, 1, 2}, Value());
    EXPECT_EQ(run(kSet, c.args), "0: Bool 1") << c.what;
    // Must come before the cells are read, so that B1 reflects the new A1.
    recalculate();
    std::vector<std::string> got;
    for (int row = 0; row < 2; row++)
      for (int column = 0; column < 3; column++) got.push_back(cell(sheet1, row, column));
    // Both sides are compared as std::string, because comparing the const char pointers would test
    // addresses and not text.
    EXPECT_EQ(got, std::vector<std::string>(c.cells.begin(), c.cells.end())) << c.what;
  }
}

TEST_P(CommandsTest, SetWritesAnotherSheetThroughRef) {
  // The area is rows 2 to 3 of column 2, that is C3:C4. Sheet1's C3 is checked as well, to show
  // that the write followed the sheet id in the reference.
  EXPECT_EQ(run(kSet, {r.ref(sheet2, {{2, 3, 2, 2}}), r.boolean(true)}), "0: Bool 1");
  EXPECT_EQ(cell(sheet2, 2, 2), "TRUE");
  EXPECT_EQ(cell(sheet2, 3, 2), "TRUE");
  EXPECT_EQ(cell(sheet1, 2, 2), "<empty>");
}

TEST_P(CommandsTest, SetRefusesWhatIsNoReferenceOrNoConstant) {
  struct {
    const char *what;
    std::vector<LPXLOPER12> args;
    int code;
  } cases[] = {
      {"a number as the reference", {r.num(1), r.num(2)}, xlretInvXloper},
      {"two areas", {r.ref(sheet1, {{0, 0, 0, 0}, {2, 2, 2, 2}}), r.num(2)}, xlretInvXloper},
      {"a sheet id the book lacks",
       {r.ref(sheet2 + 100, {{0, 0, 0, 0}}), r.num(2)},
       xlretInvXloper},
      {"a reference as the value", {r.sref(0, 0, 0, 0), r.sref(1, 1, 1, 1)}, xlretInvXloper},
      {"no argument", {}, xlretInvCount},
      {"three arguments", {r.sref(0, 0, 0, 0), r.num(1), r.num(2)}, xlretInvCount},
  };
  for (auto &c : cases) {
    EXPECT_EQ(run(kSet, c.args), std::to_string(c.code) + ": " + kRefused) << c.what;
    // A1 must keep its 5 after every refusal, which is also why the cases can share one book
    // without a reset.
    EXPECT_EQ(cell(sheet1, 0, 0), "5") << c.what;
  }
}

TEST_P(CommandsTest, SetChangesNoPartOfAnArrayFormula) {
  FormulaForm form;
  form.isArray = true;
  // Rows 4 to 5 of column 0: the array formula fills A5:A6, with 1 and 2.
  form.arrayRange = Area{4, 5, 0, 0};
  book.setFormula({sheet1, 4, 0}, u"{1;2}", form);
  // Gives A6 its value 2, which is checked after the refused write.
  recalculate();
  EXPECT_EQ(run(kSet, {r.sref(5, 5, 0, 0), r.num(1)}),
            std::to_string(xlretFailed) + ": " + kRefused);
  // The message names A5, where the array formula starts, although the refused write was aimed at
  // A6.
  EXPECT_TRUE(reported("part of the array formula at 'Sheet1'!A5"));
  EXPECT_EQ(cell(sheet1, 5, 0), "2");
  // The whole array may go.
  EXPECT_EQ(run(kSet, {r.sref(4, 5, 0, 0), r.num(1)}), "0: Bool 1");
  EXPECT_EQ(cell(sheet1, 4, 0), "1");
  // An empty formula text shows that the constant replaced the array formula and not just its
  // value.
  EXPECT_EQ(ev.formulaText({sheet1, 4, 0}), u"");
}

TEST_P(CommandsTest, CommandOnlyRequestsAreRefusedFromFunctions) {
  const std::string refused = std::to_string(xlretInvXlfn) + ": " + kRefused;
  EXPECT_EQ(runFromCell(kSet, {r.sref(0, 0, 0, 0), r.num(1)}), refused);
  EXPECT_EQ(cell(sheet1, 0, 0), "5");
  EXPECT_EQ(runFromCell(kAlert, {r.str(u"from a cell")}), refused);
  // The return code alone would not prove that the alert was held back, so the reported lines are
  // searched too.
  EXPECT_FALSE(reported("from a cell"));
  EXPECT_EQ(runFromCell(kUnsupported, {}), refused);
}

TEST_P(CommandsTest, AlertsAndRefusesOtherCommandsByNumber) {
  // The second argument picks the kind of alert: 2 is reported as information, 3 as an error.
  EXPECT_EQ(run(kAlert, {r.str(u"hello"), r.num(2)}), "0: Bool 1");
  EXPECT_TRUE(reported("alert (information): hello"));
  EXPECT_EQ(run(kAlert, {r.str(u"careful"), r.num(3)}), "0: Bool 1");
  EXPECT_TRUE(reported("alert (error): careful"));
  // The code is the same as for a command asked from a function; the report is what names the
  // calling command, the add-in and the refused number.
  EXPECT_EQ(run(kUnsupported, {r.num(1)}), std::to_string(xlretInvXlfn) + ": " + kRefused);
  EXPECT_TRUE(reported("RunStaged" + std::string(wide() ? "12" : "4") +
                       " (commands_probe.xll): the command 0x8057 (number 87 of Excel's command "
                       "table) is not carried out by xllhost"));
}

TEST_P(CommandsTest, AbortReportsAndClearsTheUserBreak) {
  EXPECT_EQ(run(kAbort, {}), "0: Bool 0");
  RaiseUserBreak();
  EXPECT_EQ(run(kAbort, {}), "0: Bool 1");
  // Asked from a command, the break is cleared when the command ends.
  EXPECT_FALSE(UserBreakPending());
  RaiseUserBreak();
  EXPECT_EQ(runFromCell(kAbort, {}), "0: Bool 1");
  // TRUE, like no argument, asks without clearing, so the break is still pending for the checks
  // that follow.
  EXPECT_EQ(runFromCell(kAbort, {r.boolean(true)}), "0: Bool 1");
  EXPECT_TRUE(UserBreakPending()) << "a function leaves it set";
  EXPECT_EQ(runFromCell(kAbort, {}, u"RunStagedS"), "0: Bool 1");
  EXPECT_EQ(runFromCell(kAbort, {r.boolean(false)}, u"RunStagedS"),
            std::to_string(xlretNotThreadSafe) + ": " + kRefused);
  EXPECT_TRUE(UserBreakPending()) << "a $ function may not clear it";
  // The answer tells whether a break was pending before the call: FALSE returns 1 while clearing
  // it, and the same request then returns 0.
  EXPECT_EQ(runFromCell(kAbort, {r.boolean(false)}), "0: Bool 1");
  EXPECT_FALSE(UserBreakPending()) << "FALSE clears it";
  EXPECT_EQ(runFromCell(kAbort, {r.boolean(false)}), "0: Bool 0");
  EXPECT_EQ(runFromCell(kAbort, {r.num(1), r.num(2)}),
            std::to_string(xlretInvCount) + ": " + kRefused);
}

TEST_P(CommandsTest, TheBreakEndsWithTheRecalculation) {
  // No cell here asks about the break, so it is the recalculation that ends it.
  RaiseUserBreak();
  recalculate();
  EXPECT_FALSE(UserBreakPending());
}

TEST_P(CommandsTest, EventHandlersRunAfterEachRecalculation) {
  // The probe registered OnEnded and OnCancelled on opening.
  recalculate();
  // events(1) counts the ended handler's runs and events(2) the cancelled one's. The counts add up
  // over the test: the cancelled recalculation also counts as ended, taking them from 1 and 0 to 2
  // and 1.
  EXPECT_EQ(probe.events(1), 1);
  EXPECT_EQ(probe.events(2), 0);
  // Drops the first recalculation's lines, so that exactly two are left to check. Their order
  // matters: cancelled comes before ended, and the ended handler already finds the break cleared.
  lines.clear();
  RaiseUserBreak();
  recalculate();
  EXPECT_EQ(probe.events(1), 2);
  EXPECT_EQ(probe.events(2), 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("calculation cancelled (1)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("calculation ended (2), break 0"), std::string::npos) << lines[1];
}

TEST_P(CommandsTest, EventRegisterAnswersOneForACommandElseZero) {
  struct {
    const char *what;
    std::vector<LPXLOPER12> args;
    const char *answer;
  } cases[] = {
      {"a command", {r.str(u"Hello"), r.integer(1)}, "0: Int 1"},
      {"again", {r.str(u"hello"), r.num(1)}, "0: Int 1"},
      {"a worksheet function", {r.str(u"RunStagedF"), r.integer(1)}, "0: Int 0"},
      {"no such name", {r.str(u"Nowhere"), r.integer(1)}, "0: Int 0"},
      {"event 3", {r.str(u"Hello"), r.integer(3)}, "0: Int 0"},
      {"a number as the name", {r.num(1), r.integer(1)}, "0: Int 0"},
  };
  // A name or event that cannot be registered is no failed request: the code stays 0 and only the
  // Int tells. The second case shows that letter case does not matter and that the event may be a
  // Num.
  for (auto &c : cases) EXPECT_EQ(run(kEventRegister, c.args), c.answer) << c.what;
  lines.clear();
  recalculate();
  size_t hellos = 0;
  // The comparison adds 1 for each matching line and 0 for others.
  for (const std::string &l : lines) hellos += l.find("hello from a command") != std::string::npos;
  EXPECT_EQ(hellos, 1u) << "registered twice, it runs once";
}

// The request itself succeeds with code 0 and the error is its answer, #REF!, unlike the refusals,
// which have a nonzero code.
TEST_P(CommandsTest, ACommandHasNoCallingCell) { EXPECT_EQ(run(kCaller, {}), "0: Err 23"); }

TEST_P(CommandsTest, FindsCommandsOnlyByTheirNames) {
  // The lookup ignores case: SETBLOCK is found here, and the same command runs below as SetBlock.
  EXPECT_TRUE(bridge->findCommand(u"SETBLOCK").has_value());
  EXPECT_FALSE(bridge->findCommand(u"UntilBreak").has_value()) << "a function";
  EXPECT_FALSE(bridge->findCommand(u"PROBE_SETBLOCK").has_value()) << "a procedure";
  EXPECT_TRUE(runCommand("SetBlock"));
  recalculate();
  // B2 starts out empty in the fixture, so the 4 shows that the command really ran.
  EXPECT_EQ(cell(sheet1, 1, 1), "4");
}

// Each test runs once per record form. Requests made through runFromCell use XLOPER12 in both
// runs.
INSTANTIATE_TEST_SUITE_P(Forms, CommandsTest, ::testing::Values(Form::Xloper12, Form::Xloper),
                         FormName);

}  // namespace
