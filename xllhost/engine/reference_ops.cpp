// The reference operators: union, range and intersection of references.
#include "xllhost/engine/reference_ops.h"

#include <algorithm>
#include <optional>

namespace xllhost {

namespace {

// The error that ends an operator early: an error operand, or #VALUE! for
// an operand that is not a reference; nullopt when both are references.
std::optional<Value> OperandError(const Value &a, const Value &b) {
  // The left operand is looked at first, so of two errors the left one is the result, and an error
  // on either side wins over a non-reference on the other.
  if (a.kind() == Value::Kind::Error) return a;
  if (b.kind() == Value::Kind::Error) return b;
  if (a.kind() != Value::Kind::Reference || b.kind() != Value::Kind::Reference)
    return Value::error(ErrorCode::Value);
  return std::nullopt;
}

}  // namespace

Value UnionOf(const Value &a, const Value &b) {
  if (std::optional<Value> e = OperandError(a, b)) return *e;
  const Reference &x = a.asReference(), &y = b.asReference();
  if (x.sheetId != y.sheetId) return Value::error(ErrorCode::Value);
  // A copy, as the operands are const; overlaps are not merged, so (A1:B2,B2) holds B2 twice.
  Reference r = x;
  r.areas.insert(r.areas.end(), y.areas.begin(), y.areas.end());
  return Value::reference(std::move(r));
}

Value RangeOf(const Value &a, const Value &b) {
  if (std::optional<Value> e = OperandError(a, b)) return *e;
  const Reference &x = a.asReference(), &y = b.asReference();
  // The empty checks must come before front() below, which needs at least one area.
  if (x.sheetId != y.sheetId || x.areas.empty() || y.areas.empty())
    return Value::error(ErrorCode::Value);
  Area span = x.areas.front();
  auto widen = [&span](const Area &area) {
    // Each edge moves outwards only: A1:B2 widened by D4 becomes A1:D4, gaps included.
    span.firstRow = std::min(span.firstRow, area.firstRow);
    span.lastRow = std::max(span.lastRow, area.lastRow);
    span.firstColumn = std::min(span.firstColumn, area.firstColumn);
    span.lastColumn = std::max(span.lastColumn, area.lastColumn);
  };
  for (const Area &area : x.areas) widen(area);
  for (const Area &area : y.areas) widen(area);
  return Value::reference(Reference{x.sheetId, {span}});
}

Value IntersectionOf(const Value &a, const Value &b) {
  if (std::optional<Value> e = OperandError(a, b)) return *e;
  const Reference &x = a.asReference(), &y = b.asReference();
  // Differing sheets give #NULL! here, not the #VALUE! of the other two operators.
  if (x.sheetId != y.sheetId) return Value::error(ErrorCode::Null);
  Reference r{x.sheetId, {}};
  for (const Area &p : x.areas)
    for (const Area &q : y.areas) {
      // The later start and the earlier end on each axis: A1:C5 with B2:D3 gives rows 2 to 3 and
      // columns B to C, so B2:C3.
      Area c{std::max(p.firstRow, q.firstRow), std::min(p.lastRow, q.lastRow),
             std::max(p.firstColumn, q.firstColumn), std::min(p.lastColumn, q.lastColumn)};
      // Areas that do not meet give a start past its end, as A1:A2 with A4 gives rows 4 to 2;
      // equal bounds are a single row or column and stay.
      if (c.firstRow <= c.lastRow && c.firstColumn <= c.lastColumn) r.areas.push_back(c);
    }
  if (r.areas.empty()) return Value::error(ErrorCode::Null);
  return Value::reference(std::move(r));
}

}  // namespace xllhost
