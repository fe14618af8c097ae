// The function table's dispatcher with rows of its own: argument counts,
// the preparation of each kind, the first error in argument order, the
// element-wise application over arrays, and the walks over ranges.
#include "engine_test_support.h"
#include "xllhost/engine/functions.h"

namespace {

using namespace enginetest;

// What the procedure saw: its arguments as Show() prints them, joined by |.
std::string seen;

Value Record(Call &, std::span<const Value> args) {
  seen.clear();
  for (const Value &v : args) {
    if (!seen.empty()) seen += '|';
    seen += Show(v);
  }
  return Value::number(double(args.size()));
}

Value Twice(Call &, std::span<const Value> args) { return Value::number(2 * args[0].asNumber()); }

Value Overflow(Call &, std::span<const Value>) { return Value::number(1e308 * 10); }

constexpr FunctionSpec kScalars{u"T.SCALARS", 1, 6, "NITLSV", 0, -1, Record};
constexpr FunctionSpec kReference{u"T.REF", 1, 1, "R", 0, -1, Record};
constexpr FunctionSpec kTwice{u"T.TWICE", 1, 2, "NV", 0, -1, Twice};
constexpr FunctionSpec kOverflow{u"T.OVERFLOW", 0, 0, "V", 0, -1, Overflow};

struct Dispatcher : ::testing::Test {
  Book b;
  void SetUp() override {
    b.put("A1", "1.9");
    b.put("A2", "abc");
    b.put("A3", "TRUE");
    b.book.setValue(At(b.sheet, "A4"), Value::error(ErrorCode::Div0));
    b.put("B1", "10");
    b.put("C1", "20");
  }
  Value ref(const char *from, const char *to) {
    CellAddress f = At(b.sheet, from), t = At(b.sheet, to);
    return Value::reference(Reference{b.sheet, {Area{f.row, t.row, f.column, t.column}}});
  }
  Value call(const FunctionSpec &spec, std::vector<Value> args, const char *cell = "E2",
             bool array = false) {
    Call c(b.ev, At(b.sheet, cell), array);
    return Dispatch(spec, c, args);
  }
};

TEST_F(Dispatcher, CountsAndEachKind) {
  EXPECT_EQ(Show(call(kScalars, {})), "#VALUE!");                                  // too few
  EXPECT_EQ(Show(call(kTwice, {Value::number(1), Value(), Value()})), "#VALUE!");  // too many
  // N: a text number; I: truncated toward zero; T: a number's text; L: a
  // number; S: an empty cell as it is; V: a reference as it is.
  Value ab = ref("A1", "A3");
  EXPECT_EQ(Show(call(kScalars, {Value::text(u"2"), Value::number(-2.7), Value::number(0.5),
                                 Value::number(3), ref("F9", "F9"), ab})),
            "6");
  EXPECT_EQ(seen, "2|-2|\"0.5\"|TRUE|(empty)|(ref A1:A3)");
  // An omitted optional argument stays omitted; an empty required one is 0.
  call(kScalars, {Value::missing(), Value::missing()});
  EXPECT_EQ(seen, "0|(missing)");
  // R: a reference only.
  EXPECT_EQ(Show(call(kReference, {Value::number(1)})), "#VALUE!");
  EXPECT_EQ(Show(call(kReference, {Value::error(ErrorCode::NA)})), "#N/A");
  EXPECT_EQ(Show(call(kReference, {ab})), "1");
}

TEST_F(Dispatcher, TheFirstErrorInArgumentOrderIsTheResult) {
  // T's error comes before L's; S hands its error to the procedure.
  EXPECT_EQ(Show(call(kScalars, {Value::number(1), Value::number(1), Value::error(ErrorCode::Num),
                                 Value::text(u"x")})),
            "#NUM!");
  EXPECT_EQ(Show(call(kScalars, {Value::number(1), Value::number(1), Value::text(u""),
                                 Value::text(u"maybe")})),
            "#VALUE!");
  EXPECT_EQ(Show(call(kScalars,
                      {Value::number(1), Value::number(1), Value::text(u""), Value::boolean(true),
                       Value::error(ErrorCode::NA), Value::error(ErrorCode::Ref)})),
            "6");
  EXPECT_EQ(seen, "1|1|\"\"|TRUE|#N/A|#REF!");
  EXPECT_EQ(Show(call(kScalars, {ref("A4", "A4")})), "#DIV/0!");
  EXPECT_EQ(Show(call(kOverflow, {})), "#NUM!");  // non-finite results
}

TEST_F(Dispatcher, ReferencesInScalarPlacesIntersectOrSpread) {
  // Plain formula: the cell of the formula's row (E2 -> A2) or column.
  EXPECT_EQ(Show(call(kTwice, {ref("A1", "A4")}, "E1")), "3.8");
  EXPECT_EQ(Show(call(kTwice, {ref("A1", "C1")}, "C5")), "40");
  EXPECT_EQ(Show(call(kTwice, {ref("A1", "A4")}, "E9")), "#VALUE!");
  // Array formula: the range element by element, each element's own error.
  Value r = call(kTwice, {ref("A1", "A4")}, "E9", true);
  ASSERT_EQ(Show(r), "(array 4x1)");
  EXPECT_EQ(DisplayText(r), "{3.8;#VALUE!;2;#DIV/0!}");
}

TEST_F(Dispatcher, ArraysApplyElementWiseAndBroadcast) {
  auto array = [](int32_t rows, int32_t columns, std::vector<double> v) {
    Array a{rows, columns, {}};
    for (double d : v) a.cells.push_back(Value::number(d));
    return Value::array(std::move(a));
  };
  // One row against one column: every pairing; past a side's size: #N/A.
  EXPECT_EQ(DisplayText(call(kScalars, {array(1, 2, {1, 2}), array(2, 1, {3, 4})})), "{2,2;2,2}");
  EXPECT_EQ(DisplayText(call(kScalars, {array(1, 3, {1, 2, 3}), array(1, 2, {3, 4})})),
            "{2,2,#N/A}");
  EXPECT_EQ(DisplayText(call(kTwice, {array(2, 2, {1, 2, 3, 4})})), "{2,4;6,8}");
  // A V argument does not spread.
  call(kScalars, {Value::number(1), Value::number(1), Value::text(u""), Value::boolean(false),
                  Value::number(0), array(1, 2, {5, 6})});
  EXPECT_EQ(seen, "1|1|\"\"|FALSE|0|(array 1x2)");
}

TEST_F(Dispatcher, CollectNumbersAndGridsReadStoredCellsInRowOrder) {
  b.put("B2", "=1/0");
  Call c(b.ev, At(b.sheet, "Z1"), false);
  std::vector<double> out;
  Value block = ref("A1", "C2"), text = Value::text(u"7");
  // Numbers only in ranges, up to the first error row by row (B2).
  EXPECT_EQ(CollectNumbers(c, {&block, 1}, Aggregate::Numbers, out), ErrorCode::Div0);
  EXPECT_EQ(out, (std::vector<double>{1.9, 10, 20}));
  out.clear();
  Value a13 = ref("A1", "A3");
  std::vector<Value> args{a13, text, Value::boolean(true), Value::missing()};
  EXPECT_EQ(CollectNumbers(c, args, Aggregate::AllA, out), std::nullopt);
  EXPECT_EQ(out, (std::vector<double>{1.9, 0, 1, 7, 1, 0}));
  ErrorCode e = ErrorCode::Null;
  std::optional<Grid> g = Grid::of(c, ref("A1", "C1048576"), e);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->rows(), kMaxRows);
  std::string order;
  g->forEachValue([&](int32_t r, int32_t col, const Value &) {
    order += CellName(r, col) + " ";
    return true;
  });
  EXPECT_EQ(order, "A1 B1 C1 A2 B2 A3 A4 ");
  EXPECT_FALSE(Grid::of(c, Value::reference(Reference{b.sheet, {Area{}, Area{}}}), e));
  EXPECT_EQ(e, ErrorCode::Value);
}

TEST(FunctionTable, FoundByNameAndNumberUnsupportedOnesSayWhy) {
  ASSERT_NE(FindFunction(u"match"), nullptr);
  EXPECT_EQ(FindFunctionNumber(64), FindFunction(u"MATCH"));
  EXPECT_EQ(FindFunction(u"NO.SUCH.FUNCTION"), nullptr);
  for (const FunctionSpec *spec : AllFunctions()) {
    EXPECT_EQ(FindFunction(spec->name), spec) << ToUtf8(spec->name);
    EXPECT_FALSE(spec->kinds.empty()) << ToUtf8(spec->name);
  }
  Book b;
  EXPECT_EQ(b.eval("CUBEVALUE(\"x\")"), "#NAME?");
  std::vector<Diagnostic> d = b.ev.takeDiagnostics();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NE(d[0].message.find("xllhost does not support CUBEVALUE"), std::string::npos);
}

}  // namespace
