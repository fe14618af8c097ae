// Day counts and coupon schedules of the securities functions (day_count.h):
// the 30/360 counts of bases 0 and 4 on calendar dates, and coupon dates
// taken from one anchor by whole months, so that no month-end drift builds up.
#include "xllhost/engine/day_count.h"

#include <algorithm>
#include <cmath>

#include "xllhost/engine/dates.h"

namespace xllhost {

namespace {

constexpr int32_t kMonthsPerYear = 12;
constexpr double kDaysPer30360Year = 360;
constexpr double kDaysPerActual365Year = 365;
constexpr int32_t kMonthDays30 = 30;
constexpr int64_t kFirstYear = 1900, kLastYear = 9999;  // the date systems' years

bool LastOfMonth(const CivilDate &d, bool date1904) {
  return d.day == DaysInMonth(d.year, d.month, !date1904);
}

// 30/360 days between two dates. US (NASD): a start on its month's last day
// counts as the 30th, an end on February's last day too when the start is
// one, and an end on the 31st as the 30th when the start is the 30th or
// later. European: every 31st is the 30th.
double Days30360(const CivilDate &s, const CivilDate &e, bool european, bool date1904) {
  int32_t d1 = s.day, d2 = e.day;
  if (european) {
    d1 = std::min(d1, kMonthDays30);
    d2 = std::min(d2, kMonthDays30);
  } else {
    bool startLast = LastOfMonth(s, date1904);
    if (startLast && s.month == 2 && e.month == 2 && LastOfMonth(e, date1904)) d2 = kMonthDays30;
    if (startLast) d1 = kMonthDays30;
    if (d2 == 31 && d1 >= kMonthDays30) d2 = kMonthDays30;
  }
  return double(e.year - s.year) * kDaysPer30360Year + double(e.month - s.month) * kMonthDays30 +
         double(d2 - d1);
}

}  // namespace

std::optional<Basis> BasisOf(double basis) {
  if (basis < 0 || basis > 4) return std::nullopt;
  return Basis(int32_t(basis));
}

bool IsCouponFrequency(double frequency) {
  return frequency == 1 || frequency == 2 || frequency == 4;
}

double DaysBetween(double from, double to, Basis basis, bool date1904) {
  if (basis != Basis::Us30360 && basis != Basis::Euro30360) return to - from;
  std::optional<CivilDate> s = SerialToDate(from, date1904), e = SerialToDate(to, date1904);
  if (!s || !e) return to - from;
  return Days30360(*s, *e, basis == Basis::Euro30360, date1904);
}

std::optional<double> AddMonths(double serial, int32_t months, bool endOfMonth, bool date1904) {
  std::optional<CivilDate> d = SerialToDate(serial, date1904);
  if (!d) return std::nullopt;
  int64_t total = int64_t(d->year) * kMonthsPerYear + (d->month - 1) + months;
  int64_t year = total / kMonthsPerYear;
  if (total < 0 || year < kFirstYear || year > kLastYear) return std::nullopt;
  int32_t month = int32_t(total % kMonthsPerYear) + 1;
  int32_t last = DaysInMonth(int32_t(year), month, !date1904);
  int32_t day = endOfMonth ? last : std::min(std::max(d->day, 1), last);
  return CalendarDateToSerial(int32_t(year), month, day, date1904);
}

bool IsMonthEnd(double serial, bool date1904) {
  std::optional<CivilDate> d = SerialToDate(serial, date1904);
  return d && LastOfMonth(*d, date1904);
}

std::optional<double> CouponDate(double anchor, int32_t periods, int32_t frequency, bool date1904) {
  return AddMonths(anchor, periods * (kMonthsPerYear / frequency), IsMonthEnd(anchor, date1904),
                   date1904);
}

std::optional<CouponPeriod> FindCouponPeriod(double settlement, double anchor, int32_t frequency,
                                             bool date1904) {
  if (settlement >= anchor) return std::nullopt;
  // A first estimate from the years between, then exact steps.
  int32_t back = int32_t(std::floor((anchor - settlement) / 366 * frequency));
  std::optional<double> previous = CouponDate(anchor, -back, frequency, date1904);
  while (previous && *previous <= settlement && back > 0) {
    --back;
    previous = CouponDate(anchor, -back, frequency, date1904);
  }
  while (previous && *previous > settlement) {
    ++back;
    previous = CouponDate(anchor, -back, frequency, date1904);
  }
  if (!previous) return std::nullopt;
  std::optional<double> next = CouponDate(anchor, -(back - 1), frequency, date1904);
  if (!next) return std::nullopt;
  return CouponPeriod{*previous, *next, back};
}

double PeriodLength(double previous, double next, Basis basis, int32_t frequency) {
  switch (basis) {
    case Basis::Actual:
      return next - previous;
    case Basis::Actual365:
      return kDaysPerActual365Year / frequency;
    default:
      return kDaysPer30360Year / frequency;
  }
}

}  // namespace xllhost
