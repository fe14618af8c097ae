// The criteria of COUNTIF, SUMIF, AVERAGEIF, MAXIFS and their kin: a criterion read once from
// its value ("=x", "<>x", "<5", ">=2024-01-01", wildcards, numbers, logicals, errors), and the
// walk that finds the cells of equally sized ranges where every criterion holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "xllhost/engine/functions.h"
#include "xllhost/engine/value.h"
#include "xllhost/engine/wildcard.h"

namespace xllhost {

// One criterion. A text is an optional operator (=, <>, <, <=, >, >=) and an operand read as a
// number (ToNumber's forms: "5", "50%", "2024-01-01"), TRUE/FALSE, an error's name, or else a
// text (with wildcards ? * ~ for = and <>). A number, logical or error value stands for "=" that
// value; an empty cell or an omitted criterion stands for 0.
class Criterion {
 public:
  // How a text operand without an operator matches: the whole text (COUNTIF's criteria), or
  // as the start of the text (the criteria ranges of DSUM, DCOUNT...: "Dav" matches "David").
  enum class TextMatch : uint8_t { Whole, Prefix };
  // `criterion` is a scalar; `date1904` is the workbook's date system for date texts.
  Criterion(const Value &criterion, bool date1904, TextMatch match = TextMatch::Whole);

  // Whether a cell's value satisfies the criterion (Empty for an empty cell).
  bool matches(const Value &cell) const;
  // Whether an empty cell satisfies it ("", "=", "<>x"): then a range must be counted whole.
  bool matchesEmpty() const { return matchesEmpty_; }
  // The value that every matching cell equals, for an "=" criterion without wildcards whose
  // operand is a number, a text or a logical value (a number also matches the texts that read
  // as it); null for every other criterion. Lets an exact-match index find the candidates.
  const Value *equalityOperand() const;

 private:
  enum class Op : uint8_t { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };
  bool equals(const Value &cell) const;
  bool ordered(const Value &cell) const;

  Op op_ = Op::Equal;
  Value operand_;  // Number, Text, Bool or Error; Empty when nothing follows the operator
  bool emptyTextToo_ = false;  // the criterion "": cells holding "" match as well as empty ones
  std::optional<WildcardPattern> pattern_;  // for = and <> with a text holding wildcards
  bool matchesEmpty_ = false;
};

// A criteria range and its criterion.
struct CriteriaPair {
  Grid range;
  Criterion criterion;
};

// Where all the criteria hold: the cells as (row, column) offsets into the ranges, in row-major
// order, among the positions where some range (or `values`) stores a value; and how many other
// positions match, where every range is empty (only when each criterion matches empty cells).
struct CriteriaMatches {
  std::vector<std::pair<int32_t, int32_t>> cells;
  int64_t emptyPositions = 0;
};

// Finds the matches of `pairs` (all ranges of one size, checked by the caller); `values` (the
// sum, average, max or min range, of the same size) may be null. Only stored cells are visited:
// a whole column costs what it holds.
CriteriaMatches FindMatches(std::span<const CriteriaPair> pairs, const Grid *values);

}  // namespace xllhost
