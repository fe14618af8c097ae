// Criteria: the reading of a criterion's text into an operator and an operand, the matching
// of one cell by Excel's comparison rules, and the search that COUNTIFS, SUMIFS, AVERAGEIFS,
// MAXIFS and MINIFS share: an equality over one column through the column's exact-match
// index, anything else as a walk over the stored cells of the criteria ranges.
#include "xllhost/engine/criteria.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "xllhost/engine/evaluator_impl.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

using Kind = Value::Kind;

// The operand of a criterion's text, after its operator.
Value ReadOperand(std::u16string_view text, bool date1904) {
  if (text.empty()) return Value();
  ErrorCode error = ErrorCode::Value;
  if (std::optional<double> n = ToNumber(Value::text(std::u16string(text)), error, date1904))
    return Value::number(*n);
  if (EqualsIgnoreCase(text, u"TRUE")) return Value::boolean(true);
  if (EqualsIgnoreCase(text, u"FALSE")) return Value::boolean(false);
  if (std::optional<ErrorCode> e = ErrorFromText(text)) return Value::error(*e);
  return Value::text(std::u16string(text));
}

// A text cell as a number for an equality with a number ("1" equals 1), or nullopt.
std::optional<double> TextAsNumber(const Value &cell) { return TextToNumber(cell.asText()); }

}  // namespace

// A text criterion is split at its longest leading operator.
Criterion::Criterion(const Value &criterion, bool date1904, TextMatch match) {
  switch (criterion.kind()) {
    case Kind::Number:
    case Kind::Bool:
    case Kind::Error:
      operand_ = criterion;
      return;
    case Kind::Text:
      break;
    default:
      operand_ = Value::number(0);
      return;
  }
  static constexpr std::array<std::pair<std::u16string_view, Op>, 6> kOperators = {{
      {u"<=", Op::LessEqual},
      {u">=", Op::GreaterEqual},
      {u"<>", Op::NotEqual},
      {u"<", Op::Less},
      {u">", Op::Greater},
      {u"=", Op::Equal},
  }};
  std::u16string_view text = criterion.asText();
  bool hasOperator = false;
  for (const auto &[symbol, op] : kOperators) {
    if (text.substr(0, symbol.size()) == symbol) {
      op_ = op;
      text.remove_prefix(symbol.size());
      hasOperator = true;
      break;
    }
  }
  operand_ = ReadOperand(text, date1904);
  if (match == TextMatch::Prefix && !hasOperator && operand_.kind() == Kind::Text)
    operand_ = Value::text(operand_.asText() + u"*");
  emptyTextToo_ = !hasOperator && text.empty();
  bool equality = op_ == Op::Equal || op_ == Op::NotEqual;
  if (equality && operand_.kind() == Kind::Text && HasWildcards(operand_.asText()))
    pattern_.emplace(operand_.asText());
  if (op_ == Op::Equal) matchesEmpty_ = operand_.isEmpty();
  if (op_ == Op::NotEqual) matchesEmpty_ = !operand_.isEmpty();
}

const Value *Criterion::equalityOperand() const {
  if (op_ != Op::Equal || pattern_) return nullptr;
  switch (operand_.kind()) {
    case Kind::Number:
    case Kind::Text:
    case Kind::Bool:
      return &operand_;
    default:
      return nullptr;
  }
}

bool Criterion::matches(const Value &cell) const {
  if (cell.isEmpty()) return matchesEmpty_;
  switch (op_) {
    case Op::Equal:
      return equals(cell);
    case Op::NotEqual:
      return !equals(cell);
    default:
      return ordered(cell);
  }
}

// Equality with the operand for a non-empty cell.
bool Criterion::equals(const Value &cell) const {
  switch (operand_.kind()) {
    case Kind::Empty:
      return emptyTextToo_ && cell.kind() == Kind::Text && cell.asText().empty();
    case Kind::Number:
      if (cell.kind() == Kind::Number) return NumbersEqual(cell.asNumber(), operand_.asNumber());
      if (cell.kind() == Kind::Text) {
        std::optional<double> n = TextAsNumber(cell);
        return n && NumbersEqual(*n, operand_.asNumber());
      }
      return false;
    case Kind::Text:
      if (cell.kind() != Kind::Text) return false;
      if (pattern_) return pattern_->matches(cell.asText());
      return EqualsIgnoreCase(cell.asText(), operand_.asText());
    case Kind::Bool:
      return cell.kind() == Kind::Bool && cell.asBool() == operand_.asBool();
    case Kind::Error:
      return cell.kind() == Kind::Error && cell.asError() == operand_.asError();
    default:
      return false;
  }
}

// <, <=, >, >= for a non-empty cell: only a cell of the operand's type compares (an empty
// operand compares as the empty text).
bool Criterion::ordered(const Value &cell) const {
  Value operand = operand_.isEmpty() ? Value::text(u"") : operand_;
  if (cell.kind() != operand.kind() || cell.kind() == Kind::Error) return false;
  int order = CompareScalars(cell, operand);
  switch (op_) {
    case Op::Less:
      return order < 0;
    case Op::LessEqual:
      return order <= 0;
    case Op::Greater:
      return order > 0;
    default:
      return order >= 0;
  }
}

namespace {

using Position = std::pair<int32_t, int32_t>;

// Whether every criterion but the one at `skip` holds at `p`.
bool HoldsAt(std::span<const CriteriaPair> pairs, const Position &p, size_t skip) {
  for (size_t i = 0; i < pairs.size(); ++i)
    if (i != skip && !pairs[i].criterion.matches(pairs[i].range.at(p.first, p.second)))
      return false;
  return true;
}

// The positions where a grid stores a value, appended in row-major order.
void AddStored(const Grid &g, std::vector<Position> &out) {
  g.forEachValue([&](int32_t r, int32_t c, const Value &) {
    out.emplace_back(r, c);
    return true;
  });
}

// The numbers that NumbersEqual holds equal to `n`: [low, high].
std::pair<double, double> EqualNumbers(double n) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  auto last = [n](double toward) {
    double d = n;
    for (double next = std::nextafter(d, toward); std::isfinite(next) && NumbersEqual(next, n);
         next = std::nextafter(next, toward))
      d = next;
    return d;
  };
  return {last(-kInfinity), last(kInfinity)};
}

// Appends the rows of `a` that the index holds for `key`.
void AddIndexed(const LookupIndex &index, const Value &key, const Area &a,
                std::vector<int32_t> &out) {
  auto it = index.rows.find(LookupKey(key));
  if (it == index.rows.end()) return;
  auto from = std::lower_bound(it->second.begin(), it->second.end(), a.firstRow);
  auto to = std::upper_bound(from, it->second.end(), a.lastRow);
  out.insert(out.end(), from, to);
}

// The rows of `pair`'s range (ascending, absolute) among which are all those where its
// criterion holds, found by the column's exact-match index: for an equality criterion over
// one column of a sheet. nullopt when the index cannot answer (other criteria or ranges,
// array formulas in the range, formulas of the column not yet calculated).
std::optional<std::vector<int32_t>> IndexedCandidates(const CriteriaPair &pair) {
  const Value *operand = pair.criterion.equalityOperand();
  const Grid &g = pair.range;
  if (!operand || !g.isReference() || g.columns() != 1) return std::nullopt;
  Evaluator::Impl &im = g.call().evaluator().impl();
  const Area &a = g.area();
  if (im.blocksMeet(g.sheetId(), a)) return std::nullopt;
  const LookupIndex *index = im.lookupIndex(g.sheetId(), a.firstColumn);
  if (!index) return std::nullopt;
  std::vector<int32_t> rows;
  if (operand->kind() != Kind::Number) {
    AddIndexed(*index, *operand, a, rows);
    return rows;
  }
  // A number matches the numbers NumbersEqual holds equal and the texts that read as them.
  const Evaluator::Impl::NumericTexts *texts = im.numericTexts(g.sheetId(), a.firstColumn);
  if (!texts) return std::nullopt;
  auto [low, high] = EqualNumbers(operand->asNumber());
  for (double d = low; d <= high; d = std::nextafter(d, std::numeric_limits<double>::infinity()))
    AddIndexed(*index, Value::number(d), a, rows);
  for (auto t = std::lower_bound(texts->begin(), texts->end(),
                                 std::pair{low, std::numeric_limits<int32_t>::min()});
       t != texts->end() && t->first <= high; ++t)
    if (t->second >= a.firstRow && t->second <= a.lastRow) rows.push_back(t->second);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

}  // namespace

const Evaluator::Impl::NumericTexts *Evaluator::Impl::numericTexts(uint32_t sheetId,
                                                                   int32_t column) {
  static const NumericTexts kNone;
  RunState &rs = runState();
  uint64_t key = PackCell(sheetId, 0, column);
  if (const NumericTexts *seen = rs.numericTextsSeen.find(w.generation, cachesDropped, key))
    return seen;
  std::unique_lock<std::mutex> guard = guardCaches();  // pool threads build it one at a time
  Column *col = w.column(sheetId, column);
  if (!col) return w.sheet(sheetId) ? &kNone : nullptr;
  if (!col->formulaRows.empty() && pending(*col) != 0) return nullptr;
  KeptNumericTexts &kept = numericTextsKept[key];
  rs.numericTextsSeen.keep(w.generation, cachesDropped, key, &kept.cells);
  if (kept.generation == w.generation) return &kept.cells;
  kept.generation = w.generation;
  kept.cells.clear();
  Value scratch;
  for (size_t i = 0; i < col->rows.size(); ++i) {
    const Cell &c = col->cells[i];
    if (c.kind != CellKind::Text && c.kind != CellKind::Formula) continue;
    const Value &v = storedValue(c, scratch);
    if (v.kind() != Value::Kind::Text) continue;
    if (std::optional<double> n = TextToNumber(v.asText()))
      kept.cells.emplace_back(*n, col->rows[i]);
  }
  std::sort(kept.cells.begin(), kept.cells.end());
  return &kept.cells;
}

CriteriaMatches FindMatches(std::span<const CriteriaPair> pairs, const Grid *values) {
  CriteriaMatches out;
  if (pairs.empty()) return out;
  for (const CriteriaPair &p : pairs) {
    // An equality over one column: only the rows the index gives can match, O(matches).
    std::optional<std::vector<int32_t>> rows = IndexedCandidates(p);
    if (!rows) continue;
    for (int32_t row : *rows) {
      Position at{row - p.range.area().firstRow, 0};
      if (HoldsAt(pairs, at, pairs.size())) out.cells.push_back(at);
    }
    return out;
  }
  auto driver = std::find_if(pairs.begin(), pairs.end(),
                             [](const CriteriaPair &p) { return !p.criterion.matchesEmpty(); });
  if (driver != pairs.end()) {
    // Only the stored cells of this range can match: the others are checked there.
    size_t skip = size_t(driver - pairs.begin());
    driver->range.forEachValue([&](int32_t r, int32_t c, const Value &v) {
      if (driver->criterion.matches(v) && HoldsAt(pairs, {r, c}, skip))
        out.cells.emplace_back(r, c);
      return true;
    });
    return out;
  }
  // Every criterion matches empty cells: the positions where nothing is stored all match.
  const Grid &g = pairs.front().range;
  int64_t size = int64_t(g.rows()) * g.columns();
  bool valuesAreRange = values && values->isReference() && g.isReference() &&
                        values->sheetId() == g.sheetId() && values->area() == g.area();
  if (pairs.size() == 1 && (!values || valuesAreRange)) {
    // One range: its own stored cells are all the positions to check.
    int64_t stored = 0;
    g.forEachValue([&](int32_t r, int32_t c, const Value &v) {
      ++stored;
      if (pairs.front().criterion.matches(v)) out.cells.emplace_back(r, c);
      return true;
    });
    out.emptyPositions = size - stored;
    return out;
  }
  std::vector<Position> stored;
  for (const CriteriaPair &p : pairs) AddStored(p.range, stored);
  if (values) AddStored(*values, stored);
  std::sort(stored.begin(), stored.end());
  stored.erase(std::unique(stored.begin(), stored.end()), stored.end());
  for (const Position &p : stored)
    if (HoldsAt(pairs, p, pairs.size())) out.cells.push_back(p);
  out.emptyPositions = size - int64_t(stored.size());
  return out;
}

}  // namespace xllhost
