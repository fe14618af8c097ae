// Excel's reference operators on values: union (','), range (':') and
// intersection (' '). Pure functions of their operands; an error operand
// is the result, a non-reference operand gives #VALUE!.
#pragma once

#include "xllhost/engine/value.h"

namespace xllhost {

// (A1:B2,D4): the areas of both, in order. Both on one sheet, else #VALUE!.
Value UnionOf(const Value &a, const Value &b);

// A1:INDEX(...): the one area spanning every area of both operands. Both on
// one sheet, else #VALUE!.
Value RangeOf(const Value &a, const Value &b);

// A1:C5 B2:D3: the cells common to both, one area per overlapping pair of
// areas; #NULL! when nothing is common or the sheets differ.
Value IntersectionOf(const Value &a, const Value &b);

}  // namespace xllhost
