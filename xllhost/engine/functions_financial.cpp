// Financial functions: loans, annuities, depreciation, securities and their day counts.
#include "xllhost/engine/functions.h"

namespace xllhost {

std::span<const FunctionSpec> FinancialFunctions() { return {}; }

}  // namespace xllhost
