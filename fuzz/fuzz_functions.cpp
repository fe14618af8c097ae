/*
** Fuzz target: every built-in function of xllhost's table with arguments of
** every kind (numbers, texts, logicals, errors, references, arrays, omitted
** ones and nested calls). The input is a stream of choices: each formula
** names a row of AllFunctions() and its arguments, lambdas among them;
** formulas are placed in plain, array-formula and spilling (dynamic) cells of
** a small workbook, which is recalculated; spills may collide with each
** other and with constants, and later formulas read earlier spills (C11#).
*/
#include <stdint.h>

#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/workbook.h"

namespace {

enum { kMaxFormulas = 3, kMaxDepth = 3, kMaxExtraArguments = 3 };

const char *const kTexts[] = {"\"\"",
                              "\"abc\"",
                              "\"12\"",
                              "\" 1.5E3 \"",
                              "\"TRUE\"",
                              "\"1/2/2024\"",
                              "\"12:30\"",
                              "\"50%\"",
                              "\"$1,234\"",
                              "\"a*c\"",
                              "\"~?\"",
                              "\"ÄÖü\"",
                              "\"x\"&REPT(\"y\",40)"};
const char *const kErrors[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A"};
const char *const kReferences[] = {"A1",  "B2",          "A1:B3",      "A1:C1",    "A:A",
                                   "1:1", "(A1,B2:C3)",  "Data!A1:B4", "Data!A:B", "A1:XFD1048576",
                                   "Z99", "A1:A3 A2:C2", "MyName",     "Undefined"};
const char *const kLambdas[] = {"LAMBDA(x,x+1)",
                                "LAMBDA(x,y,x*y)",
                                "LAMBDA(x,SEQUENCE(x))",
                                "LAMBDA(a,IF(ISOMITTED(a),0,a))",
                                "LAMBDA(x,x)(A1:B3)",
                                "LET(v,A1:B3,f,LAMBDA(x,x&v),f(1))",
                                "C11#",
                                "D12#"};
const char *const kArrays[] = {"{1,2;3,4}", "{\"a\",TRUE,#N/A}", "{-1E308,0,1E-308}", "{1;2;3}",
                               "{0}"};

class FormulaMaker {
 public:
  explicit FormulaMaker(FuzzInput *in) : in_(in) {}

  std::string call(int depth) {
    std::span<const xllhost::FunctionSpec *const> all = xllhost::AllFunctions();
    const xllhost::FunctionSpec &spec = *all[FuzzBelow(in_, uint32_t(all.size()))];
    uint32_t most =
        spec.maxArgs == xllhost::kVariadic ? spec.minArgs + kMaxExtraArguments : spec.maxArgs;
    uint32_t count = spec.minArgs + FuzzBelow(in_, most - spec.minArgs + 1);
    std::string out = xllhost::ToUtf8(spec.name) + "(";
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      out += argument(depth);
    }
    return out + ")";
  }

 private:
  std::string argument(int depth) {
    switch (FuzzBelow(in_, 10)) {
      case 0:
        return Number(FuzzDouble(in_));
      case 1:
        return std::to_string(int(FuzzBound(in_) % 100));
      case 2:
        return kTexts[FuzzBelow(in_, sizeof kTexts / sizeof *kTexts)];
      case 3:
        return FuzzBelow(in_, 2) ? "TRUE" : "FALSE";
      case 4:
        return kErrors[FuzzBelow(in_, sizeof kErrors / sizeof *kErrors)];
      case 5:
        return kReferences[FuzzBelow(in_, sizeof kReferences / sizeof *kReferences)];
      case 6:
        return kArrays[FuzzBelow(in_, sizeof kArrays / sizeof *kArrays)];
      case 7:
        return "";  // omitted
      case 8:
        return kLambdas[FuzzBelow(in_, sizeof kLambdas / sizeof *kLambdas)];
      default:
        return depth < kMaxDepth ? call(depth + 1) : "1";
    }
  }

  // A number as a formula writes it: finite, in the plain or E form.
  static std::string Number(double d) {
    if (!(d == d) || d > 1e308 || d < -1e308) return "1E+307";
    std::string s = xllhost::NumberToText(d < 0 ? -d : d);
    return d < 0 ? "(-" + s + ")" : s;
  }

  FuzzInput *in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in;
  FuzzInputInit(&in, data, size);
  xllhost::Workbook book;
  uint32_t sheet = book.addSheet(u"Sheet1");
  uint32_t other = book.addSheet(u"Data");
  book.setValue({sheet, 0, 0}, xllhost::Value::number(1.5));
  book.setValue({sheet, 1, 0}, xllhost::Value::text(u"abc"));
  book.setValue({sheet, 2, 0}, xllhost::Value::boolean(true));
  book.setValue({sheet, 0, 1}, xllhost::Value::error(xllhost::ErrorCode::NA));
  book.setValue({sheet, 1, 1}, xllhost::Value::number(-3));
  book.setValue({sheet, 13, 2}, xllhost::Value::number(9));  // in the way of a spill from C11
  for (int32_t r = 0; r < 4; ++r) {
    book.setValue({other, r, 0}, xllhost::Value::number(r * 2.5 - 1));
    book.setValue({other, r, 1}, xllhost::Value::text(r % 2 ? u"b" : u"a"));
  }
  book.addDefinedName(xllhost::DefinedName{u"MyName", 0, u"Data!$A$1:$A$4", u"", false});

  xllhost::Evaluator ev(book);
  xllhost::DefineBuiltins(ev);
  ev.pinClock(45000.5);
  ev.seedRandom(7);
  FormulaMaker maker(&in);
  for (int i = 0; i < kMaxFormulas && !FuzzInputExhausted(&in); ++i) {
    std::u16string formula = xllhost::FromUtf8(maker.call(0));
    xllhost::CellAddress at{sheet, 10 + i, 2 + i};
    switch (FuzzBelow(&in, 3)) {
      case 0:
        book.setFormula(at, formula);
        break;
      default: {
        // An array formula over a 2x2 range, or a spilling one whose saved
        // range is only a hint of its size.
        xllhost::FormulaForm form;
        form.isArray = true;
        form.isDynamic = FuzzBelow(&in, 2) != 0;
        form.arrayRange = xllhost::Area{at.row, at.row + 1, at.column, at.column + 1};
        book.setFormula(at, formula, form);
      }
    }
  }
  ev.recalculate();
  for (const xllhost::CellAddress &at : ev.formulaCells()) {
    ev.cellValue(at);
    ev.cellValue({at.sheetId, at.row + 1, at.column + 1});
    ev.dependsOnVolatile(at);
  }
  return 0;
}
