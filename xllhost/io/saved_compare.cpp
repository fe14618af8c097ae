// The cells each formula fills with their computed values, and the
// comparison of those values with the ones saved in the file: numbers to
// Excel's 15 significant digits (or a relative tolerance), everything else
// exactly.
#include "xllhost/io/saved_compare.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "xllhost/engine/text_form.h"

namespace xllhost {

namespace {

constexpr int kSignificantDigits = 15;

// A value fit for one cell: references to their value, an array to its
// top-left value, an omitted value to Empty.
Value CellScalar(Evaluator &ev, const Value &v) {
  Value d = v.kind() == Value::Kind::Reference ? ev.dereference(v) : v;
  if (d.kind() == Value::Kind::Array) {
    const Array &a = d.asArray();
    return a.cells.empty() ? Value::error(ErrorCode::Value) : CellScalar(ev, a.cells[0]);
  }
  if (d.kind() == Value::Kind::Missing || d.kind() == Value::Kind::Reference) return Value();
  if (d.kind() == Value::Kind::Number && !std::isfinite(d.asNumber()))
    return Value::error(ErrorCode::Num);
  return d;
}

// A number rounded to 15 significant digits: sign, digits as an integer in
// [1E14, 1E15) (0 for zero), and the decimal exponent of the first digit.
struct Rounded {
  bool negative = false;
  int64_t digits = 0;
  int exponent = 0;
};

Rounded RoundTo15(double x) {
  Rounded r;
  if (x == 0) return r;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific,
                           kSignificantDigits - 1);
  const char *p = buf;
  if (*p == '-') {
    r.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') r.digits = r.digits * 10 + (*p - '0');
  std::from_chars(p + 1 + (p[1] == '+'), res.ptr, r.exponent);
  return r;
}

// Equal at 15 significant digits, or one unit of the 15th digit apart (the
// unit of the larger of the two).
bool AgreeTo15Digits(double a, double b) {
  Rounded x = RoundTo15(a), y = RoundTo15(b);
  if (x.digits == 0 || y.digits == 0) return x.digits == y.digits;
  if (x.negative != y.negative) return false;
  if (x.exponent < y.exponent) std::swap(x, y);
  switch (x.exponent - y.exponent) {
    case 0:
      return std::llabs(x.digits - y.digits) <= 1;
    case 1:  // y's digits are tenths of x's unit
      return std::llabs(x.digits * 10 - y.digits) <= 10;
    default:
      return false;
  }
}

}  // namespace

FormulaResult ComputedResult(Evaluator &ev, const CellAddress &at) {
  return ComputedResult(ev, at, ev.workbook().formulaForm(at));
}

FormulaResult ComputedResult(Evaluator &ev, const CellAddress &at, const FormulaForm *form) {
  FormulaResult r;
  r.range = Area{at.row, at.row, at.column, at.column};
  if (form && (form->isArray || form->isDynamic || form->sizedByResult))
    if (std::optional<Area> range = ev.arrayRange(at)) r.range = *range;
  r.values.reserve(size_t(r.range.rows() * r.range.columns()));
  for (int32_t row = r.range.firstRow; row <= r.range.lastRow; ++row)
    for (int32_t column = r.range.firstColumn; column <= r.range.lastColumn; ++column)
      r.values.push_back(CellScalar(ev, ev.cellValue(CellAddress{at.sheetId, row, column})));
  return r;
}

bool NumbersAgree(double saved, double computed, const NumberRule &rule) {
  if (AgreeTo15Digits(saved, computed)) return true;
  if (!rule.relativeTolerance) return false;
  double scale = std::max(std::fabs(saved), std::fabs(computed));
  return std::fabs(saved - computed) <= *rule.relativeTolerance * scale;
}

bool ValuesAgree(const Value &saved, const Value &computed, const NumberRule &rule) {
  if (saved.kind() != computed.kind()) return false;
  if (saved.kind() == Value::Kind::Number)
    return NumbersAgree(saved.asNumber(), computed.asNumber(), rule);
  return saved == computed;
}

namespace {

// Compares one cell; counts it in `c`. Returns what became of it.
Outcome CompareCell(const Workbook &book, const CellAddress &cell, const CellAddress &anchor,
                    const Value &computed, bool isVolatile, const NumberRule &rule,
                    SavedComparison &c) {
  const Value *saved = book.savedValue(cell);
  if (!saved) {
    c.withoutSaved++;
    return Outcome::NoSavedValue;
  }
  if (isVolatile) {
    c.volatileCells++;
    return Outcome::Volatile;
  }
  c.compared++;
  if (ValuesAgree(*saved, computed, rule)) {
    c.agreeing++;
    return Outcome::Agrees;
  }
  c.differences.push_back(SavedDifference{cell, anchor, *saved, computed});
  return Outcome::Differs;
}

}  // namespace

SavedComparison CompareWithSaved(Evaluator &ev, const NumberRule &rule, bool clockPinned,
                                 bool everyCell) {
  SavedComparison c;
  const Workbook &book = ev.workbook();
  for (const CellAddress &anchor : ev.formulaCells()) {
    FormulaResult result = ComputedResult(ev, anchor);
    bool isVolatile = !clockPinned && ev.dependsOnVolatile(anchor);
    const Area &r = result.range;
    size_t i = 0;
    for (int32_t row = r.firstRow; row <= r.lastRow; ++row)
      for (int32_t column = r.firstColumn; column <= r.lastColumn; ++column) {
        CellAddress cell{anchor.sheetId, row, column};
        Outcome o = CompareCell(book, cell, anchor, result.values[i++], isVolatile, rule, c);
        if (everyCell) c.outcomes.push_back(CellOutcome{cell, anchor, o});
      }
    // A spill smaller than the one saved: the saved cells past it are
    // compared with what they show now.
    const FormulaForm *form = book.formulaForm(anchor);
    if (!form || !form->isDynamic) continue;
    const Area &saved = form->arrayRange;
    for (int32_t row = saved.firstRow; row <= saved.lastRow; ++row)
      for (int32_t column = saved.firstColumn; column <= saved.lastColumn; ++column) {
        CellAddress cell{anchor.sheetId, row, column};
        bool inResult = row <= r.lastRow && column <= r.lastColumn && row >= r.firstRow &&
                        column >= r.firstColumn;
        if (inResult || !book.savedValue(cell)) continue;
        Value now = CellScalar(ev, ev.cellValue(cell));
        Outcome o = CompareCell(book, cell, anchor, now, isVolatile, rule, c);
        if (everyCell) c.outcomes.push_back(CellOutcome{cell, anchor, o});
      }
  }
  return c;
}

std::string ComparedValueText(const Value &v) {
  switch (v.kind()) {
    case Value::Kind::Number: {
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, v.asNumber());
      return std::string(buf, res.ptr);
    }
    case Value::Kind::Text:
      return std::string("\"").append(ToUtf8(v.asText())).append("\"");
    case Value::Kind::Empty:
      return "(empty)";
    default:
      return DisplayText(v);
  }
}

}  // namespace xllhost
