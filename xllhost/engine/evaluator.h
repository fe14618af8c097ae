// Formula evaluation: functions by name, cells calculated on demand in
// dependency order with cycle detection, and the calling cell of the call in
// progress, which the C API bridge needs (sheet of "xltypeSRef" arguments).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xllhost/engine/value.h"
#include "xllhost/engine/workbook.h"

namespace xllhost {

class Evaluator;

// A worksheet function. Arguments arrive evaluated, except that references
// stay references (Value::Kind::Reference) and omitted arguments are
// Value::missing(); the function dereferences what it needs.
using WorksheetFunction = std::function<Value(Evaluator &, std::span<const Value> args)>;

// A problem found while reading or evaluating, with its place.
struct Diagnostic {
  CellAddress cell;
  std::string message;  // e.g. "formula too long at position 8193"
};

class Evaluator {
 public:
  explicit Evaluator(Workbook &book);
  ~Evaluator();

  // Functions by name, compared case-insensitively; later definitions win.
  // A function that is not `threadSafe` is only ever called on the thread
  // that calls recalculate() (or cellValue, evaluate...); a thread-safe one
  // may be called on any thread of the recalculation's pool, at the same
  // time as others.
  void define(std::u16string name, WorksheetFunction fn, bool threadSafe = false);
  bool isDefined(std::u16string_view name) const;

  // The value of a cell, calculating its formula first if it has not been
  // calculated since the last change or recalculation. A formula that could
  // not be parsed shows #NAME?; the cells on a circular reference show
  // #VALUE! (each cycle is named in a Diagnostic).
  Value cellValue(const CellAddress &at);

  // A value with references replaced: a one-cell reference by its value, a
  // larger single area by an Array, several areas by #VALUE!.
  Value dereference(const Value &v);
  // The same for one area of a sheet.
  Value dereference(uint32_t sheetId, const Area &area);
  // The one value of `v` where a formula in `at` wants one value: a
  // reference's implicit intersection with the cell (#VALUE! where there is
  // none), an array's first element; other values unchanged.
  Value singleValue(const Value &v, const CellAddress &at);

  // The whole result of the array formula anchored at `at` (an Array, or a
  // scalar), calculated if needed; for other cells their value.
  Value arrayResult(const CellAddress &at);
  // The range that the array formula anchored at `at` fills now (its saved
  // range, or its result's size; the anchor alone for a blocked spill),
  // calculated if needed; nullopt when the cell holds no array formula.
  std::optional<Area> arrayRange(const CellAddress &at);

  // Recalculates every formula cell. Returns the problems found; each
  // formula cell keeps a value (an error value where it could not compute).
  std::vector<Diagnostic> recalculate();
  // Parks the formula in `at` until recalculateDependents: it waits for a
  // value from outside the engine (an XLL's asynchronous call), and the
  // formulas that read it are not calculated meanwhile: they show
  // #GETTING_DATA. A recalculation starts with none parked.
  void park(const CellAddress &at);
  // Calculates again, within the current recalculation, the formulas in
  // `changed` and every formula that reads one of them through its
  // references, directly or through others: values that came after the
  // pass (an XLL's asynchronous calls). Returns the problems found.
  std::vector<Diagnostic> recalculateDependents(std::span<const CellAddress> changed);

  // Evaluates one formula text (without "=") as if in cell `at`. References
  // stay references in the result. Problems go to takeDiagnostics().
  Value evaluate(std::u16string_view formulaText, const CellAddress &at);
  // The same for a text that may be no formula: nullopt, and no
  // diagnostic, when it does not parse.
  std::optional<Value> evaluateText(std::u16string_view formulaText, const CellAddress &at);

  // The problems found since the last recalculate() or takeDiagnostics()
  // (by on-demand calculation and evaluate()), handed to the caller.
  std::vector<Diagnostic> takeDiagnostics();

  // The formula cell being calculated by the calling thread (for a
  // function call in progress on it).
  std::optional<CellAddress> callingCell() const;

  // Whether the calling thread gave up the cell it calculates for the
  // pool (a read of a formula cell not calculated yet, a function that is
  // not thread-safe): its reads answer #VALUE! from then on and its
  // result is dropped; the recalculating thread calculates it again.
  bool attemptAbandoned() const;

  // How many threads recalculate() may use (n >= 1; 1, the default: all on
  // the calling thread). Results and diagnostics are the same for every n.
  void setThreads(unsigned n);

  // How a read answers for a formula cell not calculated since the last
  // change or recalculation: the C API's rule for the caller in progress.
  enum class PendingRead : uint8_t {
    kCalculate,  // calculates the cell first: formulas and the host's own reads
    kRefuse,     // notes the cell (takeRefusedCells) and reads its previous
                 // value, which the reader must not use; a cell whose own
                 // calculation is in progress is a circular reference
    kPrevious,   // reads its previous value: the one it had before, else the
                 // value saved in the file, else empty
  };
  // Sets the rule for the reads that follow and returns the rule it
  // replaces. A formula cell calculated meanwhile reads under kCalculate.
  PendingRead setPendingRead(PendingRead rule);
  // The formula cells that reads under kRefuse met (an array formula's
  // anchor for the cells of its range): how many so far, and those from the
  // `first`-th on, handed to the caller (the earlier ones stay).
  size_t refusedCount() const;
  std::vector<CellAddress> takeRefusedCells(size_t first);
  // The calling thread's read rule and refused cells in one look-up, for a
  // scope that sets the rule, counts the cells and puts the rule back
  // (setPendingRead and refusedCount each look the thread up). Valid on
  // the calling thread while the calculation it is in goes on (a request's
  // scope); the rule read and written through `rule` is setPendingRead's.
  struct ReadState {
    PendingRead *rule;
    const std::vector<CellAddress> *refused;
  };
  ReadState readState();
  // cellValue read under `rule` (the rule before comes back however the
  // read ends), in one call: a C API request of one cell makes millions.
  // `metPending` tells whether the read refused a formula cell not
  // calculated yet (kRefuse); such cells are not noted (takeRefusedCells):
  // the caller reads again under its own scope to have them.
  Value cellValueUnder(const CellAddress &at, PendingRead rule, bool &metPending);
  // dereference(sheetId, area) read the same way.
  Value dereferenceUnder(uint32_t sheetId, const Area &area, PendingRead rule, bool &metPending);

  // Every formula cell, in sheet order then row then column.
  std::vector<CellAddress> formulaCells() const;
  std::u16string formulaText(const CellAddress &at) const;

  Workbook &workbook();

  // Pins the clock that NOW and TODAY read (a serial date-time in the book's
  // date system); unpinned, they read the system clock.
  void pinClock(double serial);
  // Makes RAND and its kin repeatable: each number is drawn from (seed,
  // sheet, cell, recalculation number), whatever the order of calculation.
  void seedRandom(uint64_t seed);
  // Whether the formula in `at`, or a formula it depends on, calls a
  // volatile function (NOW, TODAY, RAND, RANDBETWEEN, OFFSET, INDIRECT, ...).
  bool dependsOnVolatile(const CellAddress &at);
  // Marks the formula in `at` (an array formula's range: its anchor) as
  // volatile, or takes the mark back: an XLL's xlfVolatile. The mark adds to
  // the functions the formula calls; it never hides a volatile one. Cells
  // without a formula are ignored.
  void markVolatile(const CellAddress &at, bool isVolatile);
  // The names (folded to upper case, without file prefixes) of the
  // functions that the formula in `at` calls, and every formula it reads
  // calls, sorted; empty for a cell without a formula.
  std::vector<std::u16string> functionsUsed(const CellAddress &at);

  // The engine's internal state, for the engine's own files.
  struct Impl;
  Impl &impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Makes every row of the function table (functions.h) callable from the
// formulas `ev` evaluates; a function an XLL defines later under a row's
// name does not replace it: formulas call the built-in, as Excel's do.
void DefineBuiltins(Evaluator &ev);

}  // namespace xllhost
