// Statistical distributions and tests, and their compatibility names.
#include "xllhost/engine/functions.h"

namespace xllhost {

std::span<const FunctionSpec> DistributionFunctions() { return {}; }

}  // namespace xllhost
