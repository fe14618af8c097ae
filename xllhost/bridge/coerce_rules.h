// The small rules of xlCoerce's masks: which type a value or a blank
// becomes, and what a reference source stays. Inline, as the fast path of
// one cell (dispatch.cpp) applies them millions of times; the memory group
// (requests_memory.cpp) answers every request with them.
#pragma once

#include <cstdint>
#include <optional>

#include "xlapi/xlcall.h"
#include "xllhost/bridge/records.h"
#include "xllhost/engine/value.h"

namespace xllhost {

// The scalar types a mask may ask for, in the order they are tried when
// the source is none of them: lowest type bit first.
inline constexpr uint32_t kScalarTargets[] = {xltypeNum, xltypeStr, xltypeBool, xltypeInt};

// The xltype a value already has, for "the source is of a type asked for";
// 0 for values no record holds as they are (references, LAMBDAs).
inline uint32_t CoerceTypeOf(const Value &v) {
  switch (v.kind()) {
    case Value::Kind::Number:
      return xltypeNum;
    case Value::Kind::Text:
      return xltypeStr;
    case Value::Kind::Bool:
      return xltypeBool;
    case Value::Kind::Error:
      return xltypeErr;
    case Value::Kind::Empty:
      return xltypeNil;
    case Value::Kind::Missing:
      return xltypeMissing;
    case Value::Kind::Array:
      return xltypeMulti;
    default:
      return 0;
  }
}

// True when `v` answers as it is: its own type is asked for, or an error.
inline bool CoerceKeeps(const Value &v, uint32_t mask) {
  uint32_t own = CoerceTypeOf(v);
  return own == xltypeErr || (own & mask) != 0;
}

// The type a blank (an empty cell, an omitted value) becomes: the first
// scalar type asked for (Num, Str, Bool, Int: 0, "", FALSE, 0), else Nil,
// else Multi; 0 when the mask asks for none of them (refused).
inline uint32_t BlankCoercion(uint32_t mask) {
  for (uint32_t target : kScalarTargets)
    if (mask & target) return target;
  if (mask & xltypeNil) return xltypeNil;
  return mask & xltypeMulti;
}

// True when `mask` asks for one of the scalar types.
inline bool AsksScalar(uint32_t mask) {
  return (mask & (xltypeNum | xltypeStr | xltypeBool | xltypeInt)) != 0;
}

// True when a reference source stays a reference (xltypeRef) under `mask`
// (if the XLOPER form's grid holds it).
inline bool KeepsReference(uint32_t mask) { return (mask & xltypeRef) != 0; }

// True when a one-cell reference under `mask` always becomes its cell's
// value as one of the scalar types asked for: the mask asks for one and
// for no reference type (an SRef mask may keep the reference).
inline bool TakesCellValue(uint32_t mask) {
  return (mask & (xltypeRef | xltypeSRef)) == 0 && AsksScalar(mask);
}

// The type bits of a mask given as the number `n` (memory bits dropped);
// nullopt when it is no number in 0..0xFFFF (the request is refused).
inline std::optional<uint32_t> CoerceMaskBits(double n) {
  if (!(n >= 0 && n <= 0xFFFF)) return std::nullopt;
  return uint32_t(n) & ~kMemoryBits;
}

}  // namespace xllhost
