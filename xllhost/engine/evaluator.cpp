// The evaluator: formula cells calculated on demand in dependency order
// (an explicit work stack, so long dependency chains cannot exhaust the C++
// stack), cycle detection, postfix program execution and Excel's operators.
#include "xllhost/engine/evaluator.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <set>
#include <unordered_set>
#include <utility>

#include "xllhost/engine/evaluator_impl.h"
#include "xllhost/engine/reference_ops.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

// Names a cell as sheet!cell for notes. The sheet name is put in single quotes when it is empty or
// holds one of the listed characters, and a quote inside it is doubled: It's becomes 'It''s'
// before the exclamation mark.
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

Value Arithmetic(OpCode op, const Value &a, const Value &b, bool date1904) {
  // The left operand is converted first, so when both fail the left one's error is the result. The
  // code starts as #VALUE!, which stands unless ToNumber puts another one there.
  ErrorCode error = ErrorCode::Value;
  std::optional<double> x = ToNumber(a, error, date1904);
  if (!x) return Value::error(error);
  std::optional<double> y = ToNumber(b, error, date1904);
  if (!y) return Value::error(error);
  switch (op) {
    case OpCode::Add:
      return NumberResult(*x + *y);
    case OpCode::Subtract:
      return NumberResult(*x - *y);
    case OpCode::Multiply:
      return NumberResult(*x * *y);
    case OpCode::Divide:
      // Zero is tested before dividing, as a floating-point division by zero would give an
      // infinity or a NaN and not the #DIV/0! a cell must show.
      if (*y == 0) return Value::error(ErrorCode::Div0);
      return NumberResult(*x / *y);
    case OpCode::Power:
      return PowerOf(*x, *y);
    default:
      return Value::error(ErrorCode::Value);
  }
}

Value Concatenate(const Value &a, const Value &b) {
  ErrorCode error = ErrorCode::Value;
  std::optional<std::u16string> x = ToText(a, error);
  if (!x) return Value::error(error);
  std::optional<std::u16string> y = ToText(b, error);
  if (!y) return Value::error(error);
  // Lengths are counted in UTF-16 units before the joined text is built. A result of exactly
  // kMaxTextLength units still passes; one more gives #VALUE!.
  if (x->size() + y->size() > kMaxTextLength) return Value::error(ErrorCode::Value);
  return Value::text(*x + *y);
}

// Tells Compare which values it may hand to CompareScalars. The listed kinds are refused; the
// rest, an empty value and a LAMBDA among them, count as scalar here.
bool IsScalar(const Value &v) {
  switch (v.kind()) {
    case Value::Kind::Array:
    case Value::Kind::Reference:
    case Value::Kind::Lazy:
      return false;
    default:
      return true;
  }
}

Value Compare(OpCode op, const Value &a, const Value &b) {
  // Errors go first, left before right, so an error operand is passed on even when the other side
  // is an array or a reference, which alone would give #VALUE!.
  if (a.kind() == Value::Kind::Error) return a;
  if (b.kind() == Value::Kind::Error) return b;
  if (!IsScalar(a) || !IsScalar(b)) return Value::error(ErrorCode::Value);
  // The comparison is reduced to a sign, and each operator tests that sign against 0. The default
  // case is GreaterEqual, the one comparison left of those ScalarBinary sends here.
  int c = CompareScalars(a, b);
  switch (op) {
    case OpCode::Equal:
      return Value::boolean(c == 0);
    case OpCode::NotEqual:
      return Value::boolean(c != 0);
    case OpCode::Less:
      return Value::boolean(c < 0);
    case OpCode::Greater:
      return Value::boolean(c > 0);
    case OpCode::LessEqual:
      return Value::boolean(c <= 0);
    default:
      return Value::boolean(c >= 0);
  }
}

Value ScalarBinary(OpCode op, const Value &a, const Value &b, bool date1904) {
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
    // An operator that is neither & nor a comparison ends in Arithmetic, whose own default gives
    // #VALUE! for a code it does not know.
    default:
      return Arithmetic(op, a, b, date1904);
  }
}

Value ScalarUnary(OpCode op, const Value &a, bool date1904) {
  if (op == OpCode::Identity) return a;  // =+"abc" stays a text, as in Excel
  ErrorCode error = ErrorCode::Value;
  std::optional<double> x = ToNumber(a, error, date1904);
  if (!x) return Value::error(error);
  // With Identity gone above, an operator other than Negate is taken as percent: 50% becomes 50 /
  // 100 = 0.5.
  return NumberResult(op == OpCode::Negate ? -*x : *x / 100);
}

// Arrays combine element by element; a one-row or one-column side is
// repeated, and positions past a side's size give #N/A.
const Value &ArrayElement(const Value &v, int32_t r, int32_t c, const Value &na) {
  // A scalar serves every position as it is. The result is a reference into `v` or to `na`, so
  // both must outlive its use; Binary keeps `na` as a local for the whole loop.
  if (v.kind() != Value::Kind::Array) return v;
  const Array &a = v.asArray();
  // A 3 x 1 side with a 1 x 4 side gives 3 x 4: the first keeps column 0 and the second keeps row
  // 0. With 3 x 2 and 2 x 2, row 2 of the second side is past its size and gives #N/A.
  int32_t rr = a.rows == 1 ? 0 : r, cc = a.columns == 1 ? 0 : c;
  if (rr >= a.rows || cc >= a.columns) return na;
  return a.at(rr, cc);
}

// The size of the array an operator over `a` and `b` makes (1 x 1 for scalars).
int64_t BinaryCells(const Value &a, const Value &b) {
  // The sizes are widened to 64 bits before they are multiplied: a column of 1048576 rows against
  // a row of 16384 cells makes 17179869184, more than 32 bits hold. runCode passes this count to
  // spend() before Binary allocates anything.
  bool aa = a.kind() == Value::Kind::Array, ba = b.kind() == Value::Kind::Array;
  int64_t rows = std::max(aa ? a.asArray().rows : 1, ba ? b.asArray().rows : 1);
  int64_t columns = std::max(aa ? a.asArray().columns : 1, ba ? b.asArray().columns : 1);
  return rows * columns;
}

Value Binary(OpCode op, const Value &a, const Value &b, bool date1904) {
  bool aa = a.kind() == Value::Kind::Array, ba = b.kind() == Value::Kind::Array;
  if (!aa && !ba) return ScalarBinary(op, a, b, date1904);
  // Precondition: the caller has had the size allowed by spend(). Here it is merely asserted, so a
  // new caller must ask for the budget itself before it comes this way.
  assert(BinaryCells(a, b) <= kMaxArrayCells);
  int32_t rows = std::max(aa ? a.asArray().rows : 1, ba ? b.asArray().rows : 1);
  int32_t columns = std::max(aa ? a.asArray().columns : 1, ba ? b.asArray().columns : 1);
  Value na = Value::error(ErrorCode::NA);
  Array out;
  out.rows = rows;
  out.columns = columns;
  out.cells.reserve(size_t(rows) * size_t(columns));
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < columns; ++c)
      out.cells.push_back(
          ScalarBinary(op, ArrayElement(a, r, c, na), ArrayElement(b, r, c, na), date1904));
  return Value::array(std::move(out));
}

Value Unary(OpCode op, const Value &a, bool date1904) {
  if (a.kind() != Value::Kind::Array) return ScalarUnary(op, a, date1904);
  // The array is copied and its elements replaced in the copy, so the shape stays and other
  // holders of the operand see no change. An error in one element stays in that element.
  Array out = a.asArray();
  for (Value &v : out.cells) v = ScalarUnary(op, v, date1904);
  return Value::array(std::move(out));
}

}  // namespace

// ---- Evaluator::Impl -----------------------------------------------------

Evaluator::Impl::Impl(Evaluator &self, Workbook &book) : self(self), book(book), w(book.impl()) {
  static std::atomic<uint64_t> serials{0};
  // A number of its own for each evaluator in the process, starting at 1. Programs carry it as
  // `owner`: their calls hold slot numbers of one evaluator's table, so a program with another
  // owner must be parsed again (programCurrent).
  serial = ++serials;
}

int32_t Evaluator::Impl::resolve(std::u16string_view name) {
  // Finds the slot of a function name, ignoring case through the folded key, and adds an empty
  // slot for a name met for the first time. Slots are appended here and parsed calls keep the
  // index, so a function may be defined after the formula that calls it was parsed.
  std::u16string key = FoldText(name);
  std::lock_guard<std::mutex> lock(slotsMutex);
  auto it = slotByName.find(key);
  if (it != slotByName.end()) return it->second;
  slots.push_back(Slot{std::u16string(name), nullptr, nullptr});
  int32_t slot = int32_t(slots.size() - 1);
  slotByName.emplace(std::move(key), slot);
  return slot;
}

void Evaluator::Impl::bind(const FunctionSpec &spec) {
  Slot &slot = slots[size_t(resolve(spec.name))];
  slot.fn = nullptr;
  slot.spec = &spec;
  ++definitions;
}

// Brings a formula's state up to the present generation. Raising w.generation thus makes all
// formulas stale without a walk over them. Code that looks at `state` must come through here or
// compare the generation itself, or it may take a Done of an earlier recalculation for a present
// one. The old value is left in place, and previousValue relies on that.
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
  // Counts the column's formulas that are not yet Done in this generation. It starts at the number
  // of formula rows and markDone takes one off for each. collectDependencies skips a column at 0,
  // so a count that fell too low would leave stale formulas uncalculated before their readers.
  if (col.pendingGeneration != w.generation) {
    col.pendingGeneration = w.generation;
    col.pending = int64_t(col.formulaRows.size());
  }
  return col.pending;
}

void Evaluator::Impl::unfinish(FormulaCell &f) {
  // The reverse of settle(): the formula must be Done, or the column would count it twice as
  // pending. What is kept from the column's values goes as well, since those values are about to
  // change; the key uses row 0 because it stands for a whole column.
  f.state = FormulaState::Stale;
  if (Column *col = w.column(f.at.sheetId, f.at.column)) {
    ++pending(*col);
    col->index.reset();
  }
  numericTextsKept.erase(PackCell(f.at.sheetId, 0, f.at.column));
}

bool Evaluator::Impl::programCurrent(uint32_t i) const {
  // Tells whether the kept program can run as it is. It cannot when there is none, when another
  // evaluator parsed it, or when it had problems and the number of sheets has changed since, as a
  // sheet it named may exist now. A program without problems survives a change in the sheet count.
  uint32_t slot = w.formulas[i].program;
  if (slot == kNoProgram) return false;
  const Program &p = *w.programs[slot].program;
  bool stale = p.problems && p.sheetCount != w.sheets.size();
  return p.owner == serial && !stale;
}

const Program &Evaluator::Impl::program(uint32_t i) {
  // Three sources, cheapest first: the program already kept, the one of the cell's shared-formula
  // group, and last a parse, whose result may turn out equal to a program that other cells use.
  if (programCurrent(i)) return *w.programs[w.formulas[i].program].program;
  uint32_t made = groupProgram(i);
  if (made == kNoProgram) made = sharedProgram(i, parse(i));
  return adoptProgram(i, made);
}

const Program &Evaluator::Impl::adoptProgram(uint32_t i, uint32_t slot) {
  // The formula lets go of its former program before it takes the new slot. The returned reference
  // lasts as long as the book keeps that program; callers that run functions meanwhile take
  // heldProgram instead.
  w.releaseProgram(w.formulas[i]);
  w.formulas[i].program = slot;
  return *w.programs[slot].program;
}

std::shared_ptr<const Program> Evaluator::Impl::heldProgram(uint32_t i) {
  // Makes the program current, then shares its ownership. A function called while the formula runs
  // may store formulas and so replace the slot's program; the share keeps the ops and constants
  // alive until the caller is through.
  program(i);
  return w.programs[w.formulas[i].program].program;
}

std::shared_ptr<Program> Evaluator::Impl::parse(uint32_t i) {
  std::u16string made;  // a shared-formula member's text, made from its group
  CellAddress at = w.formulas[i].at;
  // References are parsed in relative form, as offsets from `at`, so that a formula filled down a
  // column gives equal programs that can be shared. They become real areas when they are placed at
  // a cell.
  ParseResult r = ParseFormula(
      w.formulaText(i, made), at, book, [this](std::u16string_view n) { return resolve(n); },
      ReferenceForm::Relative);
  // A failed parse still gives a program, an empty one that carries the error, so callers need no
  // null test. finish() turns that error into #NAME?; notes without an error leave the program
  // able to run.
  std::shared_ptr<Program> p = r.program ? std::move(r.program) : std::make_shared<Program>();
  if (!r.error.empty() || !r.notes.empty())
    p->problems.reset(new FormulaProblems{std::move(r.error), std::move(r.notes)});
  p->owner = serial;
  p->sheetCount = w.sheets.size();
  return p;
}

// A program with problems or marked positional stays with its one formula: sharedProgram keeps it
// apart and does not enter it in `shapes` or `groupPrograms`.
bool Evaluator::Impl::Shareable(const Program &p) { return !p.problems && !p.positional; }

// A member of a shared formula whose text its group makes: the group's
// program serves it where that program's references stay on the sheet
// (elsewhere the member's text holds #REF! and parses apart).
uint32_t Evaluator::Impl::groupProgram(uint32_t i) {
  const FormulaCell &f = w.formulas[i];
  // A formula outside a group, or one with a text of its own, is ruled out before the map is
  // searched. kNoProgram tells program() to parse.
  if (f.sharedGroup < 0 || f.text != kNoText || groupPrograms.empty()) return kNoProgram;
  auto it = groupPrograms.find(SharedGroupKey(f.at.sheetId, f.sharedGroup));
  if (it == groupPrograms.end() || !PlacesAt(*w.programs[it->second].program, f.at))
    return kNoProgram;
  return it->second;
}

uint32_t Evaluator::Impl::sharedProgram(uint32_t i, std::shared_ptr<Program> parsed) {
  if (!Shareable(*parsed)) return w.keepProgram(std::move(parsed), true);
  // Programs are keyed by their shape: when an equal one is known, the new parse is dropped and
  // the known slot returned. After the move `parsed` must not be read, so the program is taken
  // from the map's key.
  auto [it, added] = shapes.try_emplace(std::move(parsed), kNoProgram);
  if (added) it->second = w.keepProgram(it->first, false);
  // The first member of a group to be parsed leaves its slot for the others, which groupProgram
  // then finds without parsing. A later member that had to parse apart does not replace that
  // entry.
  const FormulaCell &f = w.formulas[i];
  if (f.sharedGroup >= 0 && f.text == kNoText)
    groupPrograms.try_emplace(SharedGroupKey(f.at.sheetId, f.sharedGroup), it->second);
  return it->second;
}
bool Evaluator::Impl::hasFormula(const CellAddress &at) {
  // A stored cell settles the question by its own kind. Where nothing is stored, the cell counts
  // as having a formula if it lies in the range of an array formula.
  const Cell *c = w.find(at);
  if (c) return c->kind == CellKind::Formula;
  return blockAt(at) != nullptr;
}

std::optional<uint32_t> Evaluator::Impl::formulaOf(const CellAddress &at) {
  const Cell *c = w.find(at);
  // For a cell with nothing stored inside an array formula's range this gives the formula that
  // fills the range: with a range A1:A3 filled from A1, asking for A3 answers with A1's formula.
  if (c) return c->kind == CellKind::Formula ? std::optional<uint32_t>(c->index) : std::nullopt;
  const ArrayBlock *b = blockAt(at);
  return b ? std::optional<uint32_t>(b->formula) : std::nullopt;
}

bool Evaluator::Impl::callsVolatile(uint32_t i) {
  // The explicit mark is looked up first, as it needs no parse. Else the program and the names it
  // uses are searched.
  if (markedVolatile.count(i) != 0) return true;
  std::shared_ptr<const Program> held = heldProgram(i);
  return programCallsVolatile(*held, w.formulas[i].at.sheetId, 0);
}

// A defined name's formula counts as part of the formula that names it.
bool Evaluator::Impl::programCallsVolatile(const Program &p, uint32_t sheetId, int depth) {
  for (const Op &op : p.ops) {
    if (op.code == OpCode::Call) {
      // A slot without a table entry has no flags, so a call to an added function does not count
      // as volatile here; markVolatile is the way to mark such a formula.
      const FunctionSpec *spec = slots[size_t(op.arg)].spec;
      if (spec && (spec->flags & kVolatile)) return true;
    } else if (op.code == OpCode::Name && depth < kMaxNameDepth) {
      const DefinedName *d = book.findDefinedName(p.consts[size_t(op.arg)].asText(), sheetId);
      if (!d) continue;
      // The name is parsed as if in the sheet's first cell: the search looks at calls and names
      // alone, so where its relative references would point makes no difference. The depth limit
      // ends the search for names that refer to each other.
      ParseResult r = ParseFormula(d->formula, CellAddress{sheetId, 0, 0}, book,
                                   [this](std::u16string_view n) { return resolve(n); });
      if (r.program && programCallsVolatile(*r.program, sheetId, depth + 1)) return true;
    }
  }
  return false;
}

// Whether constant k of `p` is a reference whose cells the formula does
// not read (an argument of ROW, FORMULATEXT and their kin).
static bool ReadsAddressOnly(const Program &p, size_t k) {
  // The binary search needs `addressOnly` in ascending order; whatever fills that list must keep
  // it sorted.
  return std::binary_search(p.addressOnly.begin(), p.addressOnly.end(), int32_t(k));
}

void Evaluator::Impl::formulasRead(uint32_t i, std::vector<uint32_t> &out) {
  // Appends the formulas that the program's own references cover; `out` is not cleared and can
  // receive a formula twice, so callers that walk the graph keep a visited set. Reads through
  // defined names or INDIRECT do not show here.
  std::shared_ptr<const Program> held = heldProgram(i);
  const Program &p = *held;
  for (size_t k = 0; k < p.consts.size(); ++k) {
    const Value &v = p.consts[k];
    if (v.kind() != Value::Kind::Reference || ReadsAddressOnly(p, k)) continue;
    const Reference &ref = v.asReference();
    const Sheet *s = w.sheet(ref.sheetId);
    if (!s) continue;
    Area placed;
    // A relative reference that leaves the sheet when placed at this cell covers no cells, so it
    // is passed over.
    if (IsRelative(p, k) && !PlaceReference(p, k, w.formulas[i].at, placed)) continue;
    for (const Area &a :
         IsRelative(p, k) ? std::span<const Area>(&placed, 1) : std::span<const Area>(ref.areas)) {
      // The area is cut to the columns the sheet holds, so a reference to whole rows costs no more
      // than those. With no columns the bound is -1 and the loop does not run.
      int32_t lastColumn = std::min<int32_t>(a.lastColumn, int32_t(s->columns.size()) - 1);
      for (int32_t c = a.firstColumn; c <= lastColumn; ++c) {
        const Column &col = s->columns[size_t(c)];
        // Formula rows are ascending, so the search starts at the first row inside the area: with
        // formulas in rows 2, 5 and 9 and an area of rows 4 to 9, it begins at 5 and lists 5 and
        // 9.
        auto it = std::lower_bound(col.formulaRows.begin(), col.formulaRows.end(), a.firstRow);
        for (; it != col.formulaRows.end() && *it <= a.lastRow; ++it)
          out.push_back(col.find(*it)->index);
      }
      // An array formula is stored in one cell but gives values to its whole range, so a reference
      // that meets the range anywhere reads it. Two ranges meet when each begins no later than the
      // other ends, in rows as well as in columns.
      for (const ArrayBlock &b : arrayBlocks())
        if (b.sheetId == ref.sheetId && b.range.firstRow <= a.lastRow &&
            b.range.lastRow >= a.firstRow && b.range.firstColumn <= a.lastColumn &&
            b.range.lastColumn >= a.firstColumn)
          out.push_back(b.formula);
    }
  }
}

bool Evaluator::Impl::formulaCalls(const CellAddress &at, std::u16string_view function) {
  // Looks at the cell's own formula and no further: calls inside defined names or in cells it
  // reads are not found, and a cell that an array formula merely fills gives false.
  const Cell *c = w.find(at);
  if (!c || c->kind != CellKind::Formula) return false;
  std::shared_ptr<const Program> held = heldProgram(c->index);
  const Program &p = *held;
  for (const Op &op : p.ops)
    if (op.code == OpCode::Call && EqualsIgnoreCase(slots[size_t(op.arg)].name, function))
      return true;
  return false;
}

void Evaluator::Impl::note(const CellAddress &at, std::string message) {
  std::vector<Diagnostic> &diagnostics = runState().diagnostics;
  if (orderedNotes) {
    // Only the first kMaxDiagnostics in the cells' order are told: the
    // others are dropped as they pile up.
    if (diagnostics.size() >= kNotesBeforeOrdering) keepFirstDiagnostics(diagnostics);
    diagnostics.push_back(Diagnostic{at, QualifiedName(book, at) + ": " + std::move(message)});
    return;
  }
  // Without ordering the list stops one past the limit: entries up to kMaxDiagnostics are
  // problems, the next is the line saying that more exist, and from then on the size is above the
  // limit and nothing is added.
  if (diagnostics.size() > kMaxDiagnostics) return;
  if (diagnostics.size() == kMaxDiagnostics) {
    diagnostics.push_back(Diagnostic{at, "more problems not listed"});
    return;
  }
  diagnostics.push_back(Diagnostic{at, QualifiedName(book, at) + ": " + std::move(message)});
}

void Evaluator::Impl::collectDependencies(uint32_t i, std::vector<uint32_t> &deps, size_t most,
                                          const WideRead &wide) {
  // Lists the formulas that must be calculated before this one, from its visible references.
  // Formulas already in progress are listed too; calculate() decides what to do with them. A cell
  // read in some other way is calculated when it is read, by formulaValue.
  const Program &p = program(i);  // nothing calculates while it is read
  for (size_t k = 0; k < p.consts.size(); ++k) {
    const Value &v = p.consts[k];
    if (v.kind() != Value::Kind::Reference || ReadsAddressOnly(p, k)) continue;
    const Reference &ref = v.asReference();
    Sheet *s = w.sheet(ref.sheetId);
    if (!s) continue;
    Area placed;
    if (IsRelative(p, k) && !PlaceReference(p, k, w.formulas[i].at, placed)) continue;
    for (const Area &a :
         IsRelative(p, k) ? std::span<const Area>(&placed, 1) : std::span<const Area>(ref.areas)) {
      int32_t lastColumn = std::min<int32_t>(a.lastColumn, int32_t(s->columns.size()) - 1);
      for (int32_t c = a.firstColumn; c <= lastColumn; ++c) {
        Column &col = s->columns[size_t(c)];
        // A column whose formulas are all Done, or that has none, is skipped at once. Without
        // this, each cell of a long column that sums a finished range would walk that range again.
        if (pending(col) == 0) continue;
        auto it = std::lower_bound(col.formulaRows.begin(), col.formulaRows.end(), a.firstRow);
        if (wide) {
          auto end = std::upper_bound(it, col.formulaRows.end(), a.lastRow);
          // When a caller gives `wide`, a column with more than `most` formula rows in the area is
          // reported as a column and its formulas are not listed one by one. The count includes
          // formulas that are already Done.
          if (size_t(end - it) > most) {
            wide(ref.sheetId, c);
            continue;
          }
        }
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
  // Searches from the innermost frame outwards for the formula met again; the frames from there on
  // form the circle. With A1, B1, C1 on the chain and C1 reading B1, B1 and C1 are marked and the
  // note reads B1 -> C1 -> B1, while A1 only leads to it.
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
  RunState &rs = runState();
  if (rs.pooled) {  // a pool thread calculates no other cell
    if (LoadState(w.formulas[root]) != FormulaState::Done) giveUp(rs);
    return;
  }
  // Nothing happens for a formula that is Done or in progress; formulaValue judges the latter as a
  // cycle when its value is read. Plain arithmetic whose operands are ready is settled here
  // without any frames.
  if (formula(root).state != FormulaState::Stale || calculateArithmetic(root)) return;
  // Nesting arises when a running function reads a cell that the references did not show, for
  // instance through INDIRECT. Unlike a chain of references, each such level does use the C++
  // stack, hence a limit.
  if (rs.calcDepth >= kMaxNestedCalculations) {
    FormulaCell &f = formula(root);
    f.value = Value::error(ErrorCode::Value);
    f.state = FormulaState::Done;
    note(f.at, "calculation nested too deeply");
    return;
  }
  // Each nested calculation works on lists of its own, kept between calls to save allocations. The
  // scratch entries are held by pointer, so `frames` and `deps` stay valid when a deeper level
  // makes the vector grow.
  size_t level = size_t(rs.calcDepth++);
  if (rs.scratch.size() <= level) rs.scratch.push_back(std::make_unique<Scratch>());
  std::vector<Frame> &frames = rs.scratch[level]->frames;
  std::vector<uint32_t> &deps = rs.scratch[level]->deps;
  frames.clear();
  deps.clear();

  auto push = [&](uint32_t i) {
    // The state changes before the references are read, so a formula that refers to itself finds
    // itself in progress and is not pushed a second time. Its dependencies go on the end of the
    // shared list, and the frame remembers which stretch is its own.
    formula(i).state = FormulaState::InProgress;
    size_t begin = deps.size();
    collectDependencies(i, deps);
    frames.push_back(Frame{i, begin, deps.size(), begin});
  };
  push(root);
  // Depth first without recursion: the top frame hands out its next dependency, and one that needs
  // calculating becomes the new top. When none is left, the formula itself runs with its
  // references ready.
  while (!frames.empty()) {
    Frame &top = frames.back();
    if (top.next < top.depsEnd) {
      uint32_t d = deps[top.next++];
      // The state is read again at this point, since the formula may have been settled after it
      // was listed, as a second entry in the same list or by calculateDown.
      FormulaState s = formula(d).state;
      if (s == FormulaState::Done) continue;
      // A formula being calculated: a cycle only if its value is read
      // (FORMULATEXT(A1) in A1, or CHOOSE's branch not taken, is none).
      if (s == FormulaState::InProgress || calculateArithmetic(d)) continue;
      // push() may move the frames in memory, so `top` must not be used after it; the next turn
      // takes it afresh.
      push(d);
      continue;
    }
    uint32_t i = top.formula;
    // The finished frame's stretch is the last one in the list, so cutting the list back to its
    // start removes exactly that: with the reader at 0 to 3 and this frame at 3 to 5, the size
    // returns to 3.
    deps.resize(top.depsBegin);
    finish(i);  // on the chain while it runs: a cycle found then names it
    frames.pop_back();
  }
  if (--rs.calcDepth == 0) deferred.clear();  // undone spill probes may be tried again
}

void Evaluator::Impl::finish(uint32_t i) {
  std::shared_ptr<const Program> held = heldProgram(i);
  const Program &p = *held;
  CellAddress at = w.formulas[i].at;
  if (p.problems)
    for (const std::string &n : p.problems->notes) note(at, n);
  // The first case that applies decides: a parse error shows #NAME?, a formula found on a cycle
  // the cycle error, one that reads a parked formula the parked error, and any other runs. Notes
  // of the parse are told before that, each time the formula is calculated.
  Value result;
  if (p.problems && !p.problems->error.empty()) {
    note(at, p.problems->error);
    result = Value::error(ErrorCode::Name);
  } else if (formula(i).onCycle) {
    result = Value::error(kCycleError);
  } else if (readsParked(i)) {
    result = Value::error(kParkedError);
    // The reader becomes parked in turn, so the hold spreads to whatever reads it as the
    // calculation goes on.
    parked.insert(i);
  } else {
    result = runFormula(i, p, at);
  }
  // Asked a second time because running the formula can itself discover the cycle, through a read
  // that the references did not show. The value it computed meanwhile must not stand.
  if (formula(i).onCycle) result = Value::error(kCycleError);
  settle(i, std::move(result));
}

bool Evaluator::Impl::readsParked(uint32_t i) {
  // In a recalculation with nothing parked, this saves gathering the references of every formula.
  if (parked.empty()) return false;
  std::vector<uint32_t> read;
  formulasRead(i, read);
  return std::any_of(read.begin(), read.end(), [this](uint32_t j) { return parked.count(j) != 0; });
}

void Evaluator::Impl::settle(uint32_t i, Value result) {
  FormulaCell &f = formula(i);
  // The value goes in before markDone sets the state, since a reader takes the value as soon as it
  // sees Done. calculateDown keeps the same order.
  f.value = std::move(result);
  Column *col = w.column(f.at.sheetId, f.at.column);
  markDone(i, f, col ? &pending(*col) : nullptr);
}

void Evaluator::Impl::markDone(uint32_t i, FormulaCell &f, int64_t *columnPending) {
  // The one place where a formula's Done state, the column's count and the logs change together.
  // `columnPending` may be null when the column is not found; the count is then left alone.
  f.state = FormulaState::Done;
  if (columnPending) --*columnPending;
  if (probeDepth > 0) probeLog.push_back(i);  // undone if the probe meets its reader
  if (settledLog) settledLog->push_back(i);
}

// The number a one-cell reference of an arithmetic program reads, when the
// cell holds one that needs no calculation now.
bool Evaluator::Impl::numberAt(const CellAddress &at, double &out) {
  const Cell *c = w.find(at);
  if (!c) return false;  // empty, or a cell of an array formula's range
  if (c->kind == CellKind::Number) {
    out = c->number;
    return true;
  }
  if (c->kind != CellKind::Formula) return false;
  const FormulaCell &f = w.formulas[c->index];
  // The generation is compared directly, without formula(), so this lookup changes no state. A
  // formula not yet calculated, or one whose value is a text, a boolean or an error, gives false,
  // and the general path does the conversion.
  if (f.generation != w.generation || LoadState(f) != FormulaState::Done ||
      f.value.kind() != Value::Kind::Number)
    return false;
  out = f.value.asNumber();
  return true;
}

bool Evaluator::Impl::calculateArithmetic(uint32_t i) {
  const Program &p = program(i);
  // The short path for programs made of numbers, cell references and arithmetic. False means that
  // nothing was changed: the formula is still stale and the caller goes on with the general path,
  // which also makes the error values.
  if (!p.arithmetic) return false;
  double result;
  if (!arithmeticAt(p, w.formulas[i].at, result)) return false;
  settle(i, Value::number(result));
  // While a spill is being probed, only the formula asked for is settled, and the column below it
  // is left as it was.
  if (probeDepth == 0) calculateDown(i, p);
  return true;
}

// The cells below formula i that share its program and need no other cell
// calculated first (a filled-down column, where each cell reads the ones
// beside it or above) are calculated with it, a column at a time: the
// results are the same in any order, as such cells call no function.
// The column's pending count is taken once: the cells settled here are its own.
void Evaluator::Impl::calculateDown(uint32_t i, const Program &p) {
  CellAddress at = w.formulas[i].at;
  Column *col = w.column(at.sheetId, at.column);
  int64_t &columnPending = pending(*col);
  uint32_t shared = w.formulas[i].program;
  // Walks the stored cells below, so empty rows do not end the run: with one program in rows 2, 3
  // and 5, settling row 2 goes on to 3 and 5. A constant, another program or a cell whose operands
  // are not ready ends it; what remains is calculated when its turn comes.
  for (size_t k = col->lowerBound(at.row) + 1; k < col->rows.size(); ++k) {
    const Cell &c = col->cells[k];
    if (c.kind != CellKind::Formula || w.formulas[c.index].program != shared) return;
    FormulaCell &f = formula(c.index);
    at.row = col->rows[k];
    double result;
    if (f.state != FormulaState::Stale || !arithmeticAt(p, at, result)) return;
    f.value.setNumber(result);
    markDone(c.index, f, &columnPending);
  }
}

bool Evaluator::Impl::arithmeticAt(const Program &p, const CellAddress &at, double &out) {
  // A cell with a form of its own, such as an array formula, needs the general path even when its
  // program is plain arithmetic.
  if (!w.forms.empty() && w.forms.count(PackCell(at.sheetId, at.row, at.column))) return false;
  // The depth is fixed and not checked in the loop: whatever marks a program as arithmetic must
  // have made sure that it needs no more than kArithmeticStack places.
  double stack[kArithmeticStack];
  size_t n = 0;
  // Operands lie in the order of the push ops, one for each PushConst or PushCell, so the pointer
  // must advance exactly once per push to stay in step.
  const Program::Operand *operand = p.operands.data();
  for (const Op &op : p.ops) {
    double r;
    switch (op.code) {
      case OpCode::PushConst:
        stack[n++] = operand++->number;
        continue;
      case OpCode::PushCell: {
        const Program::Operand &o = *operand++;
        // A relative part is an offset from the cell, an absolute part the index itself: row -1 at
        // a cell in row 9 reads row 8, while an absolute row 4 reads row 4 anywhere. A place off
        // the sheet gives false, and the general path makes it #REF!.
        int64_t row = int64_t(o.row) + (o.rowRelative ? at.row : 0);
        int64_t column = int64_t(o.column) + (o.columnRelative ? at.column : 0);
        if (row < 0 || row >= kMaxRows || column < 0 || column >= kMaxColumns ||
            !numberAt(CellAddress{o.sheetId, int32_t(row), int32_t(column)}, stack[n++]))
          return false;
        continue;
      }
      case OpCode::Identity:  // a number stays as it is
        continue;
      case OpCode::Negate:
        r = -stack[n - 1];
        break;
      case OpCode::Percent:
        r = stack[n - 1] / 100;
        break;
      case OpCode::Add:
        --n;
        r = stack[n - 1] + stack[n];
        break;
      case OpCode::Subtract:
        --n;
        r = stack[n - 1] - stack[n];
        break;
      case OpCode::Multiply:
        --n;
        r = stack[n - 1] * stack[n];
        break;
      case OpCode::Divide:
        --n;
        if (stack[n] == 0) return false;  // #DIV/0!
        r = stack[n - 1] / stack[n];
        break;
      default: {  // Power, with its own errors
        --n;
        Value v = PowerOf(stack[n - 1], stack[n]);
        if (v.kind() != Value::Kind::Number) return false;
        r = v.asNumber();
        break;
      }
    }
    // As NumberResult makes each operator's result: #NUM! past the doubles
    // (left to the general path), no -0.
    if (!std::isfinite(r)) return false;
    // Negating 0 gives -0.0, which compares equal to 0 and is stored as plain 0.0 here, so that
    // both paths leave the same number.
    stack[n - 1] = r == 0 ? 0.0 : r;
  }
  assert(n == 1);
  out = stack[0];
  return true;
}

const Value &Evaluator::Impl::formulaValue(uint32_t i) {
  static const Value cycle = Value::error(kCycleError);
  RunState &rs = runState();
  if (rs.pooled) return pooledValue(i, rs);
  FormulaCell &f = formula(i);
  // A stale formula is treated by the thread's read rule: kCalculate calculates it now, kPrevious
  // takes its last value, and kRefuse takes the last value too but records the cell, which is how
  // a caller learns that it met one not yet calculated.
  if (f.state == FormulaState::Stale) {
    if (rs.pendingRead == PendingRead::kRefuse) rs.refused.push_back(f.at);
    if (rs.pendingRead != PendingRead::kCalculate) return previousValue(i);
    calculate(i);
  }
  // The cell is fetched again, as the calculation in between may have run functions that store
  // formulas, and the earlier reference need not hold.
  FormulaCell &g = formula(i);
  if (g.state == FormulaState::InProgress && rs.pendingRead == PendingRead::kPrevious)
    return previousValue(i);
  if (g.state == FormulaState::InProgress) {
    // Reading a formula in progress during a probe is no circular reference yet: the flag tells
    // the probe that its result cannot stand, and no cell is marked or noted.
    if (probeDepth > 0) {  // a spill's probe reads its reader: undone (probeSpill)
      probeConflict = true;
      return cycle;
    }
    // The cycle is named once; later reads of a formula already marked return the error without
    // another note. The chain is put together from all nested levels, because a circle can pass
    // through a read made inside a function.
    if (!g.onCycle) {
      // The chain of formulas being calculated, outermost first, names it.
      std::vector<Frame> chain;
      for (int level = 0; level < rs.calcDepth; ++level)
        chain.insert(chain.end(), rs.scratch[size_t(level)]->frames.begin(),
                     rs.scratch[size_t(level)]->frames.end());
      markCycle(chain, i);
    }
    return cycle;
  }
  return g.value;
}

// A value is never empty once calculated (shown() makes it 0): empty means
// the formula has not calculated in this evaluator yet.
const Value &Evaluator::Impl::previousValue(uint32_t i) {
  // Taken straight from the book without formula(), as neither state nor generation matters for an
  // old value. When the cell has none yet, the saved one is put in its place and serves later
  // reads.
  FormulaCell &f = w.formulas[i];
  if (f.value.isEmpty()) f.value = w.savedOf(i);
  return f.value;
}

Value Evaluator::Impl::cellValue(const CellAddress &at) {
  const Cell *c = w.find(at);
  if (!c) {
    // A cell without content may still show an element of an array formula's range. The element is
    // found by the distance from the range's first cell: row 6, column 2 in a range that starts at
    // row 4, column 1 is element (2, 1).
    const ArrayBlock *b = blockAt(at);
    return b ? memberValue(b->formula, at.row - b->range.firstRow, at.column - b->range.firstColumn)
             : Value();
  }
  if (c->kind == CellKind::Formula) return formulaValue(c->index);
  return w.constant(*c);
}

// A formula's result as its cell shows it: a reference by its one value for
// the cell (implicit intersection), an array by its first element, nothing
// as 0.
Value Evaluator::Impl::finalValue(Value v, const CellAddress &at) { return shown(single(v, at)); }

Value Evaluator::Impl::shown(Value v) {
  switch (v.kind()) {
    case Value::Kind::Empty:
    case Value::Kind::Missing:
      return Value::number(0);
    case Value::Kind::Number:
      // A function can return any double, so the operators' rule is applied to the final number as
      // well: one that is not finite must not be stored as a number.
      return NumberResult(v.asNumber());
    case Value::Kind::Text:
      if (v.asText().size() > kMaxTextLength) return Value::error(ErrorCode::Value);
      return v;
    // finalValue has reduced arrays and references through single() before this point, so one that
    // still arrives, for example from inside an array element, has no single value to show.
    case Value::Kind::Lazy:
    case Value::Kind::Array:
    case Value::Kind::Reference:
      return Value::error(ErrorCode::Value);
    case Value::Kind::Lambda:  // a LAMBDA that nothing called
      return Value::error(ErrorCode::Calc);
    default:
      return v;
  }
}

// Sets up the thread's run state for one formula and remembers what was there. A formula
// calculated in the middle of another starts with a fresh array budget and its own array context,
// and the outer one goes on afterwards with the amount it had spent.
Evaluator::Impl::FormulaScope::FormulaScope(RunState &rs, const CellAddress &at, bool array,
                                            PendingRead rule)
    : rs(rs),
      pendingRead(std::exchange(rs.pendingRead, rule)),
      arrayContext(std::exchange(rs.arrayContext, array)),
      draws(std::exchange(rs.draws, 0)),
      spent(std::exchange(rs.arrayCellsSpent, 0)),
      overBudget(std::exchange(rs.overBudget, false)) {
  // The innermost entry is the cell whose formula runs: functions and notes take their position
  // from it, and an empty list means that no formula is running.
  rs.calling.push_back(at);
}

Evaluator::Impl::FormulaScope::~FormulaScope() {
  // Runs on every way out, an exception included, so the outer formula cannot go on with the inner
  // one's settings. Scopes must end in the reverse order of their start, which local variables
  // guarantee.
  rs.calling.pop_back();
  rs.pendingRead = pendingRead;
  rs.arrayContext = arrayContext;
  rs.draws = draws;
  rs.arrayCellsSpent = spent;
  rs.overBudget = overBudget;
}

const FormulaForm *Evaluator::Impl::ownForm(uint32_t i) {
  // The blocks are every array formula's: with none, no form need be looked up.
  if (arrayBlocks().empty()) return nullptr;
  const FormulaCell &f = w.formulas[i];
  return f.sharedGroup >= 0 ? nullptr : book.formulaForm(f.at);
}

Value Evaluator::Impl::runFormula(uint32_t i, const Program &p, const CellAddress &at) {
  const FormulaForm *form = ownForm(i);
  // Such a formula evaluates its ranges element by element and keeps the whole result; a plain one
  // is cut to one value. The scope sets kCalculate, so a formula reads calculated cells even when
  // the read that started it was under another rule.
  bool array = form && (form->isArray || form->isDynamic);
  FormulaScope scope(runState(), at, array, PendingRead::kCalculate);
  Value result = run(p, at);
  return array ? keepArrayResult(i, std::move(result), at) : finalValue(std::move(result), at);
}

// Only this thread's values hold the blocks: one that no value holds
// (use_count 1) is free to take the new place.
Value Evaluator::Impl::placedConstant(RunState &rs, const Program &p, size_t k,
                                      const CellAddress &at) {
  Area a;
  if (!PlaceReference(p, k, at, a)) return ConstantAt(p, k, at);
  uint32_t sheetId = p.consts[k].asReference().sheetId;
  // Reuses a block to save an allocation for each reference pushed. At most kKeptReferenceBlocks
  // are kept; one made beyond that disappears with the last value that holds it.
  for (std::shared_ptr<Reference> &block : rs.referenceBlocks)
    if (block.use_count() == 1) {
      block->sheetId = sheetId;
      block->areas.assign(1, a);
      return Value::reference(std::shared_ptr<const Reference>(block));
    }
  auto block = std::make_shared<Reference>(Reference{sheetId, {a}});
  if (rs.referenceBlocks.size() < kKeptReferenceBlocks) rs.referenceBlocks.push_back(block);
  return Value::reference(std::shared_ptr<const Reference>(std::move(block)));
}

Value Evaluator::Impl::callFunction(int32_t slot, std::span<const Value> args) {
  const Slot &s = slots[size_t(slot)];
  RunState &rs = runState();
  // A pool thread stops at the first function it may not call, and at each call after it has given
  // up, so the attempt ends quickly; its result is not a value to store.
  if (rs.pooled && (rs.gaveUp || !callablePooled(s))) return giveUp(rs);
  // Held against a redefinition during the call; slots stay as they are
  // while the pool runs, and a share per call would make every pool thread
  // write the same count.
  std::shared_ptr<const WorksheetFunction> held = rs.pooled ? nullptr : s.fn;
  const WorksheetFunction *fn = rs.pooled ? s.fn.get() : held.get();
  const FunctionSpec *spec = s.spec;
  const std::vector<CellAddress> &calling = rs.calling;
  // Outside any formula the position is the default address, and the notes below are held back,
  // since there is no cell to name in them.
  CellAddress at = calling.empty() ? CellAddress{} : calling.back();
  if (!fn && !spec) {
    // A defined name whose formula is a LAMBDA is called like a function.
    if (const DefinedName *d = book.findDefinedName(s.name, at.sheetId)) {
      Value named = definedName(d->name, 1, at);
      if (named.kind() == Value::Kind::Lambda) return invoke(named, args, at);
    }
    // Said, not only shown: a misspelt name would otherwise pass unnoticed.
    if (!calling.empty())
      note(at, "unknown function '" + ToUtf8(slots[size_t(slot)].name) + "' (#NAME?)");
    return Value::error(ErrorCode::Name);
  }
  // Whatever a function throws ends here as a note and #VALUE! in the cell, so one failing
  // function does not stop the calculation of the others.
  try {
    Call call(self, at, rs.arrayContext);
    if (spec) return Dispatch(*spec, call, args);
    // An added function of a name the table evaluates lazily gets values;
    // other calls pass their arguments as they are, with no copy.
    auto lazy = [](const Value &v) { return v.kind() == Value::Kind::Lazy; };
    if (std::none_of(args.begin(), args.end(), lazy)) return (*fn)(self, args);
    std::vector<Value> forced(args.begin(), args.end());
    for (Value &v : forced) v = call.force(v);
    return (*fn)(self, forced);
  } catch (const std::exception &e) {
    std::string name = ToUtf8(slots[size_t(slot)].name);
    if (!calling.empty()) note(at, name + " failed: " + e.what());
  } catch (...) {
    std::string name = ToUtf8(slots[size_t(slot)].name);
    if (!calling.empty()) note(at, name + " failed");
  }
  return Value::error(ErrorCode::Value);
}

// Calls a LAMBDA with `args` (references stay references; missing ones are
// Missing, for ISOMITTED). #VALUE! for a value that is no LAMBDA or too
// many arguments; #NUM! past kMaxLambdaDepth calls inside one another.
Value Evaluator::Impl::invoke(const Value &callee, std::span<const Value> args,
                              const CellAddress &at) {
  if (callee.kind() == Value::Kind::Error) return callee;
  if (callee.kind() != Value::Kind::Lambda) return Value::error(ErrorCode::Value);
  const Closure &c = callee.asLambda();
  // Too many arguments are an error but too few are not: a LAMBDA of x and y called with one value
  // gets y as Missing.
  if (args.size() > size_t(c.code.params)) return Value::error(ErrorCode::Value);
  RunState &rs = runState();
  if (rs.lambdaDepth >= kMaxLambdaDepth) {
    note(at, "LAMBDA calls nested deeper than " + std::to_string(kMaxLambdaDepth) + " (#NUM!)");
    return Value::error(ErrorCode::Num);
  }
  // Each call works on its own copy of the captured values, so a LAMBDA that calls itself does not
  // overwrite the parameters of the outer call. The copy is then brought to the program's full
  // count, as the body addresses its locals by their index in the whole program.
  std::vector<Value> locals = c.locals;
  locals.resize(size_t(c.program->localCount));
  for (int32_t k = 0; k < c.code.params; ++k)
    locals[size_t(c.code.firstParam + k)] =
        size_t(k) < args.size() ? args[size_t(k)] : Value::missing();
  ++rs.lambdaDepth;
  // The body is a stretch of the ops of the program that made the LAMBDA, and the closure's share
  // keeps that program alive here even if the cell it came from has another formula by now.
  Value r = runCode(*c.program, c.begin, c.begin + size_t(c.code.length), at, locals.data());
  --rs.lambdaDepth;
  return r;
}

// An operator's operand: a reference reduced to its one value for the cell
// in a plain formula, to its values in an array formula.
Value Evaluator::Impl::operand(const Value &v, const CellAddress &at) {
  if (v.kind() != Value::Kind::Reference) return v;
  if (!runState().arrayContext) return single(v, at);
  return values(v, at);
}

Value Evaluator::Impl::values(const Value &v, const CellAddress &) { return self.dereference(v); }

Value Evaluator::Impl::run(const Program &p, const CellAddress &at) {
  return runCode(p, 0, p.ops.size(), at);
}

// Applies a binary operator to the top two values of the stack in place.
template <class F>
static void ApplyBinary(std::vector<Value> &stack, F &&f) {
  // The result is made before anything is popped, as the operator gets references into the stack.
  Value r = f(stack[stack.size() - 2], stack.back());
  stack.pop_back();
  stack.back() = std::move(r);
}

Value Evaluator::Impl::runCode(const Program &p, size_t begin, size_t end, const CellAddress &at,
                               Value *locals) {
  // A caller may pass its locals, as invoke does with the parameters set; a whole formula gets new
  // ones. Thunks made below hold the bare pointer, so they can be evaluated only while this call
  // is running.
  std::vector<Value> ownLocals;
  if (!locals && p.localCount > 0) {
    ownLocals.resize(size_t(p.localCount));
    locals = ownLocals.data();
  }
  RunState &rs = runState();
  // Every nested run has a stack of its own. This is needed, not just convenient: functions get
  // their arguments as a view into this stack, and a formula calculated during the call would
  // otherwise clear it under them.
  size_t level = size_t(rs.runDepth++);
  if (rs.scratch.size() <= level) rs.scratch.push_back(std::make_unique<Scratch>());
  std::vector<Value> &stack = rs.scratch[level]->stack;
  stack.clear();
  stack.reserve(size_t(p.maxStack));
  // Gives the level back on an exception too; without it each throwing function would leave the
  // depth one higher.
  struct Leave {
    int &depth;
    ~Leave() { --depth; }
  } leave{rs.runDepth};
  auto operandInPlace = [&](Value &v) {
    if (v.kind() == Value::Kind::Reference) v = operand(v, at);
  };
  bool date1904 = w.date1904;
  for (size_t i = begin; i < end; ++i) {
    const Op &op = p.ops[i];
    switch (op.code) {
      case OpCode::PushConst:
        if (IsRelative(p, size_t(op.arg)))
          stack.push_back(placedConstant(rs, p, size_t(op.arg), at));
        else
          stack.push_back(p.consts[size_t(op.arg)]);
        break;
      case OpCode::PushCell: {
        // A reference whose value is wanted at once is read directly, with no reference value in
        // between. Placed off the sheet, it is #REF!.
        Area a;
        if (!PlaceReference(p, size_t(op.arg), at, a)) {
          stack.push_back(Value::error(ErrorCode::Ref));
          break;
        }
        uint32_t sheetId = p.consts[size_t(op.arg)].asReference().sheetId;
        stack.push_back(cellValue(CellAddress{sheetId, a.firstRow, a.firstColumn}));
        break;
      }
      case OpCode::PushMissing:
        stack.push_back(Value::missing());
        break;
      case OpCode::Negate:
      case OpCode::Identity:
      case OpCode::Percent: {
        operandInPlace(stack.back());
        // The cells are counted before Unary copies the array, so one over the limit gives #NUM!
        // without the allocation.
        if (stack.back().kind() == Value::Kind::Array &&
            !spend(int64_t(stack.back().asArray().cells.size())))
          stack.back() = Value::error(ErrorCode::Num);
        else
          stack.back() = Unary(op.code, stack.back(), date1904);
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
        stack.push_back(
            Value::lazy(LazyCode{&p, uint32_t(i + 1), uint32_t(i + 1 + op.arg), locals}));
        // The argument's code follows the op and is skipped, to be run if the function asks for
        // it. A thunk at 4 with a length of 3 covers ops 5 to 7: i becomes 7 and the loop goes on
        // at 8.
        i += size_t(op.arg);
        break;
      case OpCode::SetLocal:
        locals[op.arg] = std::move(stack.back());
        stack.pop_back();
        break;
      case OpCode::PushLocal:
        stack.push_back(locals[op.arg]);
        break;
      case OpCode::MakeLambda: {
        const LambdaCode &code = p.lambdas[size_t(op.arg)];
        auto closure = std::make_shared<Closure>();
        // Unlike a thunk, a LAMBDA can outlive this run, for instance as the value of a name, so
        // it shares the program and copies the locals as they are now. Later changes to the locals
        // do not reach it.
        closure->program = p.shared_from_this();
        closure->code = code;
        closure->begin = uint32_t(i + 1);
        if (locals) closure->locals.assign(locals, locals + p.localCount);
        stack.push_back(Value::lambda(std::move(closure)));
        i += size_t(code.length);
        break;
      }
      case OpCode::CallValue: {
        // The callee lies just under its arguments: with the callee at 3 and two arguments at 4
        // and 5, base is 4. Cutting to base - 1 removes all three, after the result has been
        // taken, because the arguments are a view into the stack.
        size_t base = stack.size() - op.argc;
        Value r = invoke(stack[base - 1], std::span<const Value>(stack.data() + base, op.argc), at);
        stack.resize(base - 1);
        stack.push_back(std::move(r));
        break;
      }
      case OpCode::Single:
        stack.back() = single(stack.back(), at);
        break;
      case OpCode::Name:
        // A name takes two constants, its text and, right after it, its position in the formula,
        // which serves the note about an unknown name.
        stack.push_back(definedName(p.consts[size_t(op.arg)].asText(),
                                    size_t(p.consts[size_t(op.arg) + 1].asNumber()), at));
        break;
      case OpCode::Call: {
        // A plain call has its function in the op and no callee on the stack, so only the
        // arguments are removed. With none, base is the stack's size and the result is simply
        // added.
        size_t base = stack.size() - op.argc;
        Value r = callFunction(op.arg, std::span<const Value>(stack.data() + base, op.argc));
        stack.resize(base);
        stack.push_back(std::move(r));
        break;
      }
      default: {
        // What is left are the binary operators. References are reduced before `x` and `y` are
        // taken, since reducing one replaces the value in its place. Two scalars spend no budget;
        // an array on either side is charged for the size of the result.
        operandInPlace(stack.back());
        operandInPlace(stack[stack.size() - 2]);
        const Value &x = stack[stack.size() - 2], &y = stack.back();
        bool scalars = x.kind() != Value::Kind::Array && y.kind() != Value::Kind::Array;
        Value r = scalars || spend(BinaryCells(x, y)) ? Binary(op.code, x, y, date1904)
                                                      : Value::error(ErrorCode::Num);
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

// '@': a reference's one value for this cell (implicit intersection), an
// array's first element; other values as they are.
Value Evaluator::Impl::single(const Value &v, const CellAddress &at) {
  if (v.kind() == Value::Kind::Array) {
    // An array without elements has no first one, which gives #VALUE!.
    const Array &a = v.asArray();
    return a.cells.empty() ? Value::error(ErrorCode::Value) : a.cells[0];
  }
  if (v.kind() != Value::Kind::Reference) return v;
  const Reference &r = v.asReference();
  // A sheet that does not exist or a reference with no area is #REF!; several areas have no one
  // value and give #VALUE!. For a formula in C4, the range A1:A10 gives A4, and in row 12, beside
  // no cell of the range, it gives #VALUE!.
  if (!w.sheet(r.sheetId) || r.areas.empty()) return Value::error(ErrorCode::Ref);
  if (r.areas.size() != 1) return Value::error(ErrorCode::Value);
  std::optional<CellAddress> cell = ImplicitIntersection(r.sheetId, r.areas[0], at);
  return cell ? cellValue(*cell) : Value::error(ErrorCode::Value);
}

bool Evaluator::Impl::spend(int64_t cells) {
  RunState &rs = runState();
  // The cells are added even when refused, so once the formula's total is passed its later arrays
  // are refused too, however small. FormulaScope starts the total at 0 for each formula.
  rs.arrayCellsSpent += cells;
  if (cells <= kMaxArrayCells && rs.arrayCellsSpent <= kMaxFormulaArrayCells) return true;
  // One note for each formula run, whichever limit was passed first; the later refusals only
  // return false.
  if (!rs.overBudget && !rs.calling.empty()) {
    rs.overBudget = true;
    note(rs.calling.back(),
         cells > kMaxArrayCells
             ? "an array of more than " + std::to_string(kMaxArrayCells) + " cells (#NUM!)"
             : "arrays of more than " + std::to_string(kMaxFormulaArrayCells) +
                   " cells in all (#NUM!)");
  }
  return false;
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
  int &nameDepth = runState().nameDepth;
  // Counts names inside names, which is how a name that refers to itself is stopped. The count is
  // taken back by hand here because the guard below does not exist yet on this path.
  if (++nameDepth > kMaxNameDepth) {
    --nameDepth;
    note(at, "name '" + ToUtf8(name) + "' refers to itself (#NAME?)");
    return Value::error(ErrorCode::Name);
  }
  struct Leave {
    int &depth;
    ~Leave() { --depth; }
  } leave{nameDepth};
  // The share keeps the program alive while it runs, even if a nested use of the name parses it
  // again and replaces the entry.
  std::shared_ptr<const Program> p = nameProgram(*d, at);
  if (!p) return Value::error(ErrorCode::Name);
  // Run in the formula's own context: an array formula reads the name's
  // ranges element by element, a plain one intersects them.
  return runCode(*p, 0, p->ops.size(), at);
}

std::shared_ptr<const Program> Evaluator::Impl::nameProgram(const DefinedName &d,
                                                            const CellAddress &at) {
  // The key holds the sheet and the formula's text, so a name that is redefined gets a new entry,
  // and the same text on another sheet is parsed apart.
  std::u16string key = FromUtf8(std::to_string(at.sheetId)) + u'!' + d.formula;
  auto it = namePrograms.find(key);
  // An entry made with another number of sheets is parsed again, as its references to sheets may
  // resolve differently now.
  if (it != namePrograms.end() && it->second->sheetCount == w.sheets.size()) return it->second;
  ParseResult r =
      ParseFormula(d.formula, at, book, [this](std::u16string_view n) { return resolve(n); });
  // A failure is not kept: each use parses the text again and adds a note for the cell that uses
  // it.
  if (!r.program) {
    note(at, "name '" + ToUtf8(d.name) + "': " + r.error + " (#NAME?)");
    return nullptr;
  }
  r.program->owner = serial;
  r.program->sheetCount = w.sheets.size();
  namePrograms[key] = r.program;
  return r.program;
}

// ---- Evaluator -------------------------------------------------------------

Evaluator::Evaluator(Workbook &book) : impl_(std::make_unique<Impl>(*this, book)) {}
// Defined in this file, where Impl is a complete type, since deleting it through the unique_ptr
// needs that.
Evaluator::~Evaluator() = default;

void Evaluator::define(std::u16string name, WorksheetFunction fn, bool threadSafe) {
  int32_t slot = impl_->resolve(name);
  Impl::Slot &s = impl_->slots[size_t(slot)];
  // The function is held through a shared pointer, so a call under way keeps the one it started
  // with when the name is defined again. An empty `fn` takes the added function away.
  s.fn = fn ? std::make_shared<const WorksheetFunction>(std::move(fn)) : nullptr;
  s.threadSafe = threadSafe;
  ++impl_->definitions;
}

void Evaluator::setThreads(unsigned n) {
  assert(n >= 1);
  // Zero counts as one thread. With one, recalculate() does all the work on the calling thread and
  // starts no concurrent pass.
  impl_->threads = std::max(1u, n);
}

bool Evaluator::isDefined(std::u16string_view name) const {
  // Looks the name up without adding a slot, unlike resolve(). A slot alone proves nothing: a
  // formula that merely mentions an unknown function makes one.
  auto it = impl_->slotByName.find(FoldText(name));
  if (it == impl_->slotByName.end()) return false;
  const Impl::Slot &slot = impl_->slots[size_t(it->second)];
  return slot.fn != nullptr || slot.spec != nullptr;
}

Value Evaluator::cellValue(const CellAddress &at) { return impl_->cellValue(at); }

Value Evaluator::dereference(const Value &v) {
  if (v.kind() != Value::Kind::Reference) return v;
  const Reference &r = v.asReference();
  if (!impl_->w.sheet(r.sheetId) || r.areas.empty()) return Value::error(ErrorCode::Ref);
  if (r.areas.size() > 1) return Value::error(ErrorCode::Value);
  return dereference(r.sheetId, r.areas[0]);
}

Value Evaluator::singleValue(const Value &v, const CellAddress &at) { return impl_->single(v, at); }

Value Evaluator::dereference(uint32_t sheetId, const Area &a) {
  if (!impl_->w.sheet(sheetId)) return Value::error(ErrorCode::Ref);
  // One cell gives its plain value, not a 1 x 1 array, and costs no array budget.
  if (a.rows() == 1 && a.columns() == 1)
    return impl_->cellValue(CellAddress{sheetId, a.firstRow, a.firstColumn});
  if (!impl_->spend(a.rows() * a.columns())) return Value::error(ErrorCode::Num);
  Array out;
  out.rows = int32_t(a.rows());
  out.columns = int32_t(a.columns());
  // Every element starts as an empty value and only the stored cells are visited, so a sparse
  // range costs little time. In B2:D4, three columns wide, D3 lands at 1 * 3 + 2 = 5.
  out.cells.resize(size_t(a.rows() * a.columns()));
  impl_->forEachStored(sheetId, a, [&](int32_t row, int32_t column, const Cell &c) {
    out.cells[size_t(row - a.firstRow) * size_t(out.columns) + size_t(column - a.firstColumn)] =
        impl_->valueOf(c);
    return true;
  });
  return Value::array(std::move(out));
}

Value Evaluator::arrayResult(const CellAddress &at) {
  // The cell is read first so that its formula has been calculated when the kept array is looked
  // up. An array of an earlier generation is ignored, and the cell's single value is returned in
  // its place.
  Value v = impl_->cellValue(at);
  const Cell *c = impl_->w.find(at);
  if (!c || c->kind != CellKind::Formula) return v;
  auto it = impl_->arrayResults.find(c->index);
  if (it == impl_->arrayResults.end() || it->second.generation != impl_->w.generation) return v;
  return it->second.value;
}

std::optional<Area> Evaluator::arrayRange(const CellAddress &at) {
  const Impl::ArrayBlock *b = impl_->anchoredBlock(at);
  return b ? std::optional<Area>(b->range) : std::nullopt;
}

std::vector<Diagnostic> Evaluator::recalculate() {
  Impl &im = *impl_;
  assert(!im.runState().pooled);
  im.mainRun.diagnostics.clear();
  im.parked.clear();
  ++im.recalculations;
  // Must come before any formula is looked at: from here on, formula() sees each one as stale on
  // its first use.
  ++im.w.generation;  // every formula calculates again, volatile or not
  // Turns the ordering off again however the function ends. The assignment in the initializer
  // yields the flag itself, so the member refers to im.orderedNotes and not to a copy.
  struct Ordered {
    bool &on;
    ~Ordered() { on = false; }
  } ordered{im.orderedNotes = true};
  if (im.threads > 1) im.recalculateConcurrently(im.calculationOrder());
  // By position: a calculation that stores formulas (an XLL's command)
  // remakes the kept order, and the rest of it is calculated then. After
  // the pool, what is left: cells on or behind a circular reference.
  const std::vector<uint32_t> &order = im.calculationOrder();
  for (size_t k = 0; k < order.size(); ++k)  // most are done already, by calculateDown or the pool
    if (im.w.formulas[order[k]].live && im.formula(order[k]).state == FormulaState::Stale)
      im.calculate(order[k]);
  // Notes arise in the order of calculation, which depends on the references and the pool; they
  // are sorted at the end so that the list follows the cells.
  std::vector<Diagnostic> out = takeDiagnostics();
  im.orderDiagnostics(out);
  return out;
}

void Evaluator::park(const CellAddress &at) {
  Impl::RunState &rs = impl_->runState();
  if (rs.pooled) {  // the formulas that read it are the recalculating thread's to hold back
    Impl::giveUp(rs);
    return;
  }
  // A parked formula makes finish() give its readers the parked error. The mark lasts until the
  // next recalculate() or recalculateDependents() clears the set. A cell that no formula fills is
  // ignored.
  if (std::optional<uint32_t> i = impl_->formulaOf(at)) impl_->parked.insert(*i);
}

std::vector<Diagnostic> Evaluator::recalculateDependents(std::span<const CellAddress> changed) {
  // Calculates the changed formulas and everything that reads them, directly or through others.
  // The generation is not raised, so all the rest stays Done and keeps its values.
  Impl &im = *impl_;
  const std::vector<uint32_t> &order = im.calculationOrder();
  // Who reads whom, once: the formulas that read each formula. Those that
  // read cells their references do not show (through a defined name,
  // INDIRECT, OFFSET) calculate again whatever changed.
  std::unordered_map<uint32_t, std::vector<uint32_t>> readers;
  std::vector<uint32_t> read, todo;
  for (uint32_t i : order) {
    read.clear();
    im.formulasRead(i, read);
    for (uint32_t j : read) readers[j].push_back(i);
    bool hidden = im.callsVolatile(i);
    if (!hidden) {
      std::shared_ptr<const Program> held = im.heldProgram(i);
      hidden = std::any_of(held->ops.begin(), held->ops.end(),
                           [](const Op &op) { return op.code == OpCode::Name; });
    }
    if (hidden) todo.push_back(i);
  }
  // Without a changed cell there is nothing to do, not even for the formulas with hidden reads.
  if (changed.empty()) todo.clear();
  im.parked.clear();  // the values came: every parked formula is among those read below
  std::unordered_set<uint32_t> again(todo.begin(), todo.end());
  for (const CellAddress &at : changed)
    if (std::optional<uint32_t> i = im.formulaOf(at); i && again.insert(*i).second)
      todo.push_back(*i);
  while (!todo.empty()) {
    uint32_t i = todo.back();
    todo.pop_back();
    if (auto it = readers.find(i); it != readers.end())
      for (uint32_t r : it->second)
        if (again.insert(r).second) todo.push_back(r);
  }
  ++im.cachesDropped;
  // All of them are made stale before the first one is calculated; done one at a time, an early
  // formula could read the old value of one still waiting its turn.
  for (uint32_t i : again) {
    FormulaCell &f = im.formula(i);
    if (f.state == FormulaState::Done) im.unfinish(f);
  }
  for (uint32_t i : order)
    if (again.count(i) != 0 && im.w.formulas[i].live) im.calculate(i);
  return takeDiagnostics();
}

// Runs a formula parsed for evaluate() or evaluateText() as if in `at`.
static Value RunStandalone(Evaluator::Impl &im, Program &p, const CellAddress &at) {
  // The slot numbers in the program are this evaluator's, as the parse resolved its names here.
  p.owner = im.serial;
  // The formula's references are calculated first, as for a cell, unless
  // the reader must not have cells calculated.
  for (const Value &c : p.consts) {
    if (c.kind() != Value::Kind::Reference ||
        im.runState().pendingRead != Evaluator::PendingRead::kCalculate)
      continue;
    const Reference &ref = c.asReference();
    for (const Area &a : ref.areas)
      im.forEachStored(ref.sheetId, a, [&](int32_t, int32_t, const Cell &c) {
        if (c.kind == CellKind::Formula) im.calculate(c.index);
        return true;
      });
  }
  Evaluator::Impl::RunState &rs = im.runState();
  // Runs as a plain formula, not an array one, and keeps the read rule in force, so a caller that
  // must not cause calculations is still obeyed. The result is returned as it comes and can be a
  // reference or an array.
  Evaluator::Impl::FormulaScope scope(rs, at, false, rs.pendingRead);
  return im.run(p, at);
}

Value Evaluator::evaluate(std::u16string_view formulaText, const CellAddress &at) {
  // Parsing may add function slots: not on a pool thread.
  if (Impl::RunState &rs = impl_->runState(); rs.pooled) return Impl::giveUp(rs);
  ParseResult r = ParseFormula(formulaText, at, impl_->book,
                               [this](std::u16string_view n) { return impl_->resolve(n); });
  for (const std::string &n : r.notes) impl_->note(at, n);
  // A text that does not parse gives a note and #NAME?, as it would in a cell.
  if (!r.program) {
    impl_->note(at, r.error);
    return Value::error(ErrorCode::Name);
  }
  return RunStandalone(*impl_, *r.program, at);
}

std::optional<Value> Evaluator::evaluateText(std::u16string_view formulaText,
                                             const CellAddress &at) {
  if (Impl::RunState &rs = impl_->runState(); rs.pooled) return Impl::giveUp(rs);
  ParseResult r = ParseFormula(formulaText, at, impl_->book,
                               [this](std::u16string_view n) { return impl_->resolve(n); });
  // Unlike evaluate(), a text that does not parse adds no note and gives nullopt, so the caller
  // can tell it from a formula whose value is an error.
  if (!r.program) return std::nullopt;
  return RunStandalone(*impl_, *r.program, at);
}

std::vector<Diagnostic> Evaluator::takeDiagnostics() {
  std::vector<Diagnostic> &kept = impl_->runState().diagnostics;
  std::vector<Diagnostic> out = std::move(kept);
  // A vector that has been moved from is in an unspecified state, so it is cleared to be certainly
  // empty. The notes are those of the calling thread's run state.
  kept.clear();
  return out;
}

std::optional<CellAddress> Evaluator::callingCell() const {
  const std::vector<CellAddress> &calling = impl_->runState().calling;
  if (calling.empty()) return std::nullopt;
  return calling.back();
}

bool Evaluator::attemptAbandoned() const { return impl_->runState().gaveUp; }

Evaluator::PendingRead Evaluator::setPendingRead(PendingRead rule) {
  // Returns the rule that was in force, so the caller can put it back afterwards.
  return std::exchange(impl_->runState().pendingRead, rule);
}

size_t Evaluator::refusedCount() const { return impl_->runState().refused.size(); }

Evaluator::ReadState Evaluator::readState() {
  Impl::RunState &run = impl_->runState();
  // These are pointers into the calling thread's run state, not copies, so later changes to the
  // rule and the list show through them.
  return ReadState{&run.pendingRead, &run.refused};
}

namespace {

// `read()` under `rule` on the thread's run state: the rule before and the
// refused cells before come back however the read ends; `metPending` tells
// whether it refused a cell.
template <class Run, class Read>
Value ReadUnder(Run &run, Evaluator::PendingRead rule, bool &metPending, const Read &read) {
  struct Restore {
    Run &run;
    Evaluator::PendingRead outer;
    size_t first;
    ~Restore() {
      // Cells refused during the read are dropped again, which leaves the outer reader's list as
      // it was.
      if (run.refused.size() != first) run.refused.resize(first);
      run.pendingRead = outer;
    }
  } restore{run, std::exchange(run.pendingRead, rule), run.refused.size()};
  Value v = read();
  // Has to be read before `restore` goes out of scope, since its destructor cuts the list back to
  // the old size.
  metPending = run.refused.size() != restore.first;
  return v;
}

}  // namespace

Value Evaluator::cellValueUnder(const CellAddress &at, PendingRead rule, bool &metPending) {
  // Most cells a walk over a range reads hold nothing. With the array
  // blocks current and none of them, no spill reaches such a cell: it is
  // empty under any rule. (A pooled thread reads the blocks its own way.)
  Impl &im = *impl_;
  if (!im.runState().pooled && im.blocksGeneration == im.w.generation && im.blocks.empty() &&
      im.w.find(at) == nullptr) {
    metPending = false;
    return Value();
  }
  return ReadUnder(im.runState(), rule, metPending, [&] { return cellValue(at); });
}

Value Evaluator::dereferenceUnder(uint32_t sheetId, const Area &area, PendingRead rule,
                                  bool &metPending) {
  return ReadUnder(impl_->runState(), rule, metPending, [&] { return dereference(sheetId, area); });
}

std::vector<CellAddress> Evaluator::takeRefusedCells(size_t first) {
  std::vector<CellAddress> &all = impl_->runState().refused;
  // A start past the end gives an empty result. With five refused cells and `first` 3, the last
  // two are returned and three stay, so a caller that noted refusedCount() beforehand takes just
  // its own.
  first = std::min(first, all.size());
  std::vector<CellAddress> out(all.begin() + std::ptrdiff_t(first), all.end());
  all.resize(first);
  return out;
}

std::vector<CellAddress> Evaluator::formulaCells() const {
  std::vector<CellAddress> out;
  for (uint32_t i : impl_->calculationOrder()) out.push_back(impl_->w.formulas[i].at);
  return out;
}

const std::vector<uint32_t> &Evaluator::Impl::calculationOrder() const {
  // The order is kept until the layout of the formulas changes: sheets as the workbook orders
  // them, then rows from the top, then columns from the left. A caller that holds the reference
  // sees the list change when it is rebuilt.
  if (calcOrderLayout == w.formulaLayout) return calcOrder;
  size_t total = 0;
  for (const Sheet &s : w.sheets)
    for (const Column &col : s.columns) total += col.formulaRows.size();
  calcOrder.clear();
  calcOrder.reserve(total);
  // Each column's formula rows are ascending: counted by row, then placed a
  // column at a time from the first column, a sheet is ordered in O(n + rows).
  std::vector<uint32_t> rowStart;
  for (uint32_t id : w.order) {
    const Sheet *s = w.sheet(id);
    int32_t firstRow = kMaxRows, lastRow = -1;
    for (const Column &col : s->columns)
      if (!col.formulaRows.empty()) {
        firstRow = std::min(firstRow, col.formulaRows.front());
        lastRow = std::max(lastRow, col.formulaRows.back());
      }
    if (lastRow < 0) continue;
    // Counts go one place up so that the running sums give each row's start. With formulas in rows
    // 3 and 5 of column A and row 3 of column B, the counts 0 2 0 1 become 0 2 2 3, and the last
    // sum is the sheet's total.
    rowStart.assign(size_t(lastRow - firstRow) + 2, 0);
    for (const Column &col : s->columns)
      for (int32_t row : col.formulaRows) ++rowStart[size_t(row - firstRow) + 1];
    size_t base = calcOrder.size();
    for (size_t r = 1; r < rowStart.size(); ++r) rowStart[r] += rowStart[r - 1];
    calcOrder.resize(base + rowStart.back());
    for (const Column &col : s->columns) {
      size_t k = 0;  // the column's cells are walked once, beside its formula rows
      for (int32_t row : col.formulaRows) {
        while (col.rows[k] < row) ++k;
        assert(col.rows[k] == row && col.cells[k].kind == CellKind::Formula);
        // The row's start moves on with each cell placed, and columns come from left to right, so
        // a row's cells end up in column order: in that example A3 goes to 0, B3 to 1 and A5 to 2.
        calcOrder[base + rowStart[size_t(row - firstRow)]++] = col.cells[k].index;
      }
    }
  }
  calcOrderLayout = w.formulaLayout;
  return calcOrder;
}

std::u16string Evaluator::formulaText(const CellAddress &at) const {
  const Cell *c = impl_->w.find(at);
  if (!c || c->kind != CellKind::Formula) return std::u16string();
  // The text of a shared-formula member may be built in `made`, so the view is copied into a
  // string before that local goes away.
  std::u16string made;
  return std::u16string(impl_->w.formulaText(c->index, made));
}

Workbook &Evaluator::workbook() { return impl_->book; }

void Evaluator::pinClock(double serial) { impl_->pinnedClock = serial; }

void Evaluator::seedRandom(uint64_t seed) {
  impl_->randomSeed = seed;
  // A flag apart from the seed, so that 0 is a seed like any other number.
  impl_->seeded = true;
}

bool Evaluator::dependsOnVolatile(const CellAddress &at) {
  Impl &im = *impl_;
  std::optional<uint32_t> root = im.formulaOf(at);
  if (!root) return false;
  // Answers are kept for one generation. Within it, a search that meets a formula with a known
  // answer uses that and does not go beyond it.
  if (im.volatileGeneration != im.w.generation) {
    im.volatileKnown.clear();
    im.volatileGeneration = im.w.generation;
  }
  if (auto it = im.volatileKnown.find(*root); it != im.volatileKnown.end()) return it->second;
  // Everything reachable from a formula is reachable from whatever reads
  // it: when none of it is volatile, none of it depends on a volatile one.
  std::vector<uint32_t> todo{*root}, seen;
  std::unordered_set<uint32_t> visited{*root};
  bool found = false;
  while (!todo.empty() && !found) {
    uint32_t i = todo.back();
    todo.pop_back();
    seen.push_back(i);
    auto known = im.volatileKnown.find(i);
    if (known != im.volatileKnown.end()) {
      found = known->second;
      continue;
    }
    if (im.callsVolatile(i)) {
      found = true;
      break;
    }
    std::vector<uint32_t> next;
    im.formulasRead(i, next);
    for (uint32_t j : next)
      if (visited.insert(j).second) todo.push_back(j);
  }
  // A positive answer is recorded for the root alone: the other formulas seen on the way need not
  // lead to the volatile one.
  if (found)
    im.volatileKnown[*root] = true;
  else
    for (uint32_t i : seen) im.volatileKnown[i] = false;
  return found;
}

void Evaluator::markVolatile(const CellAddress &at, bool isVolatile) {
  Impl &im = *impl_;
  std::optional<uint32_t> i = im.formulaOf(at);
  if (!i) return;
  std::unique_lock<std::mutex> guard = im.guardCaches();
  // Insert and erase tell whether the mark really changed. If it did, all known answers go, since
  // the answer of any formula that reads this one may be different now.
  bool changed =
      isVolatile ? im.markedVolatile.insert(*i).second : im.markedVolatile.erase(*i) != 0;
  if (changed) im.volatileKnown.clear();
}

std::vector<std::u16string> Evaluator::functionsUsed(const CellAddress &at) {
  Impl &im = *impl_;
  std::optional<uint32_t> root = im.formulaOf(at);
  if (!root) return {};
  std::vector<uint32_t> todo{*root}, next;
  std::unordered_set<uint32_t> visited{*root};
  // The set merges repeated names and returns them sorted, in their folded spelling. The walk
  // takes in everything the cell reads, directly or not, but calls made inside a defined name's
  // formula are not listed.
  std::set<std::u16string> names;
  while (!todo.empty()) {
    uint32_t i = todo.back();
    todo.pop_back();
    std::shared_ptr<const Program> held = im.heldProgram(i);
    for (const Op &op : held->ops)
      if (op.code == OpCode::Call) names.insert(FoldText(im.slots[size_t(op.arg)].name));
    next.clear();
    im.formulasRead(i, next);
    for (uint32_t j : next)
      if (visited.insert(j).second) todo.push_back(j);
  }
  return std::vector<std::u16string>(names.begin(), names.end());
}

}  // namespace xllhost
