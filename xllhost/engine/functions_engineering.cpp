// Engineering functions: number bases, bits, complex numbers, Bessel and error functions, unit conversion.
#include "xllhost/engine/functions.h"

namespace xllhost {

std::span<const FunctionSpec> EngineeringFunctions() { return {}; }

}  // namespace xllhost
