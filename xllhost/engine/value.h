// The values of xllhost's workbook engine: what a cell holds or a formula
// yields. Texts are UTF-16, as Excel keeps them; references are kept as
// references until a consumer asks for their cells' values.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace xllhost {

// Excel's error values: the C API's under their C API codes, the newer
// ones (which the C API has no code for) under codes of their own.
enum class ErrorCode : int32_t {
  Null = 0,
  Div0 = 7,
  Value = 15,
  Ref = 23,
  Name = 29,
  Num = 36,
  NA = 42,
  GettingData = 43,
  Spill = 109,
  Connect = 110,
  Blocked = 111,
  Unknown = 112,
  Field = 113,
  Calc = 114
};

// One rectangle of cells, 0-based and inclusive.
struct Area {
  int32_t firstRow = 0, lastRow = 0, firstColumn = 0, lastColumn = 0;
  int64_t rows() const { return int64_t(lastRow) - firstRow + 1; }
  int64_t columns() const { return int64_t(lastColumn) - firstColumn + 1; }
  friend bool operator==(const Area &, const Area &) = default;
};

// A reference: one or more areas on one sheet.
struct Reference {
  uint32_t sheetId = 0;
  std::vector<Area> areas;
  friend bool operator==(const Reference &, const Reference &) = default;
};

struct Array;
struct Program;

class Value;
struct Closure;  // a LAMBDA's value (formula.h)

// The code of an argument that is evaluated only when its function asks
// (IF's branches, IFERROR's fallback): ops [begin, end) of a program that
// outlives the call, and the LET names of the run that made it (null when
// the program has none; valid while that run lasts).
struct LazyCode {
  const Program *program = nullptr;
  uint32_t begin = 0, end = 0;
  Value *locals = nullptr;
  friend bool operator==(const LazyCode &, const LazyCode &) = default;
};

// Empty is an empty cell; Missing is an omitted argument.
class Value {
 public:
  enum class Kind { Empty, Missing, Number, Text, Bool, Error, Array, Reference, Lazy, Lambda };

  Value() = default;
  static Value missing();
  // Inline, as setNumber: every calculated number goes through one.
  static Value number(double n) {
    Value v;
    v.storage_ = n;
    return v;
  }
  static Value text(std::u16string s);
  static Value boolean(bool b);
  static Value error(ErrorCode e);
  static Value array(Array a);
  static Value reference(Reference r);
  // A reference whose block the caller may keep and reuse once no Value
  // made from it lives on (use_count() back to 1); `r` is not null.
  static Value reference(std::shared_ptr<const Reference> r);
  static Value lazy(LazyCode code);
  static Value lambda(std::shared_ptr<const Closure> closure);

  // Inline: the engine's inner loops ask for these on every cell.
  Kind kind() const { return Kind(storage_.index()); }
  bool isEmpty() const { return kind() == Kind::Empty; }
  double asNumber() const {  // Kind::Number only
    assert(kind() == Kind::Number);
    return *std::get_if<double>(&storage_);
  }
  const std::u16string &asText() const;  // Kind::Text only
  bool asBool() const;                   // Kind::Bool only
  ErrorCode asError() const;             // Kind::Error only
  const Array &asArray() const;          // Kind::Array only
  const Reference &asReference() const;  // Kind::Reference only
  const LazyCode &asLazy() const;        // Kind::Lazy only
  const Closure &asLambda() const;       // Kind::Lambda only

  // Makes this value the number n in place (no temporary Value moved in).
  void setNumber(double n) { storage_ = n; }

  friend bool operator==(const Value &, const Value &);

 private:
  struct MissingTag {
    friend bool operator==(MissingTag, MissingTag) { return true; }
  };
  using Storage = std::variant<std::monostate, MissingTag, double, std::u16string, bool, ErrorCode,
                               std::shared_ptr<const Array>, std::shared_ptr<const Reference>,
                               LazyCode, std::shared_ptr<const Closure>>;
  Storage storage_;
  // kind() reads the alternative's index as the Kind.
  static_assert(std::variant_size_v<Storage> == size_t(Kind::Lambda) + 1);
  static_assert(std::is_same_v<std::variant_alternative_t<size_t(Kind::Number), Storage>, double>);
  static_assert(std::is_same_v<std::variant_alternative_t<size_t(Kind::Bool), Storage>, bool>);
};

// A rows x columns block of values, stored row by row.
struct Array {
  int32_t rows = 0, columns = 0;
  std::vector<Value> cells;
  const Value &at(int32_t row, int32_t column) const {
    return cells[size_t(row) * columns + column];
  }
};

// Excel's name of an error value ("#N/A", "#VALUE!", ...); defined with the
// value rules (value_rules.h), which also give it as UTF-16.
const char *ErrorName(ErrorCode e);

}  // namespace xllhost
