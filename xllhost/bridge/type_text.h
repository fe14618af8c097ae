// Registration texts as Excel checks them: the type text (return letter,
// argument letters, the markers # ! $), the function text as a worksheet
// name, and the argument text against the argument count.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xllhost {

// The kinds of value that xllhost passes and reads, by type letter.
enum class Letter {
  Bool,         // A: short, 0 or 1
  Double,       // B: double
  Int16,        // I: short
  Int32,        // J: 32-bit int
  Text,         // C: zero-terminated byte text
  WideText,     // C%: zero-terminated 16-bit text
  Counted,      // D: byte-counted byte text
  WideCounted,  // D%: 16-bit-counted 16-bit text
  Value4,       // P: XLOPER value
  Value12,      // Q: XLOPER12 value
  Ref4,         // R: XLOPER, references allowed
  Ref12         // U: XLOPER12, references allowed
};

struct TypeText {
  Letter result = Letter::Value12;
  std::vector<Letter> arguments;
  bool macroEquivalent = false;  // #
  bool isVolatile = false;       // !
  bool threadSafe = false;       // $
};

// Parses a type text. On failure returns nullopt and sets `error` to a
// sentence naming the offending position and letter.
std::optional<TypeText> ParseTypeText(std::u16string_view text, size_t maxArguments,
                                      std::string &error);

// True when `name` can name a worksheet function: a letter, "_" or "\"
// first, then letters, digits, "_" and "."; not a cell address such as B3
// or R1C1; at most 255 characters.
bool IsValidFunctionName(std::u16string_view name);

// The number of names in an argument text ("a,b,[c]" has 3; "" has 0).
size_t CountArgumentNames(std::u16string_view text);

// The letter as written in a type text ("Q", "C%").
const char *LetterName(Letter l);

}  // namespace xllhost
