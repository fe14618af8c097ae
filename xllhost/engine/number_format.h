// Excel's number format codes as TEXT, FIXED and DOLLAR apply them: digit
// placeholders, grouping and scaling commas, percent, scientific, fractions,
// literals, sections with conditions, the date and time codes, General.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace xllhost {

// `value` shown with the format `code` in en-US conventions. The serial
// date system matters for the date codes. nullopt when the code cannot be
// applied (a date code with a negative or too large serial, a malformed
// code): TEXT's #VALUE!.
std::optional<std::u16string> FormatNumber(double value, std::u16string_view code, bool date1904);

// A text shown with the format `code`: its text section (the fourth, or
// the only one holding @) with @ replaced by the text; the text unchanged
// when the code has no text section.
std::u16string FormatTextValue(std::u16string_view text, std::u16string_view code);

// `value` in Excel's General form for a cell of standard width: at most 11
// characters besides the sign, switching to d.ddddE+XX when the fixed form
// would need more or for magnitudes below 1E-4 or not below 1E11.
std::u16string FormatGeneral(double value);

}  // namespace xllhost
