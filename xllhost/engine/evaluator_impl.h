// The state behind Evaluator: function slots, the calculation of formula
// cells in dependency order on an explicit work stack, and sparse access to
// the cells of a range for the built-in functions. Internal to the engine.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/formula.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/workbook_impl.h"

namespace xllhost {

// The error value of the cells on a circular reference.
constexpr ErrorCode kCycleError = ErrorCode::Value;
// The value of a formula that waits for a parked one (Evaluator::park).
constexpr ErrorCode kParkedError = ErrorCode::GettingData;
// Most calculations started from within a calculation (references built at
// run time, outside the formula's own references).
constexpr int kMaxNestedCalculations = 256;
// Most LAMBDA calls inside one another (a name that calls itself): each
// costs native stack, and Windows gives the main thread 1 MiB by default.
constexpr int kMaxLambdaDepth = 128;
// Most defined names evaluated inside one another (a name defined by itself).
constexpr int kMaxNameDepth = 64;
// Most diagnostics kept between two takeDiagnostics().
constexpr size_t kMaxDiagnostics = 10000;
// Diagnostics a thread gathers in a recalculation before it orders them and
// drops those past kMaxDiagnostics.
constexpr size_t kNotesBeforeOrdering = 4 * kMaxDiagnostics;
// Most reference blocks a thread keeps for reuse (placedConstant).
constexpr size_t kKeptReferenceBlocks = 16;
// Most characters in a text value, as in Excel's cells.
constexpr size_t kMaxTextLength = 32767;

// Columns whose kept caches a thread remembers it found built.
constexpr size_t kCachesSeen = 4;

// The caches of one kind (by PackCell(sheet, 0, column)) a thread found
// built: a column's stay as they are until the workbook changes or
// recalculates (its generation) or a spill probe drops some (the
// evaluator's drops), so the thread reads them again without the lock it
// found them under.
template <class T>
class SeenCaches {
 public:
  // What keep() noted for `key` at (`generation`, `drops`); null when nothing.
  const T *find(uint64_t generation, uint64_t drops, uint64_t key) const {
    for (const Entry &e : entries_)
      if (e.key == key && e.generation == generation && e.drops == drops) return e.found;
    return nullptr;
  }
  // Notes `found` (not null), in place of the note kept longest.
  void keep(uint64_t generation, uint64_t drops, uint64_t key, const T *found) {
    entries_[next_] = Entry{generation, drops, key, found};
    next_ = (next_ + 1) % kCachesSeen;
  }

 private:
  struct Entry {
    uint64_t generation = 0, drops = 0, key = UINT64_MAX;
    const T *found = nullptr;
  };
  std::array<Entry, kCachesSeen> entries_;
  size_t next_ = 0;
};

// A formula's state as any thread may read it while pool threads settle
// formulas (the value is complete once Done shows).
inline FormulaState LoadState(const FormulaCell &f) {
  return std::atomic_ref<FormulaState>(const_cast<FormulaState &>(f.state))
      .load(std::memory_order_acquire);
}

struct Evaluator::Impl {
  Impl(Evaluator &self, Workbook &book);

  Evaluator &self;
  Workbook &book;
  uint64_t serial;  // tells this evaluator's parsed programs from another's
  Workbook::Impl &w;

  struct Slot {
    std::u16string name;
    std::shared_ptr<const WorksheetFunction> fn;  // shared: a call outlives a redefinition
    const FunctionSpec *spec = nullptr;           // a row of the table, when fn is null
    bool threadSafe = false;                      // fn may run on any thread (define)
  };
  std::vector<Slot> slots;
  std::unordered_map<std::u16string, int32_t> slotByName;  // folded names

  // Scratch reused by nested runs, one per nesting level.
  struct Frame {
    uint32_t formula;
    size_t depsBegin, depsEnd, next;
  };
  struct Scratch {
    std::vector<Value> stack;
    std::vector<Frame> frames;
    std::vector<uint32_t> deps;
  };
  // A column's text cells that read as numbers (numericTexts).
  using NumericTexts = std::vector<std::pair<double, int32_t>>;
  // What a thread changes while formulas run on it: the recalculating
  // thread has one (mainRun), each thread of the pool its own.
  struct RunState {
    std::vector<Diagnostic> diagnostics;
    std::vector<CellAddress> calling;  // the cells whose formulas are running
    PendingRead pendingRead = PendingRead::kCalculate;
    std::vector<CellAddress> refused;  // met under PendingRead::kRefuse
    bool arrayContext = false;         // the running formula is an array formula
    std::vector<std::unique_ptr<Scratch>> scratch;
    int runDepth = 0;
    int calcDepth = 0;
    uint32_t draws = 0;           // random numbers drawn by the running formula
    int64_t arrayCellsSpent = 0;  // by the running formula
    bool overBudget = false;      // said for the running formula
    int lambdaDepth = 0;
    int nameDepth = 0;
    // Set on a thread running cells of the pool (parallel_recalc.cpp): it
    // reads calculated formula cells only; meeting any other, or a
    // function that is not thread-safe, it gives up its cell (`gaveUp`),
    // which the recalculating thread calculates afterwards.
    bool pooled = false;
    bool gaveUp = false;
    uint32_t pooledCell = 0;  // the formula the pooled thread runs
    // Blocks of the relative references the thread's formulas pass
    // (placedConstant), each reused once no value holds it.
    std::vector<std::shared_ptr<Reference>> referenceBlocks;
    // The lookup indexes and numeric texts the thread found built.
    SeenCaches<LookupIndex> indexesSeen;
    SeenCaches<NumericTexts> numericTextsSeen;
  };
  RunState mainRun;
  // The calling thread's run state: a pool thread's own, else mainRun.
  RunState &runState() { return boundRun.owner == this ? *boundRun.state : mainRun; }
  const RunState &runState() const { return boundRun.owner == this ? *boundRun.state : mainRun; }
  struct BoundRun {
    const Impl *owner = nullptr;
    RunState *state = nullptr;
  };
  // The run state a pool thread uses for the evaluator `owner`.
  static thread_local BoundRun boundRun;
  std::optional<double> pinnedClock;  // serial date-time NOW reads, when pinned
  uint64_t randomSeed = 0;
  bool seeded = false;
  uint64_t recalculations = 0;  // recalculate() calls so far
  unsigned threads = 1;         // recalculate()'s threads (setThreads)

  // The slot of a function name, made when the name is new. Parsers on
  // several threads may call it at once (prepared programs).
  int32_t resolve(std::u16string_view name);
  std::mutex slotsMutex;  // held while resolve() looks up or adds a slot
  // Makes the row callable under its name.
  void bind(const FunctionSpec &spec);

  // Formula state for the current generation.
  FormulaCell &formula(uint32_t i);
  int64_t &pending(Column &col);
  // Makes the finished formula f uncalculated again within the generation:
  // its column counts it pending again and drops what was kept from the
  // column's values (the lookup index, the numeric texts), which its next
  // value may no longer match. The caller bumps cachesDropped once, so that
  // no thread goes on reading a cache it found before.
  void unfinish(FormulaCell &f);
  // Formula i's program: the one its shared-formula group or its shape
  // shares, parsed on first use.
  const Program &program(uint32_t i);
  // Whether formula i holds a program of this evaluator that still serves.
  bool programCurrent(uint32_t i) const;
  // Gives formula i the program in `slot` (its old one released).
  const Program &adoptProgram(uint32_t i, uint32_t slot);
  // Gives the formulas of `order` that have no program theirs, parsing on
  // up to `threads` threads at once: the texts of many formula cells (those
  // not made by a shared group) would parse one after another otherwise.
  // The programs are those program() would give them.
  void prepareProgramsConcurrently(const std::vector<uint32_t> &order);
  // Formula i's text parsed with references relative to its cell.
  std::shared_ptr<Program> parse(uint32_t i);
  // Formula i's program, held by the caller while it reads it (a
  // calculation meanwhile may give the cell another).
  std::shared_ptr<const Program> heldProgram(uint32_t i);
  // The slot of formula i's shared-formula group's program, when it serves
  // the cell; kNoProgram otherwise.
  uint32_t groupProgram(uint32_t i);
  // The slot of the program that formula cells of the shape of `parsed`
  // (formula i's) share: `parsed` itself when it is the first of its shape
  // or serves its own cell only.
  uint32_t sharedProgram(uint32_t i, std::shared_ptr<Program> parsed);
  // Whether cells other than the one it was parsed for may run `p`.
  static bool Shareable(const Program &p);
  struct ProgramShape {
    size_t operator()(const std::shared_ptr<const Program> &p) const { return ProgramHash(*p); }
    bool operator()(const std::shared_ptr<const Program> &a,
                    const std::shared_ptr<const Program> &b) const {
      return SameProgram(*a, *b);
    }
  };
  // The slot of this evaluator's program of each shape (formulas the same
  // in R1C1 form), and of each shared-formula group by SharedGroupKey().
  std::unordered_map<std::shared_ptr<const Program>, uint32_t, ProgramShape, ProgramShape> shapes;
  std::unordered_map<uint64_t, uint32_t> groupPrograms;

  // Every formula cell, in sheet order then row then column; kept until
  // the cells that hold formulas change.
  const std::vector<uint32_t> &calculationOrder() const;
  mutable std::vector<uint32_t> calcOrder;
  mutable uint64_t calcOrderLayout = UINT64_MAX;  // the Workbook::Impl::formulaLayout it holds
  // Calculates formula cell i and every formula cell it needs first.
  void calculate(uint32_t i);
  // The value of formula i, calculated if needed; a cycle's error while it
  // is still being calculated. Under another PendingRead rule than
  // kCalculate, a cell not calculated yet gives previousValue(i).
  const Value &formulaValue(uint32_t i);
  // What formula i showed before this generation: its last value, else
  // its saved one (kept in its value until it calculates), else empty.
  const Value &previousValue(uint32_t i);
  Value cellValue(const CellAddress &at);

  Value run(const Program &p, const CellAddress &at);
  // ConstantAt() of relative reference k of `p` for a formula in `at`, in a
  // block of rs.referenceBlocks that no value holds any more when there is
  // one. Throws std::bad_alloc.
  static Value placedConstant(RunState &rs, const Program &p, size_t k, const CellAddress &at);
  // Runs ops [begin, end) of `p` on a stack of their own (a lazy argument's
  // code, or the whole program); returns the value they leave.
  // `locals` holds the values of the program's LET names (null: a fresh set).
  Value runCode(const Program &p, size_t begin, size_t end, const CellAddress &at,
                Value *locals = nullptr);
  // The value a formula in `at` leaves in its cell (array formulas: the
  // anchor's, their whole result kept for the range).
  Value runFormula(uint32_t i, const Program &p, const CellAddress &at);
  // The state of the formula running in `at`, set for its run and the
  // outer formula's restored after it (a formula may calculate another).
  // `rule`: how the formula's reads treat cells not calculated yet.
  struct FormulaScope {
    FormulaScope(RunState &rs, const CellAddress &at, bool array, PendingRead rule);
    ~FormulaScope();
    RunState &rs;
    PendingRead pendingRead;
    bool arrayContext;
    uint32_t draws;
    int64_t spent;
    bool overBudget;
  };
  // A reference's one value for a formula in `at`: implicit intersection
  // (#VALUE! where there is none, #REF! for an unknown sheet); an array's
  // first element; other values unchanged.
  Value single(const Value &v, const CellAddress &at);
  Value invoke(const Value &callee, std::span<const Value> args, const CellAddress &at);
  // An operator's operand as the running formula reads it.
  Value operand(const Value &v, const CellAddress &at);
  // A reference's values at once (an Array), #NUM! with a note past the budget.
  Value values(const Value &v, const CellAddress &at);
  // Counts `cells` of an array the running formula builds against its
  // budgets; false (and a note for the calling cell) past one of them.
  bool spend(int64_t cells);
  // `position` is where the name stands in the formula, for the diagnostic.
  Value definedName(const std::u16string &name, size_t position, const CellAddress &at);
  // A defined name's formula parsed for the sheet it is used on (kept by
  // sheet and formula text; parsed again when sheets were added).
  std::shared_ptr<const Program> nameProgram(const DefinedName &d, const CellAddress &at);
  std::unordered_map<std::u16string, std::shared_ptr<const Program>> namePrograms;
  Value finalValue(Value v, const CellAddress &at);
  // A value as a cell shows it: empty as 0, non-finite numbers #NUM!, texts
  // past the length a cell holds #VALUE!.
  static Value shown(Value v);

  // ---- array formulas and spills (spill.cpp) ----
  // How an array formula's range is found: the range it was saved over; its
  // result's size (a CSV sheet's {=...}: cells in the way give #VALUE! and a
  // note); or its result's size as a dynamic-array formula spills (cells in
  // the way, or the sheet's edge, give #SPILL! in the anchor, as in Excel).
  enum class Sizing : uint8_t { Saved, Result, Spill };
  struct ArrayBlock {
    uint32_t sheetId;
    Area range;  // sized ones: the anchor alone until the result is known, or when blocked
    uint32_t formula;
    Sizing sizing;
    bool blocked = false;  // sized by its result and the cells it needs are taken
  };
  // The blocks of the generation, built from the forms of the book; their
  // ranges change in place as sized ones are fitted.
  std::vector<ArrayBlock> blocks;
  uint64_t blocksGeneration = 0;
  std::unordered_map<uint32_t, size_t> blockOf;  // formula -> its block
  std::vector<size_t> spread;                    // blocks whose range holds more than the anchor
  // Per sheet, the sized blocks whose formula may not be calculated yet,
  // ordered by anchor row then column (settleSpills drops calculated ones).
  std::unordered_map<uint32_t, std::vector<size_t>> unsettled;
  struct ArrayResult {
    uint64_t generation;
    Value value;  // the formula's whole result (an Array, or a scalar)
  };
  std::unordered_map<uint32_t, ArrayResult> arrayResults;  // by formula
  const std::vector<ArrayBlock> &arrayBlocks();
  // The block whose range holds `at` (not its anchor), calculating first the
  // anchors sized by their result that could reach `at`; null when there is none.
  const ArrayBlock *blockAt(const CellAddress &at);
  // The block of the array formula anchored at `at`, calculated; null when
  // the cell holds no array formula.
  const ArrayBlock *anchoredBlock(const CellAddress &at);
  // Calculates the formulas of the sized blocks not calculated yet whose
  // result could reach into `a` of the sheet (anchored above and left of its
  // last cell), so that the cells of `a` show their spills. Nothing is
  // calculated while reads must not calculate (PendingRead: kRefuse notes the
  // first such anchor as refused, kPrevious reads the cells as they are).
  void settleSpills(uint32_t sheetId, const Area &a);
  // Calculates formula i for settleSpills. A formula being calculated that
  // the calculation reads (the reader that asked: its spill would feed
  // itself, or a circular reference) undoes every formula it finished, which
  // then stays uncalculated (`deferred`) until the outermost calculation
  // ends; the reader sees no spill from it.
  void probeSpill(uint32_t i);
  void rollBack(size_t from);
  int probeDepth = 0;
  bool probeConflict = false;
  std::vector<uint32_t> probeLog;         // formulas finished while probing
  std::unordered_set<uint32_t> deferred;  // probes undone in this calculation
  // Fits block k, sized by its result, to `result` (an Array, or a scalar):
  // its range, or blocked with the anchor's error in `result`.
  void fitBlock(size_t k, Value &result, const CellAddress &at);
  // Whether a stored cell other than `anchor`, or another block's range,
  // lies in `want`.
  bool cellsTaken(uint32_t sheetId, const Area &want, const CellAddress &anchor, size_t k);
  // The element (row, column) of the result of array formula i as its
  // range shows it: repeated along a side of one row or column, #N/A past
  // the result.
  Value memberValue(uint32_t i, int32_t row, int32_t column);
  // Keeps an array formula's result and fits a range sized by its result
  // to it; returns the anchor's value.
  Value keepArrayResult(uint32_t i, Value result, const CellAddress &at);
  // The formula cells not calculated yet that formula i's references read,
  // appended to `deps`. Where the part of a column that a reference covers
  // holds more than `most` formula cells, `wide` (when given) is called with
  // the sheet and column instead.
  using WideRead = std::function<void(uint32_t sheetId, int32_t column)>;
  void collectDependencies(uint32_t i, std::vector<uint32_t> &deps, size_t most = SIZE_MAX,
                           const WideRead &wide = nullptr);
  void markCycle(std::vector<Frame> &frames, uint32_t repeated);
  void finish(uint32_t i);
  // Keeps `result` as formula i's value for the generation: calculated.
  void settle(uint32_t i, Value result);
  // Marks formula i (`f`, its value for the generation set) calculated;
  // `columnPending` is its column's pending(), or null when it has none.
  void markDone(uint32_t i, FormulaCell &f, int64_t *columnPending);
  // Calculates formula i on plain doubles when its program is arithmetic,
  // it is no array formula and every cell it reads holds a number that
  // needs no calculation; false (nothing changed) otherwise.
  bool calculateArithmetic(uint32_t i);
  void calculateDown(uint32_t i, const Program &p);
  // Runs arithmetic program `p` on doubles for a formula in `at` (no array
  // formula); false where a cell it reads holds no number that needs no
  // calculation, or an operator gives an error value.
  bool arithmeticAt(const Program &p, const CellAddress &at, double &out);
  bool numberAt(const CellAddress &at, double &out);
  Value callFunction(int32_t slot, std::span<const Value> args);
  void note(const CellAddress &at, std::string message);
  bool hasFormula(const CellAddress &at);
  // The formula cell whose formula gives `at` its value (its own, or an
  // array formula's anchor); nullopt for other cells.
  std::optional<uint32_t> formulaOf(const CellAddress &at);
  // Whether formula i calls a volatile function (itself or through a name).
  bool callsVolatile(uint32_t i);
  bool programCallsVolatile(const Program &p, uint32_t sheetId, int depth);
  // The formulas that formula i reads, appended to `out`.
  void formulasRead(uint32_t i, std::vector<uint32_t> &out);
  std::unordered_map<uint32_t, bool> volatileKnown;  // for volatileGeneration
  std::unordered_set<uint32_t> markedVolatile;       // formulas an XLL made volatile
  uint64_t volatileGeneration = 0;
  bool formulaCalls(const CellAddress &at, std::u16string_view function);
  // Formulas waiting for a value from outside (Evaluator::park), and those
  // that read them, not calculated until recalculateDependents.
  std::unordered_set<uint32_t> parked;
  bool readsParked(uint32_t i);

  // Calls f(row, column, cell) for each stored cell of the area, column by
  // column and row by row within a column, the cells of array formulas'
  // ranges included (as member cells, which valueOf reads); stops early
  // when f returns false.
  template <class F>
  bool forEachStored(uint32_t sheetId, const Area &a, F &&f) {
    const Sheet *s = w.sheet(sheetId);
    if (!s) return true;
    if (blocksMeet(sheetId, a)) return forEachWithMembers(*s, a, f);
    int32_t lastColumn = std::min<int32_t>(a.lastColumn, int32_t(s->columns.size()) - 1);
    for (int32_t c = a.firstColumn; c <= lastColumn; ++c) {
      const Column &col = s->columns[size_t(c)];
      for (size_t i = col.lowerBound(a.firstRow); i < col.rows.size() && col.rows[i] <= a.lastRow;
           ++i) {
        Cell cell = col.cells[i];
        if (!f(col.rows[i], c, cell)) return false;
      }
    }
    return true;
  }
  // The value of a stored cell (formula cells calculated) or a member cell.
  Value valueOf(const Cell &c) {
    if (c.kind != CellKind::Formula) return w.constant(c);
    if (c.number != 0) return memberValue(c);
    return formulaValue(c.index);
  }
  // The value of a stored cell or a member cell without copying a text: a
  // reference to the cell's kept text value or formula result, or else to
  // `scratch`, which receives the value. Valid until the workbook changes or
  // recalculates, and for `scratch` until its next use.
  const Value &storedValue(const Cell &c, Value &scratch) {
    switch (c.kind) {
      case CellKind::Text:
        return textValue(c.index);
      case CellKind::Formula:
        if (c.number == 0) return formulaValue(c.index);
        scratch = memberValue(c);
        return scratch;
      default:
        scratch = w.constant(c);
        return scratch;
    }
  }
  // The text in slot `slot` of the workbook's texts as a Value, made on first
  // use in each generation and kept for the walks that hand it out by reference.
  // Pool threads may make them too: prepareTextValues() has made room first.
  const Value &textValue(uint32_t slot) {
    if (textValuesGeneration != w.generation || slot >= textValues.size()) prepareTextValues();
    return textValues.at(slot, w.texts[slot]);
  }
  // Sizes the kept texts for the generation and the workbook's texts (the
  // recalculating thread only).
  void prepareTextValues() {
    if (textValuesGeneration != w.generation) textValues.reset(0);
    textValuesGeneration = w.generation;
    if (textValues.size() < w.texts.size()) textValues.grow(w.texts.size());
  }
  // Values made once per slot by whichever thread asks first; they stay
  // until reset().
  class KeptTexts {
   public:
    KeptTexts() = default;
    KeptTexts(const KeptTexts &) = delete;
    KeptTexts &operator=(const KeptTexts &) = delete;
    ~KeptTexts() { reset(0); }
    size_t size() const { return size_; }
    // Drops every value made; `n` empty slots remain. Throws std::bad_alloc.
    void reset(size_t n);
    // Makes room for `n` slots (n >= size()), keeping the values made.
    // Throws std::bad_alloc (nothing changed then).
    void grow(size_t n);
    // The value of slot `slot` (< size()), made from `text` on first use.
    const Value &at(uint32_t slot, std::u16string_view text);

   private:
    std::unique_ptr<std::atomic<const Value *>[]> slots_;
    size_t size_ = 0;
  };
  KeptTexts textValues;
  uint64_t textValuesGeneration = 0;
  // A cell of an array formula's range, as forEachStored hands it out: the
  // formula's index and, in `number`, 1 + the offset from the anchor
  // (row * kMaxColumns + column); stored formula cells have number 0.
  static Cell MemberCell(uint32_t formula, int32_t row, int32_t column) {
    Cell c;
    c.kind = CellKind::Formula;
    c.index = formula;
    c.number = double(int64_t(row) * kMaxColumns + column + 1);
    return c;
  }
  Value memberValue(const Cell &member);
  // Whether an array formula's range on the sheet meets `a`.
  bool blocksMeet(uint32_t sheetId, const Area &a);
  bool forEachWithMembers(const Sheet &s, const Area &a,
                          const std::function<bool(int32_t, int32_t, const Cell &)> &f);

  // Exact-match index of a column, or null when it cannot be kept (its
  // formulas are not all calculated yet).
  const LookupIndex *lookupIndex(uint32_t sheetId, int32_t column);
  // The text cells of a column that read as numbers (TextToNumber), as (number, row) ordered
  // by number then row: what a number criterion matches beside the index's numbers. Kept for
  // the generation; null when the column's formulas are not all calculated yet (as
  // lookupIndex). Defined with the criteria (criteria.cpp).
  const NumericTexts *numericTexts(uint32_t sheetId, int32_t column);
  struct KeptNumericTexts {
    uint64_t generation;
    NumericTexts cells;
  };
  std::unordered_map<uint64_t, KeptNumericTexts> numericTextsKept;  // by PackCell(sheet, 0, column)
  // How many times lookup indexes or numeric texts were dropped within a
  // generation (rollBack): the threads' SeenCaches hold none from before.
  uint64_t cachesDropped = 0;

  // ---- concurrent recalculation (parallel_recalc.cpp) ----
  // Calculates the formulas of `order` (calculationOrder()) with `threads`
  // threads: those that only call functions that may run on any thread on
  // the pool as their formula precedents are calculated, the others on this
  // thread in between. Leaves Stale what is on or behind a circular
  // reference, or what it could not place: the serial pass does those.
  void recalculateConcurrently(const std::vector<uint32_t> &order);
  // Whether slot `s` may be called on any thread (a built-in without
  // kNotThreadSafe, a function defined thread-safe).
  static bool threadSafe(const Slot &s);
  // Whether a pool thread may call slot `s`: thread-safe and, for a
  // built-in, not volatile (the clock and the random draws stay here).
  static bool callablePooled(const Slot &s);
  // Whether a formula of program `p` may run on a pool thread: `p` parsed
  // without problems, names no defined name, makes no LAMBDA or LET, and
  // calls only functions callablePooled(). An array formula never does
  // (arrayForm).
  bool poolable(const Program &p) const;
  // The form of formula i where it may be an array formula's: null for a
  // member of a shared group, whose group's form is never one, and when the
  // book holds no array formula. Pool threads may ask: the recalculation
  // made the blocks (arrayBlocks) first.
  const FormulaForm *ownForm(uint32_t i);
  // Whether `form` (null: none) is an array or dynamic-array formula's.
  static bool arrayForm(const FormulaForm *form);
  // Gives up the cell the pool thread runs (rs.pooled): the recalculating
  // thread calculates it afterwards. Returns the value that stands for what
  // could not be read meanwhile.
  static const Value &giveUp(RunState &rs);
  // formulaValue() on a pool thread: a calculated formula's value, the
  // previous value of the thread's own cell under kPrevious; otherwise the
  // cell is given up.
  const Value &pooledValue(uint32_t i, RunState &rs);
  // settleSpills() on a pool thread: gives up the cell when a spill that
  // could reach `a` of the sheet is not calculated yet.
  void checkSpillsSettled(uint32_t sheetId, const Area &a, RunState &rs);
  // Who waits for whom among the formulas, kept while the cells holding
  // formulas, the sheets and the functions defined stay as they were.
  struct PoolGraph;
  std::shared_ptr<PoolGraph> poolGraph;
  uint64_t definitions = 0;  // counts define() and bind(): what a slot calls changed
  // Formulas settled on the recalculating thread between the pool's
  // rounds; null outside them.
  std::vector<uint32_t> *settledLog = nullptr;
  // Held by pool threads while they fill the caches several may want at
  // once (lookup indexes, numeric texts, marks of volatile formulas).
  std::mutex cacheMutex;
  // A lock of cacheMutex on a pool thread; an empty one elsewhere.
  std::unique_lock<std::mutex> guardCaches();
  // While recalculate() runs: diagnostics are kept for their cells' order
  // (orderDiagnostics) instead of cut at kMaxDiagnostics as they come.
  bool orderedNotes = false;
  // Orders `d` stably by the calculation order of their cells (sheet
  // order, row, column) and keeps the first kMaxDiagnostics + 1.
  void keepFirstDiagnostics(std::vector<Diagnostic> &d) const;
  // keepFirstDiagnostics(), then past kMaxDiagnostics a last "more
  // problems not listed" for the cell of the first one cut.
  void orderDiagnostics(std::vector<Diagnostic> &d) const;
};

// The lookup key of a value for exact matching: texts folded, -0 as 0;
// empty when the value is not matchable (empty cells, errors).
std::u16string LookupKey(const Value &v);

}  // namespace xllhost
