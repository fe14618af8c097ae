// Registration texts as Excel checks them: the type text (a return code, a
// letter per argument, then the modifiers ! # $ &), the function text as a
// worksheet name, and the argument text against the argument count.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xllhost {

// The kinds of value that xllhost passes and reads, by type letter.
enum class Letter {
  Bool,               // A: short, 0 or 1
  Double,             // B: double
  UInt16,             // H: unsigned short
  Int16,              // I: short
  Int32,              // J: 32-bit int
  BoolPtr,            // L: short *, 0 or 1
  DoublePtr,          // E: double *
  Int16Ptr,           // M: short *
  Int32Ptr,           // N: 32-bit int *
  Text,               // C: zero-terminated byte text
  WideText,           // C%: zero-terminated 16-bit text
  Counted,            // D: byte-counted byte text
  WideCounted,        // D%: 16-bit-counted 16-bit text
  TextBuffer,         // F: C in a 256-byte buffer the function may rewrite
  WideTextBuffer,     // F%: C% in a 32,768-unit buffer
  CountedBuffer,      // G: D in a 256-byte buffer
  WideCountedBuffer,  // G%: D% in a 32,768-unit buffer
  Array,              // K: FP *, 16-bit rows and columns, then doubles
  Array12,            // K%: FP12 *, 32-bit rows and columns, then doubles
  ArrayParts,         // O: short *rows, short *columns, double * (three arguments)
  ArrayParts12,       // O%: int *rows, int *columns, double * (three arguments)
  Value4,             // P: XLOPER value
  Value12,            // Q: XLOPER12 value
  Ref4,               // R: XLOPER, references allowed
  Ref12,              // U: XLOPER12, references allowed
  AsyncHandle         // X: XLOPER12 BigData handle of an asynchronous call
};

// How a registered function hands its result back.
enum class Returns {
  Value,     // its return value, of `TypeText::result`
  Modified,  // void: Excel takes argument `TypeText::modified` as changed by the call
  Async      // void: the value comes later through xlAsyncReturn
};

struct TypeText {
  // The letter Excel reads the result as: the return letter, or for a
  // Modified function the letter of the modified argument.
  Letter result = Letter::Value12;
  Returns returns = Returns::Value;
  size_t modified = 0;  // 0-based argument index, for Returns::Modified
  std::vector<Letter> arguments;
  bool macroEquivalent = false;  // #
  bool isVolatile = false;       // !
  bool threadSafe = false;       // $
  bool clusterSafe = false;      // &

  // Whether a call recalculates with every recalculation from the start:
  // `!`, or a `#` function with an R or U argument (until it calls
  // xlfVolatile with FALSE).
  bool volatileFromStart() const;
  // The arguments a formula gives: all but the X handle, which the host
  // adds. The argument text names these.
  size_t formulaArguments() const;
};

// Parses a type text. The arguments may take at most `maxWireSlots` words
// of a call, an O or O% argument taking three. On failure returns nullopt
// and sets `error` to a sentence naming the offending position and letter.
std::optional<TypeText> ParseTypeText(std::u16string_view text, size_t maxWireSlots,
                                      std::string &error);

// The words an argument of `l` takes in a call: 3 for O and O%, else 1.
// Inline: a worksheet call counts its words on every call.
constexpr size_t kMostWireSlots = 3;
inline size_t WireSlots(Letter l) {
  return l == Letter::ArrayParts || l == Letter::ArrayParts12 ? kMostWireSlots : 1;
}

// True when `name` can name a worksheet function: a letter, "_" or "\"
// first, then letters, digits, "_" and "."; not a cell address such as B3
// or R1C1; at most 255 characters.
bool IsValidFunctionName(std::u16string_view name);

// The number of names in an argument text ("a,b,[c]" has 3; "" has 0).
size_t CountArgumentNames(std::u16string_view text);

// The letter as written in a type text ("Q", "C%").
const char *LetterName(Letter l);

// Kinds of the text letters: 16-bit units (C% D% F% G%), a count first
// (D D% G G%), an in-place buffer (F F% G G%).
bool IsWideText(Letter l);
bool IsCountedText(Letter l);
bool IsTextBuffer(Letter l);

}  // namespace xllhost
