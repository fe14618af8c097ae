// Array formulas and spills: the range each array formula fills from its
// anchor's result (saved, or sized by the result), dynamic-array formulas
// spilling over the cells below and to the right of them or showing #SPILL!,
// the member cells that ranges read, and the spills calculated before a
// formula reads the cells they could reach.
#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>

#include "xllhost/engine/evaluator_impl.h"

namespace xllhost {

namespace {

bool Covers(const Area &a, const CellAddress &at) {
  return at.row >= a.firstRow && at.row <= a.lastRow && at.column >= a.firstColumn &&
         at.column <= a.lastColumn;
}

bool Meet(const Area &a, const Area &b) {
  return a.firstRow <= b.lastRow && a.lastRow >= b.firstRow && a.firstColumn <= b.lastColumn &&
         a.lastColumn >= b.firstColumn;
}

// The size of a result as an array formula spreads it.
void ResultSize(const Value &v, int32_t &rows, int32_t &columns) {
  rows = columns = 1;
  if (v.kind() != Value::Kind::Array) return;
  rows = std::max(v.asArray().rows, 1);
  columns = std::max(v.asArray().columns, 1);
}

// `rows` x `columns` cells anchored at `at`, cut at the sheet's edge.
Area AnchoredArea(const CellAddress &at, int64_t rows, int64_t columns) {
  return Area{at.row, int32_t(std::min<int64_t>(at.row + rows, kMaxRows) - 1), at.column,
              int32_t(std::min<int64_t>(at.column + columns, kMaxColumns) - 1)};
}

}  // namespace

const std::vector<Evaluator::Impl::ArrayBlock> &Evaluator::Impl::arrayBlocks() {
  if (blocksGeneration == w.generation) return blocks;
  blocks.clear();
  blockOf.clear();
  spread.clear();
  unsettled.clear();
  for (const auto &[key, form] : w.forms) {
    if (!form.isArray && !form.isDynamic && !form.sizedByResult) continue;
    CellAddress at{uint32_t(key >> 35), int32_t((key >> 14) & ((1 << 21) - 1)),
                   int32_t(key & ((1 << 14) - 1))};
    assert(PackCell(at.sheetId, at.row, at.column) == key);
    const Cell *c = w.find(at);
    if (!c || c->kind != CellKind::Formula) continue;  // overwritten since
    Sizing sizing = form.isDynamic       ? Sizing::Spill
                    : form.sizedByResult ? Sizing::Result
                                         : Sizing::Saved;
    Area range = sizing == Sizing::Saved
                     ? AnchoredArea(at, form.arrayRange.rows(), form.arrayRange.columns())
                     : Area{at.row, at.row, at.column, at.column};
    size_t k = blocks.size();
    blocks.push_back(ArrayBlock{at.sheetId, range, c->index, sizing});
    blockOf.emplace(c->index, k);
    if (sizing != Sizing::Saved)
      unsettled[at.sheetId].push_back(k);
    else if (range.rows() > 1 || range.columns() > 1)
      spread.push_back(k);
  }
  for (auto &[sheet, list] : unsettled)
    std::sort(list.begin(), list.end(), [this](size_t x, size_t y) {
      const Area &a = blocks[x].range, &b = blocks[y].range;
      return a.firstRow != b.firstRow ? a.firstRow < b.firstRow : a.firstColumn < b.firstColumn;
    });
  blocksGeneration = w.generation;
  return blocks;
}

void Evaluator::Impl::settleSpills(uint32_t sheetId, const Area &a) {
  RunState &rs = runState();
  if (rs.pendingRead == PendingRead::kPrevious) return;
  if (rs.pooled) return checkSpillsSettled(sheetId, a, rs);
  arrayBlocks();
  for (;;) {
    auto it = unsettled.find(sheetId);
    if (it == unsettled.end()) return;
    std::vector<size_t> &list = it->second;
    std::optional<uint32_t> next;
    size_t kept = 0, k = 0;
    for (; k < list.size(); ++k) {
      const ArrayBlock &b = blocks[list[k]];
      if (b.range.firstRow > a.lastRow) break;  // anchored below `a`: cannot reach it
      FormulaState s = formula(b.formula).state;
      if (s == FormulaState::Done) continue;  // settled: dropped from the list
      list[kept++] = list[k];
      if (!next && s == FormulaState::Stale && b.range.firstColumn <= a.lastColumn &&
          !deferred.count(b.formula))
        next = b.formula;
    }
    list.erase(list.begin() + std::ptrdiff_t(kept), list.begin() + std::ptrdiff_t(k));
    if (!next) return;
    if (rs.pendingRead == PendingRead::kRefuse) {  // the reader asks again once it is calculated
      rs.refused.push_back(w.formulas[*next].at);
      return;
    }
    probeSpill(*next);  // may change the list: scanned again
  }
}

void Evaluator::Impl::probeSpill(uint32_t i) {
  std::vector<Diagnostic> &diagnostics = runState().diagnostics;
  if (runState().calcDepth == 0) return calculate(i);  // nothing in progress that it could read
  size_t from = probeLog.size(), notes = diagnostics.size();
  bool outer = std::exchange(probeConflict, false);
  ++probeDepth;
  calculate(i);
  --probeDepth;
  if (probeConflict) {
    rollBack(from);
    diagnostics.resize(std::min(notes, diagnostics.size()));
    deferred.insert(i);
  }
  probeConflict = outer;
  if (probeDepth == 0) probeLog.clear();
}

// The formulas finished since probeLog[from] become uncalculated again, with
// what was kept from their values (lookup indexes of their columns, array
// results, fitted ranges).
void Evaluator::Impl::rollBack(size_t from) {
  if (probeLog.size() > from) ++cachesDropped;  // the columns' caches go below
  for (size_t k = probeLog.size(); k-- > from;) {
    uint32_t j = probeLog[k];
    FormulaCell &f = formula(j);
    unfinish(f);
    f.onCycle = false;
    f.value = Value();
    arrayResults.erase(j);
    auto b = blockOf.find(j);
    if (b == blockOf.end() || blocks[b->second].sizing == Sizing::Saved) continue;
    ArrayBlock &block = blocks[b->second];
    block.range = Area{f.at.row, f.at.row, f.at.column, f.at.column};
    block.blocked = false;
    spread.erase(std::remove(spread.begin(), spread.end(), b->second), spread.end());
    std::vector<size_t> &list = unsettled[f.at.sheetId];
    auto place = std::lower_bound(list.begin(), list.end(), b->second, [this](size_t x, size_t y) {
      const Area &p = blocks[x].range, &q = blocks[y].range;
      return p.firstRow != q.firstRow ? p.firstRow < q.firstRow : p.firstColumn < q.firstColumn;
    });
    if (place == list.end() || *place != b->second) list.insert(place, b->second);
  }
  probeLog.resize(from);
}

const Evaluator::Impl::ArrayBlock *Evaluator::Impl::blockAt(const CellAddress &at) {
  settleSpills(at.sheetId, Area{at.row, at.row, at.column, at.column});
  for (size_t k : spread) {
    const ArrayBlock &b = blocks[k];
    if (b.sheetId == at.sheetId && Covers(b.range, at) &&
        !(at.row == b.range.firstRow && at.column == b.range.firstColumn))
      return &b;
  }
  return nullptr;
}

const Evaluator::Impl::ArrayBlock *Evaluator::Impl::anchoredBlock(const CellAddress &at) {
  const Cell *c = w.find(at);
  if (!c || c->kind != CellKind::Formula) return nullptr;
  uint32_t i = c->index;
  formulaValue(i);  // a range sized by its result is fitted then
  arrayBlocks();
  auto it = blockOf.find(i);
  return it == blockOf.end() ? nullptr : &blocks[it->second];
}

Value Evaluator::Impl::memberValue(uint32_t i, int32_t r, int32_t c) {
  const Value &anchor = formulaValue(i);
  auto it = arrayResults.find(i);
  if (it == arrayResults.end() || it->second.generation != w.generation) return anchor;
  const Value &v = it->second.value;
  if (v.kind() != Value::Kind::Array) return shown(v);
  const Array &a = v.asArray();
  int32_t rr = a.rows == 1 ? 0 : r, cc = a.columns == 1 ? 0 : c;
  if (rr >= a.rows || cc >= a.columns) return Value::error(ErrorCode::NA);
  return shown(a.at(rr, cc));
}

Value Evaluator::Impl::memberValue(const Cell &member) {
  int64_t offset = int64_t(member.number) - 1;
  return memberValue(member.index, int32_t(offset / kMaxColumns), int32_t(offset % kMaxColumns));
}

bool Evaluator::Impl::blocksMeet(uint32_t sheetId, const Area &a) {
  settleSpills(sheetId, a);
  for (size_t k : spread)
    if (blocks[k].sheetId == sheetId && Meet(blocks[k].range, a)) return true;
  return false;
}

// Stored cells merged with the member cells of the ranges, row by row in
// each column; a stored cell wins over a member of the same position.
bool Evaluator::Impl::forEachWithMembers(
    const Sheet &s, const Area &a, const std::function<bool(int32_t, int32_t, const Cell &)> &f) {
  struct Run {
    int32_t first, last;
    const ArrayBlock *block;
  };
  // The blocks met, copied: reading a member may calculate (and fit) others.
  std::vector<ArrayBlock> met;
  for (size_t k : spread)
    if (blocks[k].sheetId == s.id && Meet(blocks[k].range, a)) met.push_back(blocks[k]);
  int32_t lastColumn = std::min<int32_t>(a.lastColumn, int32_t(s.columns.size()) - 1);
  for (const ArrayBlock &b : met)
    lastColumn = std::max(lastColumn, std::min(a.lastColumn, b.range.lastColumn));
  std::vector<Run> runs;
  for (int32_t c = a.firstColumn; c <= lastColumn; ++c) {
    runs.clear();
    for (const ArrayBlock &b : met)
      if (c >= b.range.firstColumn && c <= b.range.lastColumn)
        runs.push_back(
            Run{std::max(a.firstRow, b.range.firstRow), std::min(a.lastRow, b.range.lastRow), &b});
    std::sort(runs.begin(), runs.end(),
              [](const Run &x, const Run &y) { return x.first < y.first; });
    static const Column kNoColumn;
    const Column &col = size_t(c) < s.columns.size() ? s.columns[size_t(c)] : kNoColumn;
    size_t i = col.lowerBound(a.firstRow);
    auto storedUpTo = [&](int64_t row) {  // stored cells at rows <= row
      for (; i < col.rows.size() && col.rows[i] <= a.lastRow && col.rows[i] <= row; ++i)
        if (!f(col.rows[i], c, col.cells[i])) return false;
      return true;
    };
    int32_t done = a.firstRow - 1;  // members at rows <= done were handed out
    for (const Run &run : runs) {
      for (int32_t row = std::max(run.first, done + 1); row <= run.last; ++row) {
        if (!storedUpTo(row - 1)) return false;
        if (i < col.rows.size() && col.rows[i] == row) continue;  // stored: handed out next
        Cell m = MemberCell(run.block->formula, row - run.block->range.firstRow,
                            c - run.block->range.firstColumn);
        if (!f(row, c, m)) return false;
      }
      done = std::max(done, run.last);
    }
    if (!storedUpTo(a.lastRow)) return false;
  }
  return true;
}

bool Evaluator::Impl::cellsTaken(uint32_t sheetId, const Area &want, const CellAddress &anchor,
                                 size_t k) {
  const Sheet *s = w.sheet(sheetId);
  if (!s) return false;
  int32_t lastColumn = std::min<int32_t>(want.lastColumn, int32_t(s->columns.size()) - 1);
  for (int32_t c = want.firstColumn; c <= lastColumn; ++c) {
    const Column &col = s->columns[size_t(c)];
    size_t i = col.lowerBound(want.firstRow);
    if (i < col.rows.size() && c == anchor.column && col.rows[i] == anchor.row) ++i;
    if (i < col.rows.size() && col.rows[i] <= want.lastRow) return true;
  }
  for (size_t j : spread)
    if (j != k && blocks[j].sheetId == sheetId && Meet(blocks[j].range, want)) return true;
  return false;
}

void Evaluator::Impl::fitBlock(size_t k, Value &result, const CellAddress &at) {
  ArrayBlock &b = blocks[k];
  spread.erase(std::remove(spread.begin(), spread.end(), k), spread.end());
  int32_t rows, columns;
  ResultSize(result, rows, columns);
  bool spill = b.sizing == Sizing::Spill;
  bool pastEdge = int64_t(at.row) + rows > kMaxRows || int64_t(at.column) + columns > kMaxColumns;
  Area want = AnchoredArea(at, rows, columns);
  // Excel tables take no spills: a spill meeting one shows #SPILL! as well.
  bool inTable = spill && (rows > 1 || columns > 1) &&
                 std::any_of(w.tables.begin(), w.tables.end(), [&](const TablePart &t) {
                   return t.sheetId == at.sheetId && Meet(t.range, want);
                 });
  b.blocked = (spill && (pastEdge || inTable)) || cellsTaken(at.sheetId, want, at, k);
  if (b.blocked) {
    b.range = Area{at.row, at.row, at.column, at.column};
    // #SPILL! is what Excel shows, not a problem of the book: no note.
    if (!spill)
      note(at, "the array formula's result needs " + CellName(want.firstRow, want.firstColumn) +
                   ":" + CellName(want.lastRow, want.lastColumn) +
                   ", where other cells hold values (#VALUE!)");
    result = Value::error(spill ? ErrorCode::Spill : ErrorCode::Value);
    return;
  }
  b.range = want;
  if (want.rows() > 1 || want.columns() > 1) spread.push_back(k);
}

Value Evaluator::Impl::keepArrayResult(uint32_t i, Value result, const CellAddress &at) {
  if (result.kind() == Value::Kind::Reference) result = values(result, at);
  if (result.kind() == Value::Kind::Lazy) result = Value::error(ErrorCode::Value);
  if (result.kind() == Value::Kind::Array && result.asArray().cells.empty())
    result = Value::error(ErrorCode::Value);
  arrayBlocks();  // current before a range sized by its result is fitted
  auto it = blockOf.find(i);
  if (it != blockOf.end() && blocks[it->second].sizing != Sizing::Saved)
    fitBlock(it->second, result, at);
  Value first = result.kind() == Value::Kind::Array ? result.asArray().cells[0] : result;
  arrayResults[i] = ArrayResult{w.generation, std::move(result)};
  return shown(std::move(first));
}

}  // namespace xllhost
