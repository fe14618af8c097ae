// Excel's value rules in one place: coercion of a value to a number, text,
// logical or integer, the one value of a range in a scalar place (implicit
// intersection), comparison across types, and the names of error values.
// The operators, the function dispatcher and the C API's xlCoerce use these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "xllhost/engine/value.h"
#include "xllhost/engine/workbook.h"

namespace xllhost {

// A scalar as a number, as arithmetic reads it: TRUE 1, FALSE 0, empty or
// missing 0, a text that reads as a number, date, time, percentage or
// currency (en-US forms) by that number. nullopt with `error` set otherwise
// (#VALUE! for texts and non-scalars, the error itself for an error value).
std::optional<double> ToNumber(const Value &v, ErrorCode &error, bool date1904 = false);

// A scalar as a text: numbers in Excel's General form (15 significant
// digits), TRUE/FALSE, empty as "". Errors give nullopt with `error` set.
std::optional<std::u16string> ToText(const Value &v, ErrorCode &error);

// A scalar as a logical: numbers non-zero TRUE, texts "TRUE"/"FALSE" in any
// case, empty FALSE; other texts #VALUE!.
std::optional<bool> ToLogical(const Value &v, ErrorCode &error);

// A number made an integer: truncated toward zero (most integer arguments)
// or rounded half away from zero (the C API's xltypeInt coercion).
enum class IntegerRule { Truncate, Round };
double ToInteger(double n, IntegerRule rule);

// The one cell of `area` that a formula in `at` reads where one value is
// wanted: the area itself when it is one cell; the cell in `at`'s row for a
// one-column area, in its column for a one-row area; nullopt (#VALUE!) when
// the formula's row or column does not cross the area, or for a larger area.
std::optional<CellAddress> ImplicitIntersection(uint32_t sheetId, const Area &area,
                                                const CellAddress &at);

// Excel's order of scalars: numbers < texts < logicals; texts compared
// case-insensitively; an empty value compares as 0, "" or FALSE, whichever
// the other side is. Returns <0, 0 or >0; errors are not comparable (the
// caller handles them first).
int CompareScalars(const Value &a, const Value &b);
// Numbers that Excel's comparison operators treat as equal (equal to 15
// significant digits).
bool NumbersEqual(double a, double b);

// ERROR.TYPE's number of an error value (#NULL! 1 ... #CALC! 14).
int ErrorTypeNumber(ErrorCode e);
// The error value of an ERROR.TYPE number; nullopt for numbers no error has.
std::optional<ErrorCode> ErrorOfTypeNumber(int type);
// The error an XLL receives for `e`: the C API has no code for the error
// values newer than #GETTING_DATA, which reach XLLs as #VALUE!.
ErrorCode CApiError(ErrorCode e);

// Excel's name of an error value ("#N/A"), and the error value of a name.
const char16_t *ErrorText(ErrorCode e);
std::optional<ErrorCode> ErrorFromText(std::u16string_view name);
// The error value whose name `text` starts with (the longest such name),
// with the name's length in `length`; nullopt when it starts with none.
std::optional<ErrorCode> ErrorLiteralAt(std::u16string_view text, size_t &length);

// A number as a result: infinities and NaN become #NUM!, -0 becomes 0.
Value NumberResult(double r);

// base ^ exponent as Excel's ^ operator and POWER compute it: 0^0 #NUM!,
// 0^negative #DIV/0!, other results through NumberResult.
Value PowerOf(double base, double exponent);

}  // namespace xllhost
