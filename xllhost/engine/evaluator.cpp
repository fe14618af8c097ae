// The evaluator: formula cells calculated on demand in dependency order
// (an explicit work stack, so long dependency chains cannot exhaust the C++
// stack), cycle detection, postfix program execution and Excel's operators.
#include "xllhost/engine/evaluator.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>

#include "xllhost/engine/evaluator_impl.h"
#include "xllhost/engine/reference_ops.h"
#include "xllhost/engine/text_form.h"

namespace xllhost {

std::optional<double> CoerceToNumber(const Value &v, ErrorCode &error) {
  switch (v.kind()) {
    case Value::Kind::Number:
      return v.asNumber();
    case Value::Kind::Bool:
      return v.asBool() ? 1.0 : 0.0;
    case Value::Kind::Empty:
    case Value::Kind::Missing:
      return 0.0;
    case Value::Kind::Text:
      if (std::optional<double> d = TextToNumber(v.asText())) return d;
      error = ErrorCode::Value;
      return std::nullopt;
    case Value::Kind::Error:
      error = v.asError();
      return std::nullopt;
    default:
      error = ErrorCode::Value;
      return std::nullopt;
  }
}

Value NumberResult(double r) {
  if (!std::isfinite(r)) return Value::error(ErrorCode::Num);
  return Value::number(r == 0 ? 0.0 : r);
}

namespace {

std::string QualifiedName(const Workbook &book, const CellAddress &at) {
  std::string sheet = ToUtf8(book.sheetName(at.sheetId));
  bool quote = sheet.empty() || sheet.find_first_of(" '!-+()&,;=<>") != std::string::npos;
  std::string out;
  if (quote) {
    out += '\'';
    for (char c : sheet) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
  } else {
    out = sheet;
  }
  return out + "!" + CellName(at.row, at.column);
}

// ---- scalar operators ----------------------------------------------------

struct NumberOrError {
  double n = 0;
  bool isError = false;
  ErrorCode e = ErrorCode::Value;
};

NumberOrError ToNumber(const Value &v) {
  NumberOrError r;
  if (std::optional<double> d = CoerceToNumber(v, r.e))
    r.n = *d;
  else
    r.isError = true;
  return r;
}

Value Arithmetic(OpCode op, const Value &a, const Value &b) {
  NumberOrError x = ToNumber(a);
  if (x.isError) return Value::error(x.e);
  NumberOrError y = ToNumber(b);
  if (y.isError) return Value::error(y.e);
  switch (op) {
    case OpCode::Add:
      return NumberResult(x.n + y.n);
    case OpCode::Subtract:
      return NumberResult(x.n - y.n);
    case OpCode::Multiply:
      return NumberResult(x.n * y.n);
    case OpCode::Divide:
      if (y.n == 0) return Value::error(ErrorCode::Div0);
      return NumberResult(x.n / y.n);
    case OpCode::Power:
      if (x.n == 0 && y.n == 0) return Value::error(ErrorCode::Num);
      if (x.n == 0 && y.n < 0) return Value::error(ErrorCode::Div0);
      return NumberResult(std::pow(x.n, y.n));
    default:
      return Value::error(ErrorCode::Value);
  }
}

Value Concatenate(const Value &a, const Value &b) {
  if (a.kind() == Value::Kind::Error) return a;
  if (b.kind() == Value::Kind::Error) return b;
  std::optional<std::u16string> x = ScalarToText(a), y = ScalarToText(b);
  if (!x || !y) return Value::error(ErrorCode::Value);
  if (x->size() + y->size() > kMaxTextLength) return Value::error(ErrorCode::Value);
  return Value::text(*x + *y);
}

// Excel orders numbers < texts < logical values; an empty cell compares as
// 0, "" or FALSE, whichever the other side is.
int TypeRank(Value::Kind k) {
  switch (k) {
    case Value::Kind::Number:
      return 0;
    case Value::Kind::Text:
      return 1;
    case Value::Kind::Bool:
      return 2;
    default:
      return -1;
  }
}

Value Compare(OpCode op, const Value &a0, const Value &b0) {
  if (a0.kind() == Value::Kind::Error) return a0;
  if (b0.kind() == Value::Kind::Error) return b0;
  auto blank = [](const Value &v) {
    return v.kind() == Value::Kind::Empty || v.kind() == Value::Kind::Missing;
  };
  auto neutral = [](const Value &like) {
    switch (like.kind()) {
      case Value::Kind::Text:
        return Value::text(u"");
      case Value::Kind::Bool:
        return Value::boolean(false);
      default:
        return Value::number(0);
    }
  };
  Value xHold, yHold;
  const Value *px = &a0, *py = &b0;
  if (blank(a0)) {
    xHold = neutral(b0);
    px = &xHold;
  }
  if (blank(b0)) {
    yHold = neutral(*px);
    py = &yHold;
  }
  const Value &x = *px, &y = *py;
  int c;
  int rx = TypeRank(x.kind()), ry = TypeRank(y.kind());
  if (rx < 0 || ry < 0) return Value::error(ErrorCode::Value);
  if (rx != ry) {
    c = rx < ry ? -1 : 1;
  } else if (rx == 0) {
    double p = x.asNumber(), q = y.asNumber();
    // Numbers equal to 15 significant digits are equal, as in Excel.
    double scale = std::max(std::fabs(p), std::fabs(q));
    c = (p == q || std::fabs(p - q) <= scale * 1e-15) ? 0 : (p < q ? -1 : 1);
  } else if (rx == 1) {
    c = CompareIgnoreCase(x.asText(), y.asText());
  } else {
    c = int(x.asBool()) - int(y.asBool());
  }
  bool r = false;
  switch (op) {
    case OpCode::Equal:
      r = c == 0;
      break;
    case OpCode::NotEqual:
      r = c != 0;
      break;
    case OpCode::Less:
      r = c < 0;
      break;
    case OpCode::Greater:
      r = c > 0;
      break;
    case OpCode::LessEqual:
      r = c <= 0;
      break;
    case OpCode::GreaterEqual:
      r = c >= 0;
      break;
    default:
      break;
  }
  return Value::boolean(r);
}

Value ScalarBinary(OpCode op, const Value &a, const Value &b) {
  switch (op) {
    case OpCode::Concat:
      return Concatenate(a, b);
    case OpCode::Equal:
    case OpCode::NotEqual:
    case OpCode::Less:
    case OpCode::Greater:
    case OpCode::LessEqual:
    case OpCode::GreaterEqual:
      return Compare(op, a, b);
    default:
      return Arithmetic(op, a, b);
  }
}

Value ScalarUnary(OpCode op, const Value &a) {
  if (op == OpCode::Identity) return a;  // =+"abc" stays a text, as in Excel
  NumberOrError x = ToNumber(a);
  if (x.isError) return Value::error(x.e);
  switch (op) {
    case OpCode::Negate:
      return NumberResult(-x.n);
    case OpCode::Percent:
      return NumberResult(x.n / 100);
    default:
      return NumberResult(x.n);
  }
}

// Arrays combine element by element; a one-row or one-column side is
// repeated, and positions past a side's size give #N/A.
const Value &ArrayElement(const Value &v, int32_t r, int32_t c, const Value &na) {
  if (v.kind() != Value::Kind::Array) return v;
  const Array &a = v.asArray();
  int32_t rr = a.rows == 1 ? 0 : r, cc = a.columns == 1 ? 0 : c;
  if (rr >= a.rows || cc >= a.columns) return na;
  return a.at(rr, cc);
}

Value Binary(OpCode op, const Value &a, const Value &b) {
  bool aa = a.kind() == Value::Kind::Array, ba = b.kind() == Value::Kind::Array;
  if (!aa && !ba) return ScalarBinary(op, a, b);
  int32_t rows = std::max(aa ? a.asArray().rows : 1, ba ? b.asArray().rows : 1);
  int32_t columns = std::max(aa ? a.asArray().columns : 1, ba ? b.asArray().columns : 1);
  Value na = Value::error(ErrorCode::NA);
  Array out;
  out.rows = rows;
  out.columns = columns;
  out.cells.reserve(size_t(rows) * size_t(columns));
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < columns; ++c)
      out.cells.push_back(ScalarBinary(op, ArrayElement(a, r, c, na), ArrayElement(b, r, c, na)));
  return Value::array(std::move(out));
}

Value Unary(OpCode op, const Value &a) {
  if (a.kind() != Value::Kind::Array) return ScalarUnary(op, a);
  Array out = a.asArray();
  for (Value &v : out.cells) v = ScalarUnary(op, v);
  return Value::array(std::move(out));
}

}  // namespace

// ---- Evaluator::Impl -----------------------------------------------------

Evaluator::Impl::Impl(Evaluator &self, Workbook &book) : self(self), book(book), w(book.impl()) {
  static std::atomic<uint64_t> serials{0};
  serial = ++serials;
}

int32_t Evaluator::Impl::resolve(std::u16string_view name) {
  std::u16string key = FoldText(name);
  auto it = slotByName.find(key);
  if (it != slotByName.end()) return it->second;
  slots.push_back(Slot{std::u16string(name), nullptr});
  int32_t slot = int32_t(slots.size() - 1);
  slotByName.emplace(std::move(key), slot);
  return slot;
}

FormulaCell &Evaluator::Impl::formula(uint32_t i) {
  FormulaCell &f = w.formulas[i];
  if (f.generation != w.generation) {
    f.generation = w.generation;
    f.state = FormulaState::Stale;
    f.onCycle = false;
  }
  return f;
}

int64_t &Evaluator::Impl::pending(Column &col) {
  if (col.pendingGeneration != w.generation) {
    col.pendingGeneration = w.generation;
    col.pending = int64_t(col.formulaRows.size());
  }
  return col.pending;
}

const Program &Evaluator::Impl::program(uint32_t i) {
  FormulaCell &f = w.formulas[i];
  bool stale = f.program && f.program->problems && f.program->sheetCount != w.sheets.size();
  if (!f.program || f.program->owner != serial || stale) {
    ParseResult r =
        ParseFormula(f.text, f.at, book, [this](std::u16string_view n) { return resolve(n); });
    FormulaCell &g = w.formulas[i];  // resolve() cannot move formulas, but stay safe
    g.program = r.program ? std::move(r.program) : std::make_shared<Program>();
    if (!r.error.empty() || !r.notes.empty())
      g.program->problems.reset(new FormulaProblems{std::move(r.error), std::move(r.notes)});
    g.program->owner = serial;
    g.program->sheetCount = w.sheets.size();
  }
  return *w.formulas[i].program;
}

void Evaluator::Impl::note(const CellAddress &at, std::string message) {
  if (diagnostics.size() > kMaxDiagnostics) return;
  if (diagnostics.size() == kMaxDiagnostics) {
    diagnostics.push_back(Diagnostic{at, "more problems not listed"});
    return;
  }
  diagnostics.push_back(Diagnostic{at, QualifiedName(book, at) + ": " + std::move(message)});
}

void Evaluator::Impl::collectDependencies(uint32_t i, std::vector<uint32_t> &deps) {
  std::shared_ptr<Program> keep = w.formulas[i].program;  // held while scanning
  const Program &p = program(i);
  for (const Value &v : p.consts) {
    if (v.kind() != Value::Kind::Reference) continue;
    const Reference &ref = v.asReference();
    Sheet *s = w.sheet(ref.sheetId);
    if (!s) continue;
    for (const Area &a : ref.areas) {
      int32_t lastColumn = std::min<int32_t>(a.lastColumn, int32_t(s->columns.size()) - 1);
      for (int32_t c = a.firstColumn; c <= lastColumn; ++c) {
        Column &col = s->columns[size_t(c)];
        if (pending(col) == 0) continue;
        auto it = std::lower_bound(col.formulaRows.begin(), col.formulaRows.end(), a.firstRow);
        for (; it != col.formulaRows.end() && *it <= a.lastRow; ++it) {
          const Cell *cell = col.find(*it);
          assert(cell && cell->kind == CellKind::Formula);
          if (formula(cell->index).state != FormulaState::Done) deps.push_back(cell->index);
        }
      }
    }
  }
}

void Evaluator::Impl::markCycle(std::vector<Frame> &frames, uint32_t repeated) {
  size_t from = 0;
  for (size_t k = frames.size(); k-- > 0;)
    if (frames[k].formula == repeated) {
      from = k;
      break;
    }
  std::string path;
  for (size_t k = from; k < frames.size(); ++k) {
    formula(frames[k].formula).onCycle = true;
    path += QualifiedName(book, w.formulas[frames[k].formula].at) + " -> ";
  }
  formula(repeated).onCycle = true;
  path += QualifiedName(book, w.formulas[repeated].at);
  note(w.formulas[repeated].at,
       "circular reference " + path + " (its cells show " + ErrorName(kCycleError) + ")");
}

void Evaluator::Impl::calculate(uint32_t root) {
  if (formula(root).state != FormulaState::Stale) return;
  if (calcDepth >= kMaxNestedCalculations) {
    FormulaCell &f = formula(root);
    f.value = Value::error(ErrorCode::Value);
    f.state = FormulaState::Done;
    note(f.at, "calculation nested too deeply");
    return;
  }
  size_t level = size_t(calcDepth++);
  if (scratch.size() <= level) scratch.push_back(std::make_unique<Scratch>());
  std::vector<Frame> &frames = scratch[level]->frames;
  std::vector<uint32_t> &deps = scratch[level]->deps;
  frames.clear();
  deps.clear();

  auto push = [&](uint32_t i) {
    formula(i).state = FormulaState::InProgress;
    size_t begin = deps.size();
    collectDependencies(i, deps);
    frames.push_back(Frame{i, begin, deps.size(), begin});
  };
  push(root);
  while (!frames.empty()) {
    Frame &top = frames.back();
    if (top.next < top.depsEnd) {
      uint32_t d = deps[top.next++];
      FormulaState s = formula(d).state;
      if (s == FormulaState::Done) continue;
      if (s == FormulaState::InProgress) {
        markCycle(frames, d);
        continue;
      }
      push(d);
      continue;
    }
    uint32_t i = top.formula;
    deps.resize(top.depsBegin);
    frames.pop_back();
    finish(i);
  }
  --calcDepth;
}

void Evaluator::Impl::finish(uint32_t i) {
  const Program &p = program(i);
  std::shared_ptr<Program> keep = w.formulas[i].program;
  CellAddress at = w.formulas[i].at;
  if (p.problems)
    for (const std::string &n : p.problems->notes) note(at, n);
  Value result;
  if (p.problems && !p.problems->error.empty()) {
    note(at, p.problems->error);
    result = Value::error(ErrorCode::Name);
  } else if (formula(i).onCycle) {
    result = Value::error(kCycleError);
  } else {
    calling.push_back(at);
    result = finalValue(run(p, at), at);
    calling.pop_back();
  }
  FormulaCell &f = formula(i);
  if (f.onCycle) result = Value::error(kCycleError);
  f.value = std::move(result);
  f.state = FormulaState::Done;
  if (Column *col = w.column(at.sheetId, at.column)) --pending(*col);
}

const Value &Evaluator::Impl::formulaValue(uint32_t i) {
  static const Value cycle = Value::error(kCycleError);
  FormulaCell &f = formula(i);
  if (f.state == FormulaState::Stale) calculate(i);
  FormulaCell &g = formula(i);
  if (g.state == FormulaState::InProgress) {
    if (!g.onCycle) {
      g.onCycle = true;
      note(g.at, "circular reference through " + QualifiedName(book, g.at) + " (its cells show " +
                     ErrorName(kCycleError) + ")");
    }
    return cycle;
  }
  return g.value;
}

Value Evaluator::Impl::cellValue(const CellAddress &at) {
  const Cell *c = w.find(at);
  if (!c) return Value();
  if (c->kind == CellKind::Formula) return formulaValue(c->index);
  return w.constant(*c);
}

// A formula's result as its cell shows it: a reference by the value of its
// cell (one column or row: the cell in the formula's row or column), an
// array by its first element, nothing as 0.
Value Evaluator::Impl::finalValue(Value v, const CellAddress &at) {
  if (v.kind() == Value::Kind::Reference) {
    const Reference &r = v.asReference();
    if (!w.sheet(r.sheetId) || r.areas.size() != 1) return Value::error(ErrorCode::Value);
    const Area &a = r.areas[0];
    CellAddress cell{r.sheetId, a.firstRow, a.firstColumn};
    if (a.rows() > 1 || a.columns() > 1) {
      bool inRows = at.sheetId == r.sheetId && at.row >= a.firstRow && at.row <= a.lastRow;
      bool inColumns =
          at.sheetId == r.sheetId && at.column >= a.firstColumn && at.column <= a.lastColumn;
      if (a.columns() == 1 && inRows)
        cell.row = at.row;
      else if (a.rows() == 1 && inColumns)
        cell.column = at.column;
      else
        return Value::error(ErrorCode::Value);
    }
    v = cellValue(cell);
  }
  if (v.kind() == Value::Kind::Array) {
    const Array &a = v.asArray();
    v = a.cells.empty() ? Value::error(ErrorCode::Value) : Value(a.cells[0]);
  }
  switch (v.kind()) {
    case Value::Kind::Empty:
    case Value::Kind::Missing:
      return Value::number(0);
    case Value::Kind::Number:
      return NumberResult(v.asNumber());
    case Value::Kind::Text:
      if (v.asText().size() > kMaxTextLength) return Value::error(ErrorCode::Value);
      return v;
    default:
      return v;
  }
}

Value Evaluator::Impl::callFunction(int32_t slot, std::span<const Value> args) {
  std::shared_ptr<const WorksheetFunction> fn = slots[size_t(slot)].fn;
  if (!fn) {
    // Said, not only shown: a misspelt name would otherwise pass unnoticed.
    if (!calling.empty())
      note(calling.back(), "unknown function '" + ToUtf8(slots[size_t(slot)].name) + "' (#NAME?)");
    return Value::error(ErrorCode::Name);
  }
  try {
    return (*fn)(self, args);
  } catch (const std::exception &e) {
    std::string name = ToUtf8(slots[size_t(slot)].name);
    if (!calling.empty()) note(calling.back(), name + " failed: " + e.what());
  } catch (...) {
    std::string name = ToUtf8(slots[size_t(slot)].name);
    if (!calling.empty()) note(calling.back(), name + " failed");
  }
  return Value::error(ErrorCode::Value);
}

Value Evaluator::Impl::run(const Program &p, const CellAddress &at) {
  return runCode(p, 0, p.ops.size(), at);
}

// Applies a binary operator to the top two values of the stack in place.
template <class F>
static void ApplyBinary(std::vector<Value> &stack, F &&f) {
  Value r = f(stack[stack.size() - 2], stack.back());
  stack.pop_back();
  stack.back() = std::move(r);
}

Value Evaluator::Impl::runCode(const Program &p, size_t begin, size_t end, const CellAddress &at) {
  size_t level = size_t(runDepth++);
  if (scratch.size() <= level) scratch.push_back(std::make_unique<Scratch>());
  std::vector<Value> &stack = scratch[level]->stack;
  stack.clear();
  stack.reserve(size_t(p.maxStack));
  struct Leave {
    int &depth;
    ~Leave() { --depth; }
  } leave{runDepth};
  auto derefInPlace = [this](Value &v) {
    if (v.kind() == Value::Kind::Reference) v = self.dereference(v);
  };
  for (size_t i = begin; i < end; ++i) {
    const Op &op = p.ops[i];
    switch (op.code) {
      case OpCode::PushConst:
        stack.push_back(p.consts[size_t(op.arg)]);
        break;
      case OpCode::PushCell: {
        const Reference &r = p.consts[size_t(op.arg)].asReference();
        const Area &a = r.areas[0];
        stack.push_back(cellValue(CellAddress{r.sheetId, a.firstRow, a.firstColumn}));
        break;
      }
      case OpCode::PushMissing:
        stack.push_back(Value::missing());
        break;
      case OpCode::Negate:
      case OpCode::Identity:
      case OpCode::Percent: {
        derefInPlace(stack.back());
        stack.back() = Unary(op.code, stack.back());
        break;
      }
      case OpCode::Union:
        ApplyBinary(stack, UnionOf);
        break;
      case OpCode::Range:
        ApplyBinary(stack, RangeOf);
        break;
      case OpCode::Intersect:
        ApplyBinary(stack, IntersectionOf);
        break;
      case OpCode::Thunk:
        stack.push_back(Value::lazy(LazyCode{&p, uint32_t(i + 1), uint32_t(i + 1 + op.arg)}));
        i += size_t(op.arg);
        break;
      case OpCode::Single:
        stack.back() = single(stack.back(), at);
        break;
      case OpCode::Name:
        stack.push_back(definedName(p.consts[size_t(op.arg)].asText(),
                                    size_t(p.consts[size_t(op.arg) + 1].asNumber()), at));
        break;
      case OpCode::Call: {
        size_t base = stack.size() - op.argc;
        Value r = callFunction(op.arg, std::span<const Value>(stack.data() + base, op.argc));
        stack.resize(base);
        stack.push_back(std::move(r));
        break;
      }
      default: {
        derefInPlace(stack.back());
        derefInPlace(stack[stack.size() - 2]);
        Value r = Binary(op.code, stack[stack.size() - 2], stack.back());
        stack.pop_back();
        stack.back() = std::move(r);
        break;
      }
    }
  }
  assert(stack.size() == 1);
  Value result = std::move(stack.back());
  stack.clear();
  return result;
}

// '@': a reference's one value for this cell, an array's first element.
Value Evaluator::Impl::single(const Value &v, const CellAddress &at) {
  if (v.kind() == Value::Kind::Array) {
    const Array &a = v.asArray();
    return a.cells.empty() ? Value::error(ErrorCode::Value) : a.cells[0];
  }
  if (v.kind() != Value::Kind::Reference) return v;
  return finalValue(v, at);
}

// A defined name's value where the formula runs: sheet scope first, then
// the workbook's; references stay references.
Value Evaluator::Impl::definedName(const std::u16string &name, size_t position,
                                   const CellAddress &at) {
  const DefinedName *d = book.findDefinedName(name, at.sheetId);
  if (!d) {
    note(at, "unknown name '" + ToUtf8(name) + "' at position " + std::to_string(position) +
                 " (#NAME?)");
    return Value::error(ErrorCode::Name);
  }
  if (++nameDepth > kMaxNameDepth) {
    --nameDepth;
    note(at, "name '" + ToUtf8(name) + "' refers to itself (#NAME?)");
    return Value::error(ErrorCode::Name);
  }
  Value v = self.evaluate(d->formula, at);
  --nameDepth;
  return v;
}

// ---- Evaluator -------------------------------------------------------------

Evaluator::Evaluator(Workbook &book) : impl_(std::make_unique<Impl>(*this, book)) {}
Evaluator::~Evaluator() = default;

void Evaluator::define(std::u16string name, WorksheetFunction fn) {
  int32_t slot = impl_->resolve(name);
  impl_->slots[size_t(slot)].fn =
      fn ? std::make_shared<const WorksheetFunction>(std::move(fn)) : nullptr;
}

bool Evaluator::isDefined(std::u16string_view name) const {
  auto it = impl_->slotByName.find(FoldText(name));
  return it != impl_->slotByName.end() && impl_->slots[size_t(it->second)].fn != nullptr;
}

Value Evaluator::cellValue(const CellAddress &at) { return impl_->cellValue(at); }

Value Evaluator::dereference(const Value &v) {
  if (v.kind() != Value::Kind::Reference) return v;
  const Reference &r = v.asReference();
  if (!impl_->w.sheet(r.sheetId) || r.areas.empty()) return Value::error(ErrorCode::Ref);
  if (r.areas.size() > 1) return Value::error(ErrorCode::Value);
  return dereference(r.sheetId, r.areas[0]);
}

Value Evaluator::dereference(uint32_t sheetId, const Area &a) {
  if (!impl_->w.sheet(sheetId)) return Value::error(ErrorCode::Ref);
  if (a.rows() == 1 && a.columns() == 1)
    return impl_->cellValue(CellAddress{sheetId, a.firstRow, a.firstColumn});
  if (a.rows() * a.columns() > kMaxExpandedCells) return Value::error(ErrorCode::Num);
  Array out;
  out.rows = int32_t(a.rows());
  out.columns = int32_t(a.columns());
  out.cells.resize(size_t(a.rows() * a.columns()));
  impl_->forEachStored(sheetId, a, [&](int32_t row, int32_t column, const Cell &c) {
    out.cells[size_t(row - a.firstRow) * size_t(out.columns) + size_t(column - a.firstColumn)] =
        impl_->valueOf(c);
    return true;
  });
  return Value::array(std::move(out));
}

std::vector<Diagnostic> Evaluator::recalculate() {
  impl_->diagnostics.clear();
  ++impl_->w.generation;  // every formula calculates again, volatile or not
  for (const CellAddress &at : formulaCells()) {
    const Cell *c = impl_->w.find(at);
    if (c && c->kind == CellKind::Formula) impl_->calculate(c->index);
  }
  return takeDiagnostics();
}

Value Evaluator::evaluate(std::u16string_view formulaText, const CellAddress &at) {
  ParseResult r = ParseFormula(formulaText, at, impl_->book,
                               [this](std::u16string_view n) { return impl_->resolve(n); });
  for (const std::string &n : r.notes) impl_->note(at, n);
  if (!r.program) {
    impl_->note(at, r.error);
    return Value::error(ErrorCode::Name);
  }
  r.program->owner = impl_->serial;
  // The formula's references are calculated first, as for a cell.
  for (const Value &c : r.program->consts) {
    if (c.kind() != Value::Kind::Reference) continue;
    const Reference &ref = c.asReference();
    for (const Area &a : ref.areas)
      impl_->forEachStored(ref.sheetId, a, [&](int32_t, int32_t, const Cell &c) {
        if (c.kind == CellKind::Formula) impl_->calculate(c.index);
        return true;
      });
  }
  impl_->calling.push_back(at);
  Value v = impl_->run(*r.program, at);
  impl_->calling.pop_back();
  return v;
}

std::vector<Diagnostic> Evaluator::takeDiagnostics() {
  std::vector<Diagnostic> out = std::move(impl_->diagnostics);
  impl_->diagnostics.clear();
  return out;
}

std::optional<CellAddress> Evaluator::callingCell() const {
  if (impl_->calling.empty()) return std::nullopt;
  return impl_->calling.back();
}

std::vector<CellAddress> Evaluator::formulaCells() const {
  std::vector<CellAddress> out;
  const Workbook::Impl &w = impl_->w;
  for (uint32_t id : w.order) {
    const Sheet *s = w.sheet(id);
    // Each column's formula rows are already ascending: merging these runs
    // pairwise orders a sheet in O(n log columns), where sorting all of
    // them anew took most of the time of a recalculation.
    std::vector<size_t> runs;  // where each column's run begins in `out`
    for (size_t c = 0; c < s->columns.size(); ++c) {
      if (s->columns[c].formulaRows.empty()) continue;
      runs.push_back(out.size());
      for (int32_t row : s->columns[c].formulaRows) out.push_back(CellAddress{id, row, int32_t(c)});
    }
    auto byRowThenColumn = [](const CellAddress &a, const CellAddress &b) {
      return a.row != b.row ? a.row < b.row : a.column < b.column;
    };
    while (runs.size() > 1) {
      std::vector<size_t> merged;
      for (size_t k = 0; k < runs.size(); k += 2) {
        merged.push_back(runs[k]);
        if (k + 1 == runs.size()) break;
        size_t end = k + 2 < runs.size() ? runs[k + 2] : out.size();
        std::inplace_merge(out.begin() + std::ptrdiff_t(runs[k]),
                           out.begin() + std::ptrdiff_t(runs[k + 1]),
                           out.begin() + std::ptrdiff_t(end), byRowThenColumn);
      }
      runs.swap(merged);
    }
  }
  return out;
}

std::u16string Evaluator::formulaText(const CellAddress &at) const {
  const Cell *c = impl_->w.find(at);
  if (!c || c->kind != CellKind::Formula) return std::u16string();
  return impl_->w.formulas[c->index].text;
}

Workbook &Evaluator::workbook() { return impl_->book; }

void Evaluator::pinClock(double serial) { impl_->pinnedClock = serial; }

void Evaluator::seedRandom(uint64_t seed) {
  impl_->randomSeed = seed;
  impl_->seeded = true;
}

bool Evaluator::dependsOnVolatile(const CellAddress &) { return false; }

}  // namespace xllhost
