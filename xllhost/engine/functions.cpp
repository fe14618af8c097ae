// The function table's lookup (the dispatcher joins it here).
#include "xllhost/engine/functions.h"

namespace xllhost {

const FunctionSpec *FindFunction(std::u16string_view) { return nullptr; }

}  // namespace xllhost
