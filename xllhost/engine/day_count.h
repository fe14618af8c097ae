// Day counts and coupon schedules of the securities functions: the five
// day-count bases (0 US 30/360, 1 actual/actual, 2 actual/360, 3 actual/365,
// 4 European 30/360) and the coupon dates that step back from a maturity
// (or forward from a last coupon) by whole months.
#pragma once

#include <cstdint>
#include <optional>

namespace xllhost {

enum class Basis : int32_t { Us30360 = 0, Actual = 1, Actual360 = 2, Actual365 = 3, Euro30360 = 4 };

// A basis argument (already truncated) as a Basis; nullopt (#NUM!) outside 0..4.
std::optional<Basis> BasisOf(double basis);

// Whether a coupon frequency argument (truncated) is 1, 2 or 4.
bool IsCouponFrequency(double frequency);

// The days from `from` to `to` (whole serial days) as `basis` counts them:
// 30/360 for bases 0 and 4, actual days otherwise. Negative when `to` is
// before `from`.
double DaysBetween(double from, double to, Basis basis, bool date1904);

// The serial `months` months after (before, when negative) `serial`: the same
// day of the month, or the month's last day when the month is shorter or
// `endOfMonth` is set. nullopt when the result leaves the date system.
std::optional<double> AddMonths(double serial, int32_t months, bool endOfMonth, bool date1904);

// Whether a serial day is the last day of its month.
bool IsMonthEnd(double serial, bool date1904);

// The coupon period that holds `settlement` when coupons fall on `anchor`
// and every 12/frequency months before it: previous <= settlement < next,
// and `count` the coupon dates from `next` up to `anchor` inclusive.
// Dates keep the anchor's day of the month (its month end when the anchor
// is one). nullopt when a date leaves the date system or settlement is not
// before `anchor`.
struct CouponPeriod {
  double previous = 0, next = 0;
  int32_t count = 0;
};
std::optional<CouponPeriod> FindCouponPeriod(double settlement, double anchor, int32_t frequency,
                                             bool date1904);

// The coupon date `periods` coupon periods after (before, when negative) `anchor`
// on the anchor's schedule.
std::optional<double> CouponDate(double anchor, int32_t periods, int32_t frequency, bool date1904);

// The length in days of the coupon period [previous, next] as `basis` sizes
// it: actual days for basis 1, 365/frequency for basis 3, 360/frequency otherwise.
double PeriodLength(double previous, double next, Basis basis, int32_t frequency);

}  // namespace xllhost
