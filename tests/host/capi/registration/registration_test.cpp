// The registration requests against the registration probes, in both record
// forms: xlfRegister's every argument, refusals, use counts and register ids,
// Form 2, xlAutoRegister12/xlAutoRegister, xlfRegisterId, xlfUnregister's
// two forms with unloading, xlfSetName's definitions and deletions, and the
// caller classes each request allows. Expected answers are Excel's
// documented ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/capi/support/host_harness.h"
#include "xllhost/bridge/bridge.h"
#include "xllhost/bridge/loader.h"
#include "xllhost/bridge/registry.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook.h"

using namespace xllhost;

namespace {

constexpr int kRegister = 149, kUnregister = 201, kRegisterId = 267, kSetName = 88, kEvaluate = 257,
              kUdf = 255;
constexpr const char *kValueError = "Err 15";

using probe_test::ScalarText;

using Records = probe_test::TestRecords;

// The registration probe's handles: the staging ones, its lifecycle counts
// and the switch that makes xlAutoClose unregister.
struct ProbeHandles : probe_test::StagedProbe {
  using Counts = void(XLSTDCALL *)(int *);
  using Flag = void(XLSTDCALL *)(int);
  Counts counts = nullptr;
  Flag closeUnregisters = nullptr;

  void open(const std::string &path) {
    StagedProbe::open(path);
    counts = find<Counts>("ProbeCounts");
    closeUnregisters = find<Flag>("ProbeCloseUnregisters");
    ASSERT_TRUE(counts && closeUnregisters);
  }
  // xlAutoOpen, xlAutoClose, xlAutoRegister12, xlAutoRegister calls so far.
  std::vector<int> lifecycle() const {
    std::vector<int> c(4);
    counts(c.data());
    return c;
  }
};

using probe_test::Form;
using probe_test::FormName;

// A workbook of two sheets and regprobe12 loaded and opened; regprobe4 is
// loaded by the tests that need it (through Form 2).
class RegistrationTest : public ::testing::TestWithParam<Form>, public probe_test::ProbeHost {
 protected:
  explicit RegistrationTest(bool check = false) {
    sheet1 = book.addSheet(u"Sheet1");
    sheet2 = book.addSheet(u"Sheet2");
    book.setValue({sheet1, 0, 0}, Value::number(5));   // A1
    book.setValue({sheet1, 0, 1}, Value::text(u"x"));  // B1
    book.setValue({sheet2, 0, 0}, Value::number(7));   // Sheet2!A1
    BridgeOptions o;
    o.check = check;
    open(REGPROBE12_XLL, o);
    probe.open(bridge->addinPath(0));
    module12 = bridge->addinPath(0);
  }

  Form form() const { return GetParam(); }
  bool wide() const { return form() == Form::Xloper12; }

  // The staged request made by regprobe12 from a command: "code: answer".
  std::string run(int xlfn, std::vector<LPXLOPER12> args) {
    probe.stage(xlfn, int(args.size()), args.data());
    EXPECT_TRUE(bridge->callAuto(0, wide() ? "ProbeRun12" : "ProbeRun4"));
    return std::to_string(probe.lastCode()) + ": " + probe.lastText();
  }
  // The staged request made from the worksheet function `function` (RunF,
  // RunM, RunS), in the XLOPER12 form.
  std::string runFrom(const char *function, int xlfn, std::vector<LPXLOPER12> args) {
    probe.stage(xlfn, int(args.size()), args.data());
    return ScalarText(eval(std::string(function) + "()"));
  }

  Value eval(const std::string &formula) {
    return ev.evaluate(FromUtf8(formula), CellAddress{sheet1, 99, 25});
  }

  // The register id in an answer "0: Num 1234", or -1.
  static double IdOf(const std::string &answer) {
    const std::string prefix = "0: Num ";
    if (answer.compare(0, prefix.size(), prefix) != 0) return -1;
    return std::stod(answer.substr(prefix.size()));
  }

  // The registration whose function text is `function` (case as given).
  const Registration *registered(std::u16string_view function) const {
    for (const Registration &r : bridge->registrations())
      if (r.functionText == function) return &r;
    return nullptr;
  }

  bool loaded(size_t addin) const { return bridge->state().addins[addin].library->isOpen(); }
  std::optional<Value> hidden(size_t addin, std::u16string_view name) const {
    return FindHiddenName(bridge->state(), addin, name);
  }

  // Loads regprobe4 through Form 2 and opens its handles.
  void loadProbe4() {
    std::string answer = run(kRegister, {r.str(REGPROBE4_XLL)});
    ASSERT_EQ(answer.compare(0, 6, "0: Str"), 0) << answer;
    probe4.open(REGPROBE4_XLL);
  }

  uint32_t sheet1 = 0, sheet2 = 0;
  ProbeHandles probe, probe4;
  std::string module12;
  Records r;
};

TEST_P(RegistrationTest, RegistersWithEveryArgument) {
  std::string answer =
      run(kRegister,
          {r.str(module12), r.str(u"PROBE_PLUS"), r.str(u"BBB"), r.str(u"PlusAll"), r.str(u"a,b"),
           r.num(0), r.num(3), r.str(u""), r.str(u"probe.chm!42"), r.str(u"Adds two numbers"),
           r.str(u"the first"), r.str(u"the second"), r.str(u"")});
  double id = IdOf(answer);
  ASSERT_GT(id, 0) << answer;
  const Registration *p = registered(u"PlusAll");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->procedure, u"PROBE_PLUS");
  EXPECT_EQ(p->typeText, u"BBB");
  EXPECT_EQ(p->argumentText, u"a,b");
  EXPECT_EQ(p->macroType, 0);
  EXPECT_EQ(p->category, u"Math & Trig");
  EXPECT_EQ(p->helpTopic, u"probe.chm!42");
  EXPECT_EQ(p->functionHelp, u"Adds two numbers");
  EXPECT_EQ(p->argumentHelp, (std::vector<std::u16string>{u"the first", u"the second", u""}));
  EXPECT_EQ(p->registerId, id);
  // Macro type 0 only hides the function from the Wizard.
  EXPECT_EQ(ScalarText(eval("PlusAll(2,3)")), "5");
}

TEST_P(RegistrationTest, ABuiltInsNameKeepsTheBuiltIn) {
  // Excel's formulas call its own function where an XLL registers one of
  // the same name: ABS(-2) is 2, not the probe's sum -2.
  std::string answer = run(kRegister, {r.str(module12), r.str(u"PROBE_PLUS"), r.str(u"BBB"),
                                       r.str(u"ABS"), r.str(u"a,b")});
  ASSERT_GT(IdOf(answer), 0) << answer;
  EXPECT_EQ(ScalarText(eval("ABS(-2)")), "2");
  EXPECT_EQ(ScalarText(eval("PlusAll(-2,0)")), "#NAME?");  // nothing else took the name
}

TEST_P(RegistrationTest, RegistersCommandsWithTheirShortcut) {
  // regprobe12's xlAutoOpen registers ProbeCommand with macro type 2,
  // category 10 and shortcut Q.
  const Registration *p = registered(u"ProbeCommand");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->isCommand());
  EXPECT_EQ(p->category, u"Commands");
  EXPECT_EQ(p->shortcut, u"Q");
  EXPECT_EQ(p->helpTopic, u"probe.chm!7");
  EXPECT_EQ(p->functionHelp, u"Runs nothing");
  // A command is no worksheet function, but its name holds its id.
  EXPECT_EQ(ScalarText(eval("ProbeCommand()")), "#NAME?");
  EXPECT_EQ(run(kEvaluate, {r.str(u"ProbeCommand")}),
            "0: Num " + ScalarText(Value::number(p->registerId)));
}

TEST_P(RegistrationTest, TakesArgumentHelpsUpToTheRequestLimit) {
  auto registration = [&](size_t helps) {
    std::vector<LPXLOPER12> a = {r.str(module12), r.str(u"PROBE_TWICE"),
                                 r.str(u"BB"),    r.str("Helps" + std::to_string(helps)),
                                 r.str(u"x"),     r.num(1),
                                 r.missing(),     r.missing(),
                                 r.missing(),     r.str(u"doubles")};
    for (size_t i = 0; i < helps; i++) a.push_back(r.str("help " + std::to_string(i + 1)));
    return a;
  };
  ASSERT_GT(IdOf(run(kRegister, registration(245))), 0);
  const Registration *p = registered(u"Helps245");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->argumentHelp.size(), 245u);
  EXPECT_EQ(p->argumentHelp[244], u"help 245");
  // 256 arguments are more than a request takes.
  EXPECT_EQ(run(kRegister, registration(246)), std::string("4: ") + kValueError);
}

TEST_P(RegistrationTest, ReadsCategoriesByNumberOrText) {
  struct {
    const char *function;
    int kind;  // 0 number, 1 Int, 2 text, 3 omitted
    double number;
    const char16_t *text;
    const char16_t *category;  // null: refused
  } cases[] = {
      {"CatOne", 0, 1, nullptr, u"Financial"},
      {"CatTwo", 0, 2, nullptr, u"Date & Time"},
      {"CatSix", 1, 6, nullptr, u"Lookup & Reference"},
      {"CatNine", 0, 9, nullptr, u"Information"},
      {"CatFourteen", 0, 14, nullptr, u"User Defined"},
      {"CatText", 2, 0, u"Probe Extras", u"Probe Extras"},
      {"CatKnown", 2, 0, u"Statistical", u"Statistical"},
      {"CatNone", 3, 0, nullptr, u"User Defined"},
      {"CatZero", 0, 0, nullptr, nullptr},
      {"CatFifteen", 0, 15, nullptr, nullptr},
  };
  for (auto &c : cases) {
    LPXLOPER12 category = c.kind == 0   ? r.num(c.number)
                          : c.kind == 1 ? r.integer(int(c.number))
                          : c.kind == 2 ? r.str(c.text)
                                        : r.missing();
    std::string answer = run(kRegister, {r.str(module12), r.str(u"PROBE_TWICE"), r.str(u"BB"),
                                         r.str(c.function), r.str(u"x"), r.num(1), category});
    if (c.category == nullptr) {
      EXPECT_EQ(answer, std::string("0: ") + kValueError) << c.function;
      continue;
    }
    ASSERT_GT(IdOf(answer), 0) << c.function << ": " << answer;
    const Registration *p = registered(FromUtf8(c.function));
    ASSERT_NE(p, nullptr) << c.function;
    EXPECT_EQ(p->category, c.category) << c.function;
  }
}

TEST_P(RegistrationTest, ReadsMacroTypes) {
  struct {
    const char *function;
    LPXLOPER12 macroType;
    const char *call;  // what a worksheet formula calling it shows; null: refused
    int macro = 0;
  } cases[] = {
      {"MacroZero", r.num(0), "8", 0},         {"MacroOne", r.num(1), "8", 1},
      {"MacroInt", r.integer(1), "8", 1},      {"MacroOmitted", r.missing(), "8", 1},
      {"MacroText", r.str(u"1"), "8", 1},      {"MacroCommand", r.num(2), "#NAME?", 2},
      {"MacroThree", r.num(3), nullptr},       {"MacroHalf", r.num(1.5), nullptr},
      {"MacroBool", r.boolean(true), nullptr},
  };
  for (auto &c : cases) {
    std::string answer = run(kRegister, {r.str(module12), r.str(u"PROBE_TWICE"), r.str(u"BB"),
                                         r.str(c.function), r.str(u"x"), c.macroType});
    if (c.call == nullptr) {
      EXPECT_EQ(answer, std::string("0: ") + kValueError) << c.function;
      continue;
    }
    ASSERT_GT(IdOf(answer), 0) << c.function << ": " << answer;
    EXPECT_EQ(ScalarText(eval(std::string(c.function) + "(4)")), c.call) << c.function;
    const Registration *p = registered(FromUtf8(c.function));
    ASSERT_NE(p, nullptr) << c.function;
    EXPECT_EQ(p->macroType, c.macro) << c.function;
  }
}

TEST_P(RegistrationTest, RefusesWithValueAndSuccess) {
  std::u16string longText(256, u'k');
  struct Case {
    const char *what;
    std::vector<LPXLOPER12> args;
    bool xloper12Only;  // the XLOPER form cannot carry the fault
  };
  auto base = [&](std::vector<LPXLOPER12> rest) {
    std::vector<LPXLOPER12> a = {r.str(module12)};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  };
  std::vector<Case> cases = {
      {"missing export", base({r.str(u"PROBE_NONE"), r.str(u"BB"), r.str(u"Gone")}), false},
      {"bad type text", base({r.str(u"PROBE_TWICE"), r.str(u"BZ"), r.str(u"Zed")}), false},
      {"empty type text", base({r.str(u"PROBE_TWICE"), r.str(u""), r.str(u"Empty")}), false},
      {"procedure of no kind", base({r.boolean(true), r.str(u"BB"), r.str(u"Odd")}), false},
      {"module not loaded",
       {r.str(u"nowhere.xll"), r.str(u"PROBE_TWICE"), r.str(u"BB"), r.str(u"Nowhere")},
       false},
      {"function text not a name", base({r.str(u"PROBE_TWICE"), r.str(u"BB"), r.str(u"A1")}),
       false},
      {"ordinal never exported", base({r.num(60000), r.str(u"BB"), r.str(u"ByOrdinal")}), false},
      {"ordinal not whole", base({r.num(1.5), r.str(u"BB"), r.str(u"ByHalf")}), false},
      {"ordinal without type text", base({r.num(1)}), false},
      {"long function text", base({r.str(u"PROBE_TWICE"), r.str(u"BB"), r.str(longText)}), true},
      {"long argument text",
       base({r.str(u"PROBE_TWICE"), r.str(u"BB"), r.str(u"LongArgs"), r.str(longText)}), true},
      {"long category",
       base({r.str(u"PROBE_TWICE"), r.str(u"BB"), r.str(u"LongCat"), r.str(u"x"), r.num(1),
             r.str(longText)}),
       true},
      {"long help topic",
       base({r.str(u"PROBE_TWICE"), r.str(u"BB"), r.str(u"LongTopic"), r.str(u"x"), r.num(1),
             r.missing(), r.missing(), r.str(longText)}),
       true},
      {"long function help",
       base({r.str(u"PROBE_TWICE"), r.str(u"BB"), r.str(u"LongHelp"), r.str(u"x"), r.num(1),
             r.missing(), r.missing(), r.missing(), r.str(longText)}),
       true},
      {"long argument help",
       base({r.str(u"PROBE_TWICE"), r.str(u"BB"), r.str(u"LongArgHelp"), r.str(u"x"), r.num(1),
             r.missing(), r.missing(), r.missing(), r.str(u"help"), r.str(longText)}),
       true},
  };
  for (const Case &c : cases) {
    if (c.xloper12Only && !wide()) continue;
    lines.clear();
    EXPECT_EQ(run(kRegister, c.args), std::string("0: ") + kValueError) << c.what;
    EXPECT_FALSE(lines.empty()) << c.what << ": a refusal is reported";
  }
  // Nothing of the refused ones became a function.
  EXPECT_EQ(ScalarText(eval("Zed(1)")), "#NAME?");
  EXPECT_EQ(ScalarText(eval("LongHelp(1)")), "#NAME?");
}

TEST_P(RegistrationTest, RegisteringAgainKeepsTheIdAndCountsUses) {
  auto args = [&] {
    return std::vector<LPXLOPER12>{r.str(module12), r.str(u"PROBE_TWICE"), r.str(u"BB"),
                                   r.str(u"Twice"), r.str(u"x")};
  };
  double first = IdOf(run(kRegister, args()));
  double second = IdOf(run(kRegister, args()));
  ASSERT_GT(first, 0);
  EXPECT_EQ(first, second);
  ASSERT_NE(registered(u"Twice"), nullptr);
  EXPECT_EQ(registered(u"Twice")->useCount, 2);
  // Each unregistering lowers the count; at 0 the function is gone.
  EXPECT_EQ(run(kUnregister, {r.num(first)}), "0: Bool 1");
  EXPECT_EQ(ScalarText(eval("Twice(4)")), "8");
  EXPECT_EQ(run(kUnregister, {r.num(first)}), "0: Bool 1");
  EXPECT_EQ(ScalarText(eval("Twice(4)")), "#NAME?");
  EXPECT_EQ(run(kUnregister, {r.num(first)}), "0: Bool 0");
  EXPECT_EQ(run(kUnregister, {r.num(999999)}), "0: Bool 0");
  // The XLL keeps its other functions, so it stays loaded.
  EXPECT_TRUE(loaded(0));
}

TEST_P(RegistrationTest, TheFunctionTextNamesTheRegisterId) {
  double id = IdOf(run(kRegister, {r.str(module12), r.str(u"PROBE_TWICE"), r.str(u"BB"),
                                   r.str(u"Twice"), r.str(u"x")}));
  ASSERT_GT(id, 0);
  // The hidden name holds the id, in the XLL's own namespace.
  std::optional<Value> name = hidden(0, u"TWICE");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(ScalarText(*name), ScalarText(Value::number(id)));
  EXPECT_EQ(run(kEvaluate, {r.str(u"Twice")}), "0: Num " + ScalarText(Value::number(id)));
  // Called by its id, unregistered, the id used again.
  EXPECT_EQ(run(kUdf, {r.num(id), r.num(4)}), "0: Num 8");
  EXPECT_EQ(run(kUnregister, {r.num(id)}), "0: Bool 1");
  EXPECT_EQ(ScalarText(eval("Twice(4)")), "#NAME?");
  std::string after = run(kUdf, {r.num(id), r.num(4)});
  EXPECT_NE(after, "0: Num 8");
  // The hidden name stays until the XLL deletes it.
  EXPECT_TRUE(hidden(0, u"Twice").has_value());
  EXPECT_EQ(run(kSetName, {r.str(u"Twice")}), "0: Bool 1");
  EXPECT_FALSE(hidden(0, u"Twice").has_value());
  // Without a function text there is no name, only the id.
  double bare = IdOf(run(kRegister, {r.str(module12), r.str(u"PROBE_PLUS"), r.str(u"BBB")}));
  ASSERT_GT(bare, 0);
  EXPECT_NE(bare, id);
  EXPECT_EQ(run(kUdf, {r.num(bare), r.num(1), r.num(2)}), "0: Num 3");
}

TEST_P(RegistrationTest, RegisterIdFindsOrRegisters) {
  double id = IdOf(run(kRegister, {r.str(module12), r.str(u"PROBE_TWICE"), r.str(u"BB"),
                                   r.str(u"Twice"), r.str(u"x")}));
  ASSERT_GT(id, 0);
  EXPECT_EQ(IdOf(run(kRegisterId, {r.str(module12), r.str(u"PROBE_TWICE"), r.str(u"BB")})), id);
  EXPECT_EQ(IdOf(run(kRegisterId, {r.str(module12), r.str(u"PROBE_TWICE")})), id);
  EXPECT_EQ(registered(u"Twice")->useCount, 1);
  double other = IdOf(run(kRegisterId, {r.str(module12), r.str(u"PROBE_THRICE"), r.str(u"BB")}));
  ASSERT_GT(other, 0);
  EXPECT_NE(other, id);
  EXPECT_EQ(ScalarText(eval("PROBE_THRICE(1)")), "#NAME?");
  EXPECT_EQ(run(kUdf, {r.num(other), r.num(2)}), "0: Num 6");
  // Nothing registered and no type text to register it with.
  EXPECT_EQ(run(kRegisterId, {r.str(module12), r.str(u"PROBE_NEST")}),
            std::string("0: ") + kValueError);
  EXPECT_EQ(run(kRegisterId, {r.str(module12), r.str(u"PROBE_NONE"), r.str(u"BB")}),
            std::string("0: ") + kValueError);
}

TEST_P(RegistrationTest, FormTwoLoadsAndOpensTheXll) {
  std::string answer = run(kRegister, {r.str(REGPROBE4_XLL)});
  EXPECT_NE(answer.find("regprobe4"), std::string::npos) << answer;
  EXPECT_EQ(answer.compare(0, 6, "0: Str"), 0) << answer;
  probe4.open(REGPROBE4_XLL);
  EXPECT_EQ(probe4.lifecycle()[0], 1);
  EXPECT_EQ(ScalarText(eval("Thrice4(2)")), "6");
  EXPECT_EQ(run(kRegister, {r.str(u"nowhere.xll")}), std::string("0: ") + kValueError);
  // Not an XLL: the XLCall32 library exports no xlAutoOpen.
  EXPECT_EQ(run(kRegister, {r.str(XLCALL32_FILE)}), std::string("0: ") + kValueError);
}

TEST_P(RegistrationTest, UnregisteringTheLastUseUnloadsTheXll) {
  ASSERT_NO_FATAL_FAILURE(loadProbe4());
  size_t before = bridge->addinCount();
  const Registration *thrice = registered(u"Thrice4");
  ASSERT_NE(thrice, nullptr);
  double id = thrice->registerId;
  EXPECT_EQ(run(kUnregister, {r.num(id)}), "0: Bool 1");
  EXPECT_FALSE(loaded(before - 1));
  EXPECT_EQ(probe4.lifecycle()[1], 0) << "Form 1 unloads without xlAutoClose";
  EXPECT_EQ(ScalarText(eval("Thrice4(2)")), "#NAME?");
}

TEST_P(RegistrationTest, FormTwoUnregisterClosesAndUnloads) {
  ASSERT_NO_FATAL_FAILURE(loadProbe4());
  size_t index = bridge->addinCount() - 1;
  EXPECT_EQ(run(kRegister, {r.str(REGPROBE4_XLL)}).compare(0, 6, "0: Str"), 0)
      << "registered twice: Form 2 unregisters regardless of counts";
  EXPECT_EQ(run(kUnregister, {r.str(REGPROBE4_XLL)}), "0: Bool 1");
  EXPECT_EQ(probe4.lifecycle()[1], 1);
  EXPECT_FALSE(loaded(index));
  EXPECT_EQ(ScalarText(eval("Thrice4(2)")), "#NAME?");
  EXPECT_EQ(run(kUnregister, {r.str(REGPROBE4_XLL)}), "0: Bool 0");
}

TEST_P(RegistrationTest, FormTwoUnregisterFromXlAutoCloseDoesNotRecurse) {
  probe.closeUnregisters(1);
  EXPECT_EQ(run(kUnregister, {r.str(module12)}), "0: Bool 1");
  EXPECT_EQ(probe.lifecycle()[1], 1);
  EXPECT_FALSE(loaded(0));
  EXPECT_EQ(ScalarText(eval("RunF()")), "#NAME?");
}

TEST_P(RegistrationTest, RegistersWithoutTypeTextThroughXlAutoRegister) {
  // regprobe12 has both forms: the XLOPER12 one is asked.
  double id = IdOf(run(kRegister, {r.str(module12), r.str(u"PROBE_TWICE")}));
  ASSERT_GT(id, 0);
  EXPECT_EQ(ScalarText(eval("AutoTwice(3)")), "6");
  EXPECT_EQ(probe.lifecycle()[2], 1);
  EXPECT_EQ(probe.lifecycle()[3], 0);
  EXPECT_EQ(IdOf(run(kRegister, {r.str(module12), r.str(u"PROBE_TWICE"), r.missing()})), id);
  // Its answer is the result, #VALUE! included.
  EXPECT_EQ(run(kRegister, {r.str(module12), r.str(u"PROBE_PLUS")}),
            std::string("0: ") + kValueError);
  // A registration without type text from inside xlAutoRegister12 is refused.
  int asked = probe.lifecycle()[2];
  EXPECT_EQ(run(kRegister, {r.str(module12), r.str(u"PROBE_NEST")}),
            std::string("0: ") + kValueError);
  EXPECT_EQ(probe.lifecycle()[2], asked + 1);
  // regprobe4 has only the XLOPER form.
  ASSERT_NO_FATAL_FAILURE(loadProbe4());
  std::string module4 = bridge->addinPath(bridge->addinCount() - 1);
  EXPECT_GT(IdOf(run(kRegister, {r.str(module4), r.str(u"PROBE_TWICE")})), 0);
  EXPECT_EQ(ScalarText(eval("AutoTwice4(3)")), "6");
  EXPECT_EQ(probe4.lifecycle()[3], 1);
}

TEST_P(RegistrationTest, SetNameDefinesEveryKindInTheHiddenNamespace) {
  struct {
    const char16_t *name;
    LPXLOPER12 definition;
    const char *evaluated;  // xlfEvaluate of the name from the XLL
  } cases[] = {
      {u"DefNum", r.num(5), "0: Num 5"},
      {u"DefText", r.str(u"abc"), "0: Str3 'abc'"},
      {u"DefBool", r.boolean(true), "0: Bool 1"},
      {u"DefErr", r.error(xlerrNA), "0: Err 42"},
      {u"DefInt", r.integer(7), "0: Num 7"},
      {u"DefArray", r.row({r.num(1), r.str(u"a")}), "0: Multi 1x2 [Num 1, Str1 'a']"},
      {u"DefSRef", r.sref(0, 0, 0, 1), "0: Multi 1x2 [Num 5, Str1 'x']"},
      {u"DefRef", r.ref(sheet2, 0, 0, 0, 0), "0: Num 7"},
  };
  for (auto &c : cases) {
    EXPECT_EQ(run(kSetName, {r.str(c.name), c.definition}), "0: Bool 1") << ToUtf8(c.name);
    EXPECT_TRUE(hidden(0, c.name).has_value()) << ToUtf8(c.name);
    EXPECT_EQ(run(kEvaluate, {r.str(c.name)}), c.evaluated) << ToUtf8(c.name);
    // The hidden namespace is not the workbook's.
    EXPECT_EQ(ScalarText(eval(ToUtf8(c.name))), "#NAME?") << ToUtf8(c.name);
  }
  // Redefining replaces; deleting removes, once.
  EXPECT_EQ(run(kSetName, {r.str(u"DefNum"), r.num(6)}), "0: Bool 1");
  EXPECT_EQ(run(kEvaluate, {r.str(u"DefNum")}), "0: Num 6");
  EXPECT_EQ(run(kSetName, {r.str(u"defnum")}), "0: Bool 1");
  EXPECT_FALSE(hidden(0, u"DefNum").has_value());
  EXPECT_EQ(run(kSetName, {r.str(u"DefNum"), r.missing()}), "0: Bool 1");
  // Bad names are #VALUE!.
  EXPECT_EQ(run(kSetName, {r.str(u"1abc"), r.num(1)}), std::string("0: ") + kValueError);
  EXPECT_EQ(run(kSetName, {r.num(3), r.num(1)}), std::string("0: ") + kValueError);
  EXPECT_EQ(run(kSetName, {r.str(u"")}), std::string("0: ") + kValueError);
}

TEST_P(RegistrationTest, DeletingAFunctionsNameDeletesTheFunction) {
  ASSERT_GT(IdOf(run(kRegister, {r.str(module12), r.str(u"PROBE_TWICE"), r.str(u"BB"),
                                 r.str(u"Twice"), r.str(u"x")})),
            0);
  EXPECT_EQ(ScalarText(eval("Twice(2)")), "4");
  EXPECT_EQ(run(kSetName, {r.str(u"Twice")}), "0: Bool 1");
  EXPECT_EQ(ScalarText(eval("Twice(2)")), "#NAME?");
  // Its register id is still registered until xlfUnregister, as XLLs that
  // delete the name first in xlAutoClose expect.
  EXPECT_EQ(run(kUnregister, {r.num(registered(u"Twice")->registerId)}), "0: Bool 1");
}

INSTANTIATE_TEST_SUITE_P(BothForms, RegistrationTest,
                         ::testing::Values(Form::Xloper12, Form::Xloper), FormName);

// The caller classes do not depend on the form: the worksheet functions
// make their requests in the XLOPER12 form.
class CallerClassTest : public RegistrationTest {};

TEST_F(CallerClassTest, AllowsEachRequestFromItsCallerClasses) {
  auto reg = [&] {
    return std::vector<LPXLOPER12>{r.str(module12), r.str(u"PROBE_TWICE"), r.str(u"BB"),
                                   r.str(u"FromFunction"), r.str(u"x")};
  };
  const std::string refused = std::string("2: ") + kValueError;
  EXPECT_EQ(runFrom("RunF", kRegister, reg()), refused);
  EXPECT_EQ(runFrom("RunM", kRegister, reg()), refused);
  EXPECT_EQ(runFrom("RunF", kRegister, {r.str(REGPROBE4_XLL)}), refused);
  EXPECT_EQ(runFrom("RunF", kUnregister, {r.num(1000)}), refused);
  EXPECT_EQ(ScalarText(eval("FromFunction(1)")), "#NAME?");
  // xlfSetName works from functions, but not from thread-safe ones.
  EXPECT_EQ(runFrom("RunF", kSetName, {r.str(u"FromF"), r.num(1)}), "0: Bool 1");
  EXPECT_EQ(runFrom("RunS", kSetName, {r.str(u"FromS"), r.num(1)}),
            std::string("128: ") + kValueError);
  EXPECT_FALSE(hidden(0, u"FromS").has_value());
  // xlfRegisterId is a worksheet function in Excel.
  EXPECT_GT(
      IdOf(runFrom("RunF", kRegisterId, {r.str(module12), r.str(u"PROBE_PLUS"), r.str(u"BBB")})),
      0);
}

// With --check: a register id used after its last xlfUnregister.
class RegistrationCheckTest : public RegistrationTest {
 protected:
  RegistrationCheckTest() : RegistrationTest(true) {}
};

TEST_P(RegistrationCheckTest, ReportsAnIdUsedAfterUnregistering) {
  double id = IdOf(run(kRegister, {r.str(module12), r.str(u"PROBE_TWICE"), r.str(u"BB"),
                                   r.str(u"Twice"), r.str(u"x")}));
  ASSERT_GT(id, 0);
  EXPECT_EQ(run(kUnregister, {r.num(id)}), "0: Bool 1");
  EXPECT_EQ(bridge->checkFindings(), 0u);
  for (int request : {kUnregister, kUdf}) {
    lines.clear();
    size_t before = bridge->checkFindings();
    run(request, request == kUdf ? std::vector<LPXLOPER12>{r.num(id), r.num(1)}
                                 : std::vector<LPXLOPER12>{r.num(id)});
    EXPECT_EQ(bridge->checkFindings(), before + 1) << request;
    EXPECT_TRUE(reported("register id used after xlfUnregister")) << request;
  }
}

INSTANTIATE_TEST_SUITE_P(BothForms, RegistrationCheckTest,
                         ::testing::Values(Form::Xloper12, Form::Xloper), FormName);

}  // namespace
