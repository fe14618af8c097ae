// Excel's text form of values: how a number, a logical value or an error
// reads as text, in coercion, in printed results and in CSV output alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "xllhost/engine/value.h"

namespace xllhost {

// A number rounded to 15 significant digits, no trailing zeros or point;
// plain digits for magnitudes in [1E-9, 1E15), otherwise d.dddE+XX; -0 is 0.
std::string NumberToText(double n);

// The text of a scalar as Excel shows it: numbers as above, TRUE/FALSE,
// error names, texts unchanged, an empty cell as "". Arrays and references
// have no text form (nullopt).
std::optional<std::u16string> ScalarToText(const Value &v);

// A value as xllhost prints it: a scalar as ScalarToText shows it, an
// array as {a,b;c,d}, an omitted argument or a reference as "".
std::string DisplayText(const Value &v);

// A text read as a number the way Excel reads "12" or " 1.5E3 ": nullopt
// when it is not one.
std::optional<double> TextToNumber(std::u16string_view text);

// UTF-8 <-> UTF-16 for files and the terminal; invalid UTF-8 becomes U+FFFD.
std::u16string FromUtf8(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);

// Appends the UTF-8 form of `s` to `out`; lone surrogates become U+FFFD.
void AppendUtf8(std::u16string_view s, std::string &out);

// Appends the UTF-16 form of `utf8` to `out`, invalid sequences as U+FFFD.
// Returns the byte offset of the first invalid sequence, or npos.
size_t DecodeUtf8(std::string_view utf8, std::u16string &out);

// Case folding for Excel's case-insensitive text comparisons (upper case of
// Latin, Greek and Cyrillic letters; other characters unchanged).
char16_t FoldCase(char16_t c);
std::u16string FoldText(std::u16string_view s);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b);  // <0, 0, >0

}  // namespace xllhost
