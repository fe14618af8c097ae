// Calling an exported worksheet procedure whose signature is known only at
// run time, from its registered type text: each argument is an integer-class
// word (pointer, int, short) or a double, the result one or the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "xllhost/bridge/loader.h"

namespace xllhost {

// Plain data with no initial values, so that the argument words of a call
// cost nothing until they are set: value-initialize one (CallArgument{}) for
// an integer-class zero.
struct CallArgument {
  bool isDouble;
  uintptr_t word;  // pointers and integers, zero- or sign-extended
  double number;
};

struct CallOutcome {
  uintptr_t word = 0;  // integer-class result (pointer, int, short)
  double number = 0;   // floating result
};

// The most call arguments Invoke can pass on this target, counted as the
// words of the call's prototype: one per argument, an O or O% argument of a
// type text taking three (its rows, columns and doubles pointers). Shorts
// (A, H, I) go as zero- or sign-extended words, as the conventions widen
// them; a short result is cut to its 16 bits by the reader.
size_t MaxCallArguments();

// Calls `proc` with Excel's convention for worksheet procedures (__stdcall
// on 32-bit x86). `returnsDouble` picks the result register. The caller
// checks the count against MaxCallArguments first.
CallOutcome Invoke(RawProc proc, std::span<const CallArgument> args, bool returnsDouble);

}  // namespace xllhost
