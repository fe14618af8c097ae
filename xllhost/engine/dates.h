// Excel's serial dates and times: day numbers in the 1900 system (with its
// fictitious 29 February 1900, serial 60) and the 1904 system, their
// calendar parts, and the en-US texts Excel reads as dates and times.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace xllhost {

// The largest serial day of each system: 31 December 9999.
constexpr double kLastSerial1900 = 2958465;
constexpr double kLastSerial1904 = 2957003;
// Days between the two systems' day 0 (1904 serial + this = 1900 serial).
constexpr int32_t kDays1904Offset = 1462;

struct CivilDate {
  int32_t year = 1900;
  int32_t month = 1;  // 1..12
  int32_t day = 0;    // 1..31; 0 only for serial 0 of the 1900 system (0 January 1900)
};

struct ClockTime {
  int32_t hour = 0, minute = 0, second = 0;  // the time of day rounded to whole seconds
};

// The last serial day of the workbook's system.
double LastSerial(bool date1904);

// The calendar date of the serial day floor(serial). 1900 system: 0 is
// 0 January 1900, 60 is 29 February 1900; 1904 system: 0 is 1 January 1904.
// nullopt for negative serials and serials past 31 December 9999.
std::optional<CivilDate> SerialToDate(double serial, bool date1904);

// The serial day of year/month/day after Excel's carrying: months past 12 or
// below 1 move into other years, days past the month's end or below 1 into
// other months (1900 system: 29 February 1900 exists). The year is taken as
// given (DATE's 0..1899 -> +1900 rule is the caller's). nullopt when the
// result is before the system's day 0 or after 31 December 9999.
std::optional<double> DateToSerial(int64_t year, int64_t month, int64_t day, bool date1904);

// The serial of a real Gregorian date (no carrying): as DateToSerial, but
// nullopt for a day the month does not have, except 29 February 1900 in the
// 1900 system.
std::optional<double> CalendarDateToSerial(int32_t year, int32_t month, int32_t day, bool date1904);

// Days in `month` of `year` (February 1900 has 29 in Excel's 1900 system
// when `excel1900` is true).
int32_t DaysInMonth(int32_t year, int32_t month, bool excel1900 = false);
bool IsLeapYear(int32_t year);

// The time of day of a serial, as HOUR, MINUTE and SECOND read it: the
// fraction of the day rounded to the nearest second (a fraction that rounds
// to 24:00:00 gives 0:00:00). `serial` must be finite and non-negative.
ClockTime SerialToClock(double serial);

// A serial date-time rounded to the nearest whole second.
double RoundToSecond(double serial);

// The day of the week of a serial day: 0 Sunday .. 6 Saturday, as Excel
// counts (1900 system: serial 1 is a Sunday, the fictitious 29 February
// included).
int32_t SerialWeekday(double serial, bool date1904);

// A text read as a date, a time or both, in the en-US forms Excel accepts:
// "1/2/2024", "2024-01-02", "2024/1/2", "Jan 2, 2024", "2-Jan-2024",
// "January 2024", "2-Jan", "12:30", "12:30:15 PM", "12:30:15.25",
// "1/2/2024 12:30", ... Spaces around a time alone are ignored; a text with
// a date and spaces around it is not read as a date. The result
// is the serial (day plus fraction) in the given system; nullopt when the
// text is not a date or time, or its date is out of the system's range.
std::optional<double> ParseDateTimeText(std::u16string_view text, bool date1904);

// What a date-time text holds: its serial, and which of a date and a time it
// names (DATEVALUE wants a date, TIMEVALUE takes the time of either).
struct DateTimeText {
  double serial = 0;  // the day plus the time
  double time = 0;    // the time part alone, in days (24:00 is 1)
  bool hasDate = false, hasTime = false;
};
// As ParseDateTimeText, with the year that forms without one ("2-Jan",
// "1/2") take: `currentYear`, or the system clock's year when absent.
std::optional<DateTimeText> ParseDateTimeParts(std::u16string_view text, bool date1904,
                                               std::optional<int32_t> currentYear);

}  // namespace xllhost
