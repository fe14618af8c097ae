// What differs between the two record forms (XLOPER12 and XLOPER) for the
// fuzz targets that build and read records of either: the character unit,
// the rectangle and reference list, the type word, and the limits of a
// counted text.
#pragma once

#include <stdint.h>

#include "xlapi/xlcall.h"

namespace fuzzform {

template <class R>
struct Form;

template <>
struct Form<XLOPER12> {
  using Char = XCHAR;
  using Ref = XLREF12;
  using MRef = XLMREF12;
  using Type = uint32_t;
  static constexpr int32_t kMaxChars = 32767;     // the longest text Excel keeps
  static constexpr uint32_t kMostCount = 0xFFFF;  // the count unit holds this
};

template <>
struct Form<XLOPER> {
  using Char = unsigned char;
  using Ref = XLREF;
  using MRef = XLMREF;
  using Type = uint16_t;
  static constexpr int32_t kMaxChars = 255;
  static constexpr uint32_t kMostCount = 0xFF;
};

}  // namespace fuzzform
