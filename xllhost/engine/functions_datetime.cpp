// Date and time: the rows of the function table and their procedures, on the
// serial numbers of dates.h (the workbook's 1900 or 1904 system). Serial
// arguments are truncated to whole days where Excel reads a date, and a
// negative serial or one past 31 December 9999 is #NUM!.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "xllhost/engine/dates.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/text_form.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

using Args = std::span<const Value>;
using Kind = Value::Kind;

constexpr double kSecondsPerDay = 86400;
constexpr double kMaxTimePart = 32767;     // TIME's largest hour, minute or second
constexpr double kYearOffsetLimit = 1900;  // DATE's years 0..1899 are counted from 1900
constexpr double kLastYear = 9999;
constexpr int kDaysPerWeek = 7;

Value Error(ErrorCode e) { return Value::error(e); }
bool Given(Args a, size_t i) { return i < a.size() && a[i].kind() != Kind::Missing; }
// An N or I argument's number, or `fallback` when it was omitted.
double NumberOr(Args a, size_t i, double fallback) {
  return Given(a, i) ? a[i].asNumber() : fallback;
}

// A date argument as a whole serial day of the workbook's system; nullopt
// (#NUM!) when negative or past the last day.
std::optional<double> SerialDay(Call &call, double serial) {
  if (serial < 0 || serial >= LastSerial(call.date1904()) + 1) return std::nullopt;
  return std::floor(serial);
}

// The calendar date of a serial as DAY, MONTH, YEAR and DAYS360 read it:
// the date-time rounded to the nearest second first, so that 23:59:59.9
// belongs to the next day.
std::optional<CivilDate> DateOf(Call &call, double serial) {
  return SerialToDate(RoundToSecond(serial), call.date1904());
}

// The calendar date of a whole serial day (already truncated).
CivilDate DayOf(Call &call, double day) { return *SerialToDate(day, call.date1904()); }

// A whole number for the calendar arithmetic, kept within int64 range.
int64_t Whole(double n) {
  constexpr double kBound = 1e15;
  return int64_t(std::clamp(std::trunc(n), -kBound, kBound));
}

// A serial, or #NUM! when there is none.
Value SerialResult(std::optional<double> serial) {
  return serial ? Value::number(*serial) : Error(ErrorCode::Num);
}

// ---- building dates and times --------------------------------------------------

// DATE(year, month, day): years 0..1899 count from 1900, others outside
// 1900..9999 are #NUM!; months and days carry.
Value Date(Call &call, Args a) {
  double year = a[0].asNumber();
  if (year < 0 || year > kLastYear) return Error(ErrorCode::Num);
  if (year < kYearOffsetLimit) year += kYearOffsetLimit;
  return SerialResult(
      DateToSerial(Whole(year), Whole(a[1].asNumber()), Whole(a[2].asNumber()), call.date1904()));
}

// TIME(hour, minute, second): the fraction of a day; each part at most
// 32767, a negative total #NUM!.
Value Time(Call &, Args a) {
  double h = a[0].asNumber(), m = a[1].asNumber(), s = a[2].asNumber();
  if (h > kMaxTimePart || m > kMaxTimePart || s > kMaxTimePart) return Error(ErrorCode::Num);
  double seconds = h * 3600 + m * 60 + s;
  if (seconds < 0) return Error(ErrorCode::Num);
  // The whole day is dropped after the division, as Excel does (its last bits show).
  double days = seconds / kSecondsPerDay;
  return Value::number(days - std::floor(days));
}

// The year that texts without one take: the clock's.
int32_t CurrentYear(Call &call) {
  std::optional<CivilDate> today = SerialToDate(std::floor(call.now()), call.date1904());
  return today ? today->year : 1900;
}

// DATEVALUE(text): the day of a date text; TIMEVALUE(text): the time of a
// time or date-time text. Other texts #VALUE!.
Value DateValue(Call &call, Args a) {
  std::optional<DateTimeText> t =
      ParseDateTimeParts(a[0].asText(), call.date1904(), CurrentYear(call));
  if (!t || !t->hasDate) return Error(ErrorCode::Value);
  return Value::number(std::floor(t->serial));
}

Value TimeValue(Call &call, Args a) {
  std::optional<DateTimeText> t =
      ParseDateTimeParts(a[0].asText(), call.date1904(), CurrentYear(call));
  if (!t) return Error(ErrorCode::Value);
  return Value::number(t->time - std::floor(t->time));
}

Value Now(Call &call, Args) { return Value::number(call.now()); }
Value Today(Call &call, Args) { return Value::number(std::floor(call.now())); }

// ---- parts of a serial -------------------------------------------------------------

enum class DatePart { Year, Month, Day };
template <DatePart part>
Value PartOfDate(Call &call, Args a) {
  std::optional<CivilDate> d = DateOf(call, a[0].asNumber());
  if (!d) return Error(ErrorCode::Num);
  return Value::number(part == DatePart::Year    ? d->year
                       : part == DatePart::Month ? d->month
                                                 : d->day);
}

enum class ClockPart { Hour, Minute, Second };
template <ClockPart part>
Value PartOfTime(Call &call, Args a) {
  double serial = a[0].asNumber();
  if (serial < 0 || serial >= LastSerial(call.date1904()) + 1) return Error(ErrorCode::Num);
  ClockTime t = SerialToClock(serial);
  return Value::number(part == ClockPart::Hour     ? t.hour
                       : part == ClockPart::Minute ? t.minute
                                                   : t.second);
}

// 0 Monday .. 6 Sunday.
int32_t IsoWeekday(double serial, bool date1904) {
  return (SerialWeekday(serial, date1904) + 6) % kDaysPerWeek;
}

// WEEKDAY(serial, [type 1, 2, 3, 11..17]); other types #NUM!.
Value Weekday(Call &call, Args a) {
  std::optional<double> day = SerialDay(call, a[0].asNumber());
  double type = NumberOr(a, 1, 1);
  if (!day) return Error(ErrorCode::Num);
  int32_t sunday0 = SerialWeekday(*day, call.date1904());
  if (type == 1) return Value::number(sunday0 + 1);
  if (type == 2) return Value::number((sunday0 + 6) % kDaysPerWeek + 1);
  if (type == 3) return Value::number((sunday0 + 6) % kDaysPerWeek);
  // 11..17: the week starts on Monday .. Sunday.
  if (type >= 11 && type <= 17) {
    int32_t start = int32_t(type - 10) % kDaysPerWeek;  // 0 Sunday
    return Value::number((sunday0 - start + kDaysPerWeek) % kDaysPerWeek + 1);
  }
  return Error(ErrorCode::Num);
}

// The ISO week number (weeks from Monday, week 1 holding the year's first Thursday).
std::optional<double> IsoWeek(double day, bool date1904) {
  double thursday = day - IsoWeekday(day, date1904) + 3;
  std::optional<CivilDate> d = SerialToDate(std::max(0.0, thursday), date1904);
  if (!d) return std::nullopt;
  std::optional<double> jan1 = DateToSerial(d->year, 1, 1, date1904);
  double first = jan1 ? *jan1 : 0;
  return std::floor((thursday - first) / kDaysPerWeek) + 1;
}

// WEEKNUM(serial, [type 1, 2, 11..17, 21]): week 1 holds 1 January (type 21: ISO weeks).
Value WeekNum(Call &call, Args a) {
  std::optional<double> day = SerialDay(call, a[0].asNumber());
  double type = NumberOr(a, 1, 1);
  if (!day) return Error(ErrorCode::Num);
  if (type == 21) return SerialResult(IsoWeek(*day, call.date1904()));
  int32_t start;  // the first day of the week, 0 Sunday
  if (type == 1 || type == 17)
    start = 0;
  else if (type == 2 || type == 11)
    start = 1;
  else if (type >= 12 && type <= 16)
    start = int32_t(type) - 10;
  else
    return Error(ErrorCode::Num);
  std::optional<double> jan1 = DateToSerial(DayOf(call, *day).year, 1, 1, call.date1904());
  double first = jan1 ? *jan1 : 0;  // 1900's day 0 belongs to its first week
  int32_t lead = (SerialWeekday(first, call.date1904()) - start + kDaysPerWeek) % kDaysPerWeek;
  return Value::number(std::floor((*day - first + lead) / kDaysPerWeek) + 1);
}

Value IsoWeekNum(Call &call, Args a) {
  std::optional<double> day = SerialDay(call, a[0].asNumber());
  if (!day) return Error(ErrorCode::Num);
  return SerialResult(IsoWeek(*day, call.date1904()));
}

// ---- differences -------------------------------------------------------------------

// DAYS(end, start): whole days between the two.
Value Days(Call &call, Args a) {
  std::optional<double> end = SerialDay(call, a[0].asNumber());
  std::optional<double> start = SerialDay(call, a[1].asNumber());
  if (!end || !start) return Error(ErrorCode::Num);
  return Value::number(*end - *start);
}

bool IsLastOfMonth(const CivilDate &d, bool date1904) {
  return d.day == DaysInMonth(d.year, d.month, !date1904);
}

// The 30/360 day count between two dates. US (NASD): a start on its month's
// last day counts as the 30th, and an end on the 31st as the 30th when the
// start is the 30th or later; `februaryEnd` also moves an end on February's
// last day to the 30th when the start is on one (YEARFRAC's basis 0, not
// DAYS360). European: any 31st is the 30th.
double Days360(CivilDate s, CivilDate e, bool european, bool februaryEnd, bool date1904) {
  int32_t d1 = s.day, d2 = e.day;
  if (european) {
    d1 = std::min(d1, 30);
    d2 = std::min(d2, 30);
  } else {
    bool startLast = IsLastOfMonth(s, date1904);
    if (februaryEnd && startLast && s.month == 2 && e.month == 2 && IsLastOfMonth(e, date1904))
      d2 = 30;
    if (startLast) d1 = 30;
    if (d2 == 31 && d1 >= 30) d2 = 30;
  }
  return double(e.year - s.year) * 360 + double(e.month - s.month) * 30 + double(d2 - d1);
}

// DAYS360(start, end, [european=FALSE]).
Value Days360Function(Call &call, Args a) {
  std::optional<CivilDate> s = DateOf(call, a[0].asNumber());
  std::optional<CivilDate> e = DateOf(call, a[1].asNumber());
  if (!s || !e) return Error(ErrorCode::Num);
  bool european = Given(a, 2) && a[2].asBool();
  return Value::number(Days360(*s, *e, european, false, call.date1904()));
}

double YearStart(int32_t year, bool date1904) {
  std::optional<double> s = DateToSerial(year, 1, 1, date1904);
  return s ? *s : 0;
}

// Actual/actual (YEARFRAC's basis 1): the days over the length of the one
// year the period spans, or over the average length of the years it touches.
double ActualYearFraction(double start, double end, const CivilDate &s, const CivilDate &e,
                          bool date1904) {
  auto holdsLeapDay = [&](int32_t year) {
    if (!IsLeapYear(year)) return false;
    std::optional<double> leap = DateToSerial(year, 2, 29, date1904);
    return leap && *leap >= start && *leap <= end;
  };
  bool withinYear =
      s.year == e.year ||
      (e.year == s.year + 1 && (e.month < s.month || (e.month == s.month && e.day <= s.day)));
  if (withinYear) {
    double length = 365;
    if (s.year == e.year ? IsLeapYear(s.year) : holdsLeapDay(s.year) || holdsLeapDay(e.year))
      length = 366;
    return (end - start) / length;
  }
  double years = double(e.year - s.year + 1);
  double average = (YearStart(e.year + 1, date1904) - YearStart(s.year, date1904)) / years;
  return (end - start) / average;
}

// YEARFRAC(start, end, [basis 0..4]): the dates in either order.
Value YearFrac(Call &call, Args a) {
  std::optional<double> start = SerialDay(call, a[0].asNumber());
  std::optional<double> end = SerialDay(call, a[1].asNumber());
  double basis = std::trunc(NumberOr(a, 2, 0));
  if (!start || !end || basis < 0 || basis > 4) return Error(ErrorCode::Num);
  if (*start > *end) std::swap(start, end);
  bool date1904 = call.date1904();
  CivilDate s = DayOf(call, *start), e = DayOf(call, *end);
  switch (int(basis)) {
    case 0:
      return Value::number(Days360(s, e, false, true, date1904) / 360);
    case 1:
      return Value::number(ActualYearFraction(*start, *end, s, e, date1904));
    case 2:
      return Value::number((*end - *start) / 360);
    case 3:
      return Value::number((*end - *start) / 365);
    default:
      return Value::number(Days360(s, e, true, false, date1904) / 360);
  }
}

// DATEDIF(start, end, unit Y M D MD YM YD): a start after the end, or
// another unit, is #NUM!.
Value DateDif(Call &call, Args a) {
  std::optional<double> start = SerialDay(call, a[0].asNumber());
  std::optional<double> end = SerialDay(call, a[1].asNumber());
  if (!start || !end || *start > *end) return Error(ErrorCode::Num);
  bool date1904 = call.date1904();
  CivilDate s = DayOf(call, *start), e = DayOf(call, *end);
  std::u16string unit = FoldText(a[2].asText());
  bool dayBefore = e.day < s.day;
  bool monthDayBefore = e.month < s.month || (e.month == s.month && dayBefore);
  if (unit == u"D") return Value::number(*end - *start);
  if (unit == u"Y") return Value::number(e.year - s.year - (monthDayBefore ? 1 : 0));
  if (unit == u"M")
    return Value::number((e.year - s.year) * 12 + e.month - s.month - (dayBefore ? 1 : 0));
  if (unit == u"YM") return Value::number(((e.month - s.month - (dayBefore ? 1 : 0)) + 12) % 12);
  if (unit == u"MD") {
    if (!dayBefore) return Value::number(e.day - s.day);
    int32_t py = e.month == 1 ? e.year - 1 : e.year, pm = e.month == 1 ? 12 : e.month - 1;
    return Value::number(DaysInMonth(py, pm, !date1904) - s.day + e.day);
  }
  if (unit == u"YD") {
    int32_t year = monthDayBefore ? e.year - 1 : e.year;
    std::optional<double> anniversary = DateToSerial(year, s.month, s.day, date1904);
    if (!anniversary) return Error(ErrorCode::Num);
    return Value::number(*end - *anniversary);
  }
  return Error(ErrorCode::Num);
}

// ---- months ------------------------------------------------------------------------

// EDATE(start, months): the same day so many months on, or the month's last day.
Value EDate(Call &call, Args a) {
  std::optional<double> start = SerialDay(call, a[0].asNumber());
  if (!start) return Error(ErrorCode::Num);
  CivilDate d = DayOf(call, *start);
  int64_t months = int64_t(d.month) + Whole(a[1].asNumber());
  // The same day of the target month, or its last day when it is shorter.
  int64_t months0 = months - 1;
  int64_t year = d.year + (months0 >= 0 ? months0 / 12 : -((-months0 + 11) / 12));
  int32_t month = int32_t(months0 - (year - d.year) * 12) + 1;
  if (year < 0 || year > int64_t(kLastYear)) return Error(ErrorCode::Num);
  int32_t last = DaysInMonth(int32_t(year), month, !call.date1904());
  return SerialResult(DateToSerial(year, month, std::min(d.day, last), call.date1904()));
}

// EOMONTH(start, months): the last day of the month so many months on.
Value EoMonth(Call &call, Args a) {
  std::optional<double> start = SerialDay(call, a[0].asNumber());
  if (!start) return Error(ErrorCode::Num);
  CivilDate d = DayOf(call, *start);
  // Day 0 of the month after is the last day of the month wanted.
  return SerialResult(
      DateToSerial(d.year, int64_t(d.month) + Whole(a[1].asNumber()) + 1, 0, call.date1904()));
}

// ---- working days ------------------------------------------------------------------

// Which weekdays are weekend days, Monday first.
using WeekendMask = std::array<bool, kDaysPerWeek>;

// A weekend argument: a number 1..7 (two days, Saturday-Sunday first) or
// 11..17 (one day, Sunday first), or a text of seven 0/1 from Monday.
// An error value (#NUM! for an unknown number, #VALUE! for a bad text).
std::optional<WeekendMask> ReadWeekend(const Value &v, ErrorCode &error) {
  WeekendMask mask{};
  if (v.kind() == Kind::Missing || v.kind() == Kind::Empty) {
    mask[5] = mask[6] = true;
    return mask;
  }
  if (v.kind() == Kind::Text) {
    const std::u16string &t = v.asText();
    if (t.size() != size_t(kDaysPerWeek)) {
      error = ErrorCode::Value;
      return std::nullopt;
    }
    for (size_t k = 0; k < t.size(); ++k) {
      if (t[k] != u'0' && t[k] != u'1') {
        error = ErrorCode::Value;
        return std::nullopt;
      }
      mask[k] = t[k] == u'1';
    }
    return mask;
  }
  std::optional<double> n = ToNumber(v, error);
  if (!n) return std::nullopt;
  double code = std::trunc(*n);
  if (code >= 1 && code <= 7) {
    // 1: Saturday and Sunday; 2: Sunday and Monday; ... 7: Friday and Saturday.
    int32_t first = (int32_t(code) + 4) % kDaysPerWeek;  // Monday = 0
    mask[size_t(first)] = mask[size_t((first + 1) % kDaysPerWeek)] = true;
    return mask;
  }
  if (code >= 11 && code <= 17) {
    mask[size_t((int32_t(code) - 11 + 6) % kDaysPerWeek)] = true;  // 11 Sunday .. 17 Saturday
    return mask;
  }
  error = ErrorCode::Num;
  return std::nullopt;
}

// The holidays of a range, array or single value as sorted whole serials.
// Empty cells are skipped; a text or an out-of-range date is an error.
std::optional<std::vector<double>> ReadHolidays(Call &call, const Value &v, ErrorCode &error) {
  std::vector<double> days;
  if (v.kind() == Kind::Missing) return days;
  std::optional<Grid> grid = Grid::of(call, v, error);
  if (!grid) return std::nullopt;
  bool ok = true;
  grid->forEachValue([&](int32_t, int32_t, const Value &cell) {
    if (cell.kind() == Kind::Error) {
      error = cell.asError();
      return ok = false;
    }
    std::optional<double> n;
    if (cell.kind() == Kind::Number) n = cell.asNumber();
    if (cell.kind() == Kind::Text) n = ToNumber(cell, error, call.date1904());
    if (cell.kind() == Kind::Bool || (cell.kind() == Kind::Text && !n)) {
      error = ErrorCode::Value;
      return ok = false;
    }
    std::optional<double> day = SerialDay(call, *n);
    if (!day) {
      error = ErrorCode::Num;
      return ok = false;
    }
    days.push_back(*day);
    return true;
  });
  if (!ok) return std::nullopt;
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days;
}

struct WorkCalendar {
  WeekendMask weekend;
  std::vector<double> holidays;
  bool date1904;
  bool isWorkday(double day) const {
    return !weekend[size_t(IsoWeekday(day, date1904))] &&
           !std::binary_search(holidays.begin(), holidays.end(), day);
  }
};

// The weekend (argument `weekendAt`, or Saturday-Sunday when absent) and the
// holidays (argument `holidaysAt`) of a working-days call.
std::optional<WorkCalendar> ReadCalendar(Call &call, Args a, size_t weekendAt, size_t holidaysAt,
                                         ErrorCode &error) {
  WorkCalendar c{};
  c.date1904 = call.date1904();
  std::optional<WeekendMask> weekend = weekendAt < a.size() ? ReadWeekend(a[weekendAt], error)
                                                            : ReadWeekend(Value::missing(), error);
  if (!weekend) return std::nullopt;
  c.weekend = *weekend;
  std::optional<std::vector<double>> holidays =
      ReadHolidays(call, holidaysAt < a.size() ? a[holidaysAt] : Value::missing(), error);
  if (!holidays) return std::nullopt;
  c.holidays = std::move(*holidays);
  return c;
}

// The working days from `from` to `to` inclusive (from <= to).
double CountWorkdays(const WorkCalendar &c, double from, double to) {
  int32_t perWeek = 0;
  for (bool off : c.weekend) perWeek += off ? 0 : 1;
  double span = to - from + 1;
  double weeks = std::floor(span / kDaysPerWeek);
  double count = weeks * perWeek;
  for (double day = from + weeks * kDaysPerWeek; day <= to; ++day)
    if (!c.weekend[size_t(IsoWeekday(day, c.date1904))]) ++count;
  for (double h : c.holidays)
    if (h >= from && h <= to && !c.weekend[size_t(IsoWeekday(h, c.date1904))]) --count;
  return count;
}

// NETWORKDAYS(start, end, [holidays]) and NETWORKDAYS.INTL(start, end, [weekend], [holidays]).
template <bool intl>
Value NetworkDays(Call &call, Args a) {
  std::optional<double> start = SerialDay(call, a[0].asNumber());
  std::optional<double> end = SerialDay(call, a[1].asNumber());
  if (!start || !end) return Error(ErrorCode::Num);
  ErrorCode error = ErrorCode::Value;
  std::optional<WorkCalendar> c = ReadCalendar(call, a, intl ? 2 : a.size(), intl ? 3 : 2, error);
  if (!c) return Error(error);
  if (*start <= *end) return Value::number(CountWorkdays(*c, *start, *end));
  return Value::number(-CountWorkdays(*c, *end, *start));
}

// WORKDAY(start, days, [holidays]) and WORKDAY.INTL(start, days, [weekend], [holidays]).
template <bool intl>
Value WorkDay(Call &call, Args a) {
  std::optional<double> start = SerialDay(call, a[0].asNumber());
  if (!start) return Error(ErrorCode::Num);
  ErrorCode error = ErrorCode::Value;
  std::optional<WorkCalendar> c = ReadCalendar(call, a, intl ? 2 : a.size(), intl ? 3 : 2, error);
  if (!c) return Error(error);
  if (std::all_of(c->weekend.begin(), c->weekend.end(), [](bool off) { return off; }))
    return Error(ErrorCode::Value);
  double days = std::trunc(a[1].asNumber());
  double last = LastSerial(call.date1904());
  if (std::fabs(days) > last) return Error(ErrorCode::Num);
  double step = days < 0 ? -1 : 1;
  double day = *start;
  for (double left = std::fabs(days); left > 0;) {
    day += step;
    if (day < 0 || day > last) return Error(ErrorCode::Num);
    if (c->isWorkday(day)) --left;
  }
  return Value::number(day);
}

constexpr uint16_t kNone = 0;

constexpr FunctionSpec kDateTimeRows[] = {
    {u"DATE", 3, 3, "I", kNone, 65, Date},
    {u"DATEDIF", 3, 3, "NNT", kNone, 351, DateDif},
    {u"DATEVALUE", 1, 1, "T", kNone, 140, DateValue},
    {u"DAY", 1, 1, "N", kNone, 67, PartOfDate<DatePart::Day>},
    {u"DAYS", 2, 2, "N", kPrefixed, -1, Days},
    {u"DAYS360", 2, 3, "NNL", kNone, 220, Days360Function},
    {u"EDATE", 2, 2, "N", kNone, 449, EDate},
    {u"EOMONTH", 2, 2, "N", kNone, 450, EoMonth},
    {u"HOUR", 1, 1, "N", kNone, 71, PartOfTime<ClockPart::Hour>},
    {u"ISOWEEKNUM", 1, 1, "N", kPrefixed, -1, IsoWeekNum},
    {u"MINUTE", 1, 1, "N", kNone, 72, PartOfTime<ClockPart::Minute>},
    {u"MONTH", 1, 1, "N", kNone, 68, PartOfDate<DatePart::Month>},
    {u"NETWORKDAYS", 2, 3, "NNV", kNone, 472, NetworkDays<false>},
    {u"NETWORKDAYS.INTL", 2, 4, "NNSV", kPrefixed, -1, NetworkDays<true>},
    {u"NOW", 0, 0, "N", kVolatile, 74, Now},
    {u"SECOND", 1, 1, "N", kNone, 73, PartOfTime<ClockPart::Second>},
    {u"TIME", 3, 3, "I", kNone, 66, Time},
    {u"TIMEVALUE", 1, 1, "T", kNone, 141, TimeValue},
    {u"TODAY", 0, 0, "N", kVolatile, 221, Today},
    {u"WEEKDAY", 1, 2, "NI", kNone, 70, Weekday},
    {u"WEEKNUM", 1, 2, "NI", kNone, 465, WeekNum},
    {u"WORKDAY", 2, 3, "NNV", kNone, 471, WorkDay<false>},
    {u"WORKDAY.INTL", 2, 4, "NNSV", kPrefixed, -1, WorkDay<true>},
    {u"YEAR", 1, 1, "N", kNone, 69, PartOfDate<DatePart::Year>},
    {u"YEARFRAC", 2, 3, "NNI", kNone, 451, YearFrac},
};

}  // namespace

std::span<const FunctionSpec> DateTimeFunctions() { return kDateTimeRows; }

}  // namespace xllhost
