// Database functions: aggregates over the records of a range that meet a criteria range.
#include "xllhost/engine/functions.h"

namespace xllhost {

std::span<const FunctionSpec> DatabaseFunctions() { return {}; }

}  // namespace xllhost
