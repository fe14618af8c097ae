// Excel's function numbers, as XLLs pass them to Excel4/Excel12 (xlfSum is
// 4): the name and the argument counts Excel accepts for each. What a
// function computes is the engine's table's (functions.h); this table only
// says which numbers Excel has and how many arguments each takes.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

namespace xllhost {

enum class ExcelFunctionKind : uint8_t {
  kWorksheet,   // callable from any worksheet function
  kMacroSheet,  // an XLM function (GET.CELL, ...): macro sheets and commands only
};

struct ExcelFunctionNumber {
  int16_t number;
  const char *name;  // as Excel shows it: "CEILING"
  uint8_t minArgs, maxArgs;
  ExcelFunctionKind kind;
};
static_assert(std::is_trivially_copyable_v<ExcelFunctionNumber>, "a constant table");

// Every numbered function, ordered by number; numbers Excel leaves unused
// have no row.
std::span<const ExcelFunctionNumber> ExcelFunctionNumbers();
// The row of `number`; null when Excel has no function of that number.
const ExcelFunctionNumber *FindExcelFunctionNumber(int number);

}  // namespace xllhost
