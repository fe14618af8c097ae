// Parsed formulas: a compact postfix program per formula cell, and the
// parser that turns a formula text into one. Internal to the engine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xllhost/engine/value.h"
#include "xllhost/engine/workbook.h"

namespace xllhost {

constexpr size_t kMaxFormulaLength = 8192;
constexpr int kMaxNesting = 64;
constexpr int kMaxArguments = 255;
// The deepest stack of a program the evaluator runs on plain doubles.
constexpr int32_t kArithmeticStack = 16;

enum class OpCode : uint8_t {
  PushConst,    // consts[arg]
  PushCell,     // the value of the one-cell reference consts[arg]
  PushMissing,  // an omitted argument
  Negate,
  Identity,  // unary plus
  Percent,
  Add,
  Subtract,
  Multiply,
  Divide,
  Power,
  Concat,
  Equal,
  NotEqual,
  Less,
  Greater,
  LessEqual,
  GreaterEqual,
  Union,       // two references -> one multi-area reference
  Range,       // two references -> the one area that spans both (the ':' operator)
  Intersect,   // two references -> their common cells (the space operator); none: #NULL!
  Single,      // '@': a reference's implicit intersection with the cell, an array's first value
  Name,        // the defined name consts[arg] (a text; consts[arg + 1] its position in the
               // formula), evaluated where the formula is
  Thunk,       // the next arg ops are a lazy argument's code: pushed as Value::Kind::Lazy
  SetLocal,    // pops the value of LET's name number arg
  PushLocal,   // the value of LET's name number arg
  MakeLambda,  // the LAMBDA lambdas[arg], whose body is the next lambdas[arg].length ops
  CallValue,   // calls the LAMBDA below its argc arguments on the stack
  Call         // function slot arg with argc arguments
};

struct Op {
  OpCode code;
  uint8_t argc;
  int32_t arg;
};
static_assert(sizeof(Op) == 8, "ops stay compact");

// What a formula text had wrong: `error` when it could not be parsed (the
// program then has no ops), `notes` for problems that still let it calculate.
struct FormulaProblems {
  std::string error;
  std::vector<std::string> notes;
};

// A LAMBDA in a formula: its parameters are the program's LET-like names
// firstParam .. firstParam + params - 1; its body the `length` ops after
// its MakeLambda op.
struct LambdaCode {
  int32_t firstParam = 0, params = 0, length = 0;
};

// Which corners of a reference constant are held relative to the formula's
// cell (as R1C1 writes them): such a coordinate is stored as the offset
// from the cell, the others as they are. Bits of Program::relative.
enum RelativePart : uint8_t {
  kRelativeFirstRow = 1,
  kRelativeLastRow = 2,
  kRelativeFirstColumn = 4,
  kRelativeLastColumn = 8
};

// Postfix code with its constants. The references among the constants are
// the formula's own; their formula cells are calculated first. A program
// whose references are relative serves every formula cell of its shape
// (the cells of a shared formula, formulas the same in R1C1 form).
struct Program : std::enable_shared_from_this<Program> {
  std::vector<Op> ops;
  std::vector<Value> consts;
  // RelativePart bits per constant; empty when no reference is relative.
  // A reference with relative parts has one area, its corners as written
  // (not ordered): PlaceReference() places it for a cell.
  std::vector<uint8_t> relative;
  // The program depends on its cell in other ways (a table's this-row
  // reference): it serves its own cell only.
  bool positional = false;
  // The code is numbers and one-cell references under arithmetic operators
  // (+ - * / ^, unary - + %) on at most kArithmeticStack values: the
  // evaluator may run it on plain doubles when its cells hold numbers.
  bool arithmetic = false;
  // For an arithmetic program, what each PushConst op pushes (`number`)
  // and each PushCell op reads (the cell), in the order of the ops.
  struct Operand {
    double number = 0;
    uint32_t sheetId = 0;
    int32_t row = 0, column = 0;  // offsets from the formula's cell where relative
    bool rowRelative = false, columnRelative = false;
  };
  std::vector<Operand> operands;
  std::unique_ptr<FormulaProblems> problems;  // null for most formulas
  // Reference constants passed straight to a function that reads only
  // their addresses (ROW(A1), FORMULATEXT(B2)): not prerequisites. Sorted.
  std::vector<int32_t> addressOnly;
  uint64_t owner = 0;     // the serial of the evaluator whose function slots `Call` names
  size_t sheetCount = 0;  // sheets in the book when parsed: a new one may resolve a name
  int32_t maxStack = 0;
  int32_t localCount = 0;  // LET names and LAMBDA parameters in the formula
  std::vector<LambdaCode> lambdas;
};

// A LAMBDA's value: its code, and the names it closes over, as they were
// when it was made.
struct Closure {
  std::shared_ptr<const Program> program;
  LambdaCode code;
  uint32_t begin = 0;         // its body's first op
  std::vector<Value> locals;  // every name of the program, parameters unset
};

struct ParseResult {
  std::shared_ptr<Program> program;  // null when the text is not a formula
  std::string error;                 // e.g. "unexpected ')' at position 7"
  std::vector<std::string> notes;    // problems that still yield a program
};

// Resolves a function name to a slot (created when unknown, so that a later
// definition takes effect).
using FunctionResolver = std::function<int32_t(std::u16string_view name)>;

// How the references of a parsed program are held: as the cell they were
// written in reads them, or relative to the cell where their text does not
// fix them with $ (a program for formula cells, which may share it).
enum class ReferenceForm { Absolute, Relative };

// Parses `text` (without "=") as written in cell `at` of `book`.
ParseResult ParseFormula(std::u16string_view text, const CellAddress &at, const Workbook &book,
                         const FunctionResolver &resolve,
                         ReferenceForm form = ReferenceForm::Absolute);

// The area of reference constant k of `p` as a formula in `at` reads it:
// relative parts moved to `at`, corners ordered. False when the reference
// leaves the sheet there. `k` must name a reference with one area or a
// relative one.
bool PlaceReference(const Program &p, size_t k, const CellAddress &at, Area &out);
// Constant k of `p` as a formula in `at` reads it: a relative reference
// placed at `at` (#REF! where it leaves the sheet), others as they are.
Value ConstantAt(const Program &p, size_t k, const CellAddress &at);
// Whether constant k of `p` is a reference with relative parts.
inline bool IsRelative(const Program &p, size_t k) {
  return k < p.relative.size() && p.relative[k] != 0;
}
// Whether every reference of `p` stays on the sheet when run in `at`.
bool PlacesAt(const Program &p, const CellAddress &at);
// Whether two programs hold the same code, constants and references (the
// same formula in R1C1 form); for sharing one program among cells.
bool SameProgram(const Program &a, const Program &b);
// A hash of what SameProgram compares.
size_t ProgramHash(const Program &p);

}  // namespace xllhost
