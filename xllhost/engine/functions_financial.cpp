// Financial functions: the time value of money (PV, FV, PMT, NPER, RATE and
// their parts), cash-flow series (NPV, IRR, MIRR, XNPV, XIRR), depreciation,
// and securities with their coupon schedules and day counts (day_count.h).
// Dates arrive as serial numbers and are truncated to whole days.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "xllhost/engine/dates.h"
#include "xllhost/engine/day_count.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

using Args = std::span<const Value>;
using Kind = Value::Kind;

constexpr double kPercent = 100;  // securities are priced per 100 of face value
constexpr double kDaysPerYear = 365;
constexpr double kTbillDaysPerYear = 360;
constexpr int32_t kMonthsPerYear = 12;
// Most periods one call steps through one by one (CUMIPMT, CUMPRINC, VDB):
// past it the call gives #NUM! and says so, rather than run for hours.
constexpr double kMaxPeriodSteps = 1 << 20;

Value Error(ErrorCode e) { return Value::error(e); }
Value Num() { return Error(ErrorCode::Num); }
bool Given(Args a, size_t i) { return i < a.size() && a[i].kind() != Kind::Missing; }
// An N or I argument's number, or `fallback` when it was omitted.
double NumberOr(Args a, size_t i, double fallback) {
  return Given(a, i) ? a[i].asNumber() : fallback;
}
// A payment-timing argument: any non-zero number is "at the period's start".
double TypeOf(Args a, size_t i) { return NumberOr(a, i, 0) != 0 ? 1 : 0; }
// A date argument as its whole serial day.
double DayOf(Args a, size_t i) { return std::floor(a[i].asNumber()); }
// #NUM! with a note that `function` would step through too many periods.
Value TooManyPeriods(Call &call, const char *function) {
  call.note(std::string(function) + ": more than 2^20 periods to step through (#NUM!)");
  return Num();
}
// A date argument that must be a day of the workbook's system.
bool ValidDay(Call &call, double day) { return day >= 0 && day <= LastSerial(call.date1904()); }

// ---- the time value of money --------------------------------------------------------------

// (1 + rate)^nper: what one unit grows to over nper periods.
double Growth(double rate, double nper) { return std::pow(1 + rate, nper); }
// (1 + rate)^nper − 1 over rate, the growth of a unit annuity; nper when rate is 0.
double AnnuityFactor(double rate, double nper) {
  return rate == 0 ? nper : (Growth(rate, nper) - 1) / rate;
}

// The future value: minus the balance after nper periods of payments pmt
// (at the period's start when type is 1) on a present value pv.
double FutureValue(double rate, double nper, double pmt, double pv, double type) {
  return -(pv * Growth(rate, nper) + pmt * (1 + rate * type) * AnnuityFactor(rate, nper));
}

// The payment; no payment at rates of −1 or below (NaN, #NUM!).
double Payment(double rate, double nper, double pv, double fv, double type) {
  if (rate == 0) return -(pv + fv) / nper;
  if (rate <= -1) return std::nan("");
  return -(fv + pv * Growth(rate, nper)) / ((1 + rate * type) * AnnuityFactor(rate, nper));
}

// The interest part of payment `per` (1-based): the balance after per − 1
// periods times the rate, none in the first period of payments in advance.
double InterestPart(double rate, double per, double nper, double pv, double fv, double type) {
  double pmt = Payment(rate, nper, pv, fv, type);
  if (type == 1 && per == 1) return 0;
  double interest = FutureValue(rate, per - 1, pmt, pv, type) * rate;
  return type == 1 ? interest / (1 + rate) : interest;
}

// FV(rate, nper, pmt, [pv=0], [type=0]).
Value Fv(Call &, Args a) {
  return NumberResult(FutureValue(a[0].asNumber(), a[1].asNumber(), a[2].asNumber(),
                                  NumberOr(a, 3, 0), TypeOf(a, 4)));
}

// PV(rate, nper, pmt, [fv=0], [type=0]).
Value Pv(Call &, Args a) {
  double rate = a[0].asNumber(), nper = a[1].asNumber(), pmt = a[2].asNumber();
  double fv = NumberOr(a, 3, 0), type = TypeOf(a, 4);
  if (rate == 0) return NumberResult(-(fv + pmt * nper));
  double growth = Growth(rate, nper);  // 0 at rate −1
  if (growth == 0) return Error(ErrorCode::Div0);
  return NumberResult(-(fv + pmt * (1 + rate * type) * AnnuityFactor(rate, nper)) / growth);
}

// PMT(rate, nper, pv, [fv=0], [type=0]): nper 0 is #NUM!.
Value Pmt(Call &, Args a) {
  double nper = a[1].asNumber();
  if (nper == 0) return Num();
  return NumberResult(
      Payment(a[0].asNumber(), nper, a[2].asNumber(), NumberOr(a, 3, 0), TypeOf(a, 4)));
}

// NPER(rate, pmt, pv, [fv=0], [type=0]).
Value Nper(Call &, Args a) {
  double rate = a[0].asNumber(), pmt = a[1].asNumber(), pv = a[2].asNumber();
  double fv = NumberOr(a, 3, 0), type = TypeOf(a, 4);
  if (rate == 0) {
    if (pmt == 0) return Num();
    return NumberResult(-(pv + fv) / pmt);
  }
  double due = pmt * (1 + rate * type);
  double ratio = (due - fv * rate) / (due + pv * rate);
  if (!(ratio > 0)) return Num();
  return NumberResult(std::log(ratio) / std::log1p(rate));
}

// IPMT(rate, per, nper, pv, [fv], [type]): per within 1..nper.
Value Ipmt(Call &, Args a) {
  double rate = a[0].asNumber(), per = a[1].asNumber(), nper = a[2].asNumber();
  if (per < 1 || per >= nper + 1) return Num();
  return NumberResult(
      InterestPart(rate, per, nper, a[3].asNumber(), NumberOr(a, 4, 0), TypeOf(a, 5)));
}

// PPMT(rate, per, nper, pv, [fv], [type]): the payment less its interest.
Value Ppmt(Call &, Args a) {
  double rate = a[0].asNumber(), per = a[1].asNumber(), nper = a[2].asNumber();
  if (per < 1 || per >= nper + 1) return Num();
  double pv = a[3].asNumber(), fv = NumberOr(a, 4, 0), type = TypeOf(a, 5);
  return NumberResult(Payment(rate, nper, pv, fv, type) -
                      InterestPart(rate, per, nper, pv, fv, type));
}

// CUMIPMT / CUMPRINC(rate, nper, pv, start, end, type): the interest (or
// principal) of payments start..end. rate, nper, pv positive, 1 <= start <=
// end <= nper, type 0 or 1; anything else #NUM!.
template <bool kPrincipal>
Value Cumulative(Call &call, Args a) {
  double rate = a[0].asNumber(), nper = a[1].asNumber(), pv = a[2].asNumber();
  double start = std::trunc(a[3].asNumber()), end = std::trunc(a[4].asNumber());
  double type = a[5].asNumber();
  if (rate <= 0 || nper <= 0 || pv <= 0 || start < 1 || end < start || end > nper ||
      (type != 0 && type != 1))
    return Num();
  if (end - start >= kMaxPeriodSteps)
    return TooManyPeriods(call, kPrincipal ? "CUMPRINC" : "CUMIPMT");
  // Period by period, as the parts sum exactly then (the first period's
  // interest is pv × rate to the last digit); one step per payment.
  double pmt = Payment(rate, nper, pv, 0, type), sum = 0;
  for (double per = start; per <= end; ++per) {
    double interest = InterestPart(rate, per, nper, pv, 0, type);
    sum += kPrincipal ? pmt - interest : interest;
  }
  return NumberResult(sum);
}

// ISPMT(rate, per, nper, pv): the interest of period per under equal
// principal repayments; nper 0 is #DIV/0!.
Value Ispmt(Call &, Args a) {
  double nper = a[2].asNumber();
  if (nper == 0) return Error(ErrorCode::Div0);
  return NumberResult(a[3].asNumber() * a[0].asNumber() * (a[1].asNumber() / nper - 1));
}

// PDURATION(rate, pv, fv): periods for pv to grow to fv; all positive.
Value Pduration(Call &, Args a) {
  double rate = a[0].asNumber(), pv = a[1].asNumber(), fv = a[2].asNumber();
  if (rate <= 0 || pv <= 0 || fv <= 0) return Num();
  return NumberResult((std::log(fv) - std::log(pv)) / std::log1p(rate));
}

// RRI(nper, pv, fv): the rate of growth from pv to fv over nper periods.
Value Rri(Call &, Args a) {
  double nper = a[0].asNumber(), pv = a[1].asNumber(), fv = a[2].asNumber();
  if (nper <= 0 || pv == 0) return Num();
  return NumberResult(std::pow(fv / pv, 1 / nper) - 1);
}

// EFFECT(nominal, npery) and NOMINAL(effect, npery): npery truncated, >= 1;
// the rate positive.
Value Effect(Call &, Args a) {
  double rate = a[0].asNumber(), periods = std::trunc(a[1].asNumber());
  if (rate <= 0 || periods < 1) return Num();
  return NumberResult(std::expm1(periods * std::log1p(rate / periods)));
}

Value Nominal(Call &, Args a) {
  double rate = a[0].asNumber(), periods = std::trunc(a[1].asNumber());
  if (rate <= 0 || periods < 1) return Num();
  return NumberResult(periods * std::expm1(std::log1p(rate) / periods));
}

// What an empty cell means in a series of numbers.
enum class EmptyCell { Zero, Skip, Fail };

// The numbers of a schedule or cash-flow argument in row-major order:
// texts and logicals #VALUE!, errors themselves, an empty cell 0, nothing
// or #NUM! by `empty`.
std::optional<ErrorCode> ReadSeries(Call &call, const Value &v, EmptyCell empty,
                                    std::vector<double> &out) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Grid> grid = Grid::of(call, v, error);
  if (!grid) return error;
  for (int32_t r = 0; r < grid->rows(); ++r) {
    for (int32_t c = 0; c < grid->columns(); ++c) {
      Value cell = grid->at(r, c);
      switch (cell.kind()) {
        case Kind::Number:
          out.push_back(cell.asNumber());
          break;
        case Kind::Empty:
        case Kind::Missing:
          if (empty == EmptyCell::Fail) return ErrorCode::Num;
          if (empty == EmptyCell::Zero) out.push_back(0);
          break;
        case Kind::Error:
          return cell.asError();
        default:
          return ErrorCode::Value;
      }
    }
  }
  return std::nullopt;
}

// FVSCHEDULE(principal, schedule): the principal grown by each rate.
Value Fvschedule(Call &call, Args a) {
  std::vector<double> rates;
  if (std::optional<ErrorCode> e = ReadSeries(call, a[1], EmptyCell::Zero, rates)) return Error(*e);
  double value = a[0].asNumber();
  for (double r : rates) value *= 1 + r;
  return NumberResult(value);
}

// 10^digits of the fraction's denominator: 16 -> 100, 8 -> 10, 100 -> 1000.
double DenominatorScale(double fraction) { return std::pow(10, std::ceil(std::log10(fraction))); }

// DOLLARDE(fractional, fraction) and DOLLARFR(decimal, fraction), former
// Analysis ToolPak functions (a logical argument is #VALUE!, as Excel saved
// in DOLLARs.xlsx): fraction truncated; below 0 #NUM!, below 1 #DIV/0!.
template <bool kToDecimal>
Value DollarConversion(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<double> given = ToolPakNumber(a[0], error, call.date1904());
  std::optional<double> per = given ? ToolPakNumber(a[1], error, call.date1904()) : std::nullopt;
  if (!per) return Error(error);
  double value = *given, fraction = std::trunc(*per);
  if (fraction < 0) return Num();
  if (fraction < 1) return Error(ErrorCode::Div0);
  double whole = std::trunc(value), part = value - whole;
  double scale = DenominatorScale(fraction);
  return NumberResult(whole + (kToDecimal ? part * scale / fraction : part * fraction / scale));
}

// ---- cash-flow series -----------------------------------------------------------------------

// Sum of flows[i] / (1 + rate)^(i + first), and its derivative in rate:
// NPV discounts the first flow one period (first 1), IRR not at all (0).
double PresentValue(double rate, const std::vector<double> &flows, int first,
                    double *derivative = nullptr) {
  double value = 0, slope = 0;
  for (size_t i = 0; i < flows.size(); ++i) {
    double t = double(i) + first;
    value += flows[i] / std::pow(1 + rate, t);
    slope -= t * flows[i] / std::pow(1 + rate, t + 1);
  }
  if (derivative) *derivative = slope;
  return value;
}

// NPV(rate, value1, ...): ranges give their numbers, direct arguments are coerced.
Value Npv(Call &call, Args a) {
  double rate = a[0].asNumber();
  if (rate == -1) return Error(ErrorCode::Div0);
  std::vector<double> flows;
  if (std::optional<ErrorCode> e = CollectNumbers(call, a.subspan(1), Aggregate::Numbers, flows))
    return Error(*e);
  return NumberResult(PresentValue(rate, flows, 1));
}

// The sum of the amounts' sizes: the scale a solver's residual is judged by.
double SizeOf(const std::vector<double> &flows) {
  double sum = 0;
  for (double v : flows) sum += std::abs(v);
  return sum;
}

// Whether the flows hold a positive and a negative amount (a rate exists only then).
bool HasBothSigns(const std::vector<double> &flows) {
  bool positive = std::any_of(flows.begin(), flows.end(), [](double v) { return v > 0; });
  bool negative = std::any_of(flows.begin(), flows.end(), [](double v) { return v < 0; });
  return positive && negative;
}

// Newton's method on f from `guess`: the root once a step is within
// `tolerance` and f there is within a millionth of `scale` (the size of the
// amounts) of 0, refined by one more step; nullopt after `tries` steps. A
// step that would leave the rates above −1 goes halfway to −1 instead.
template <class F>
std::optional<double> SolveRate(F &&f, double guess, int tries, double tolerance, double scale) {
  constexpr double kResidual = 1e-6;
  double rate = guess;
  for (int i = 0; i < tries; ++i) {
    double slope = 0, value = f(rate, slope);
    if (!std::isfinite(value) || slope == 0 || !std::isfinite(slope)) return std::nullopt;
    double next = rate - value / slope;
    if (!std::isfinite(next)) return std::nullopt;
    if (next <= -1) next = (rate - 1) / 2;
    if (std::abs(next - rate) <= tolerance) {
      // One more step takes the converged rate to full precision.
      double polishSlope = 0, residual = f(next, polishSlope);
      if (!(std::abs(residual) <= kResidual * scale)) return std::nullopt;
      double polished = polishSlope != 0 ? next - residual / polishSlope : next;
      return std::isfinite(polished) && polished > -1 ? polished : next;
    }
    rate = next;
  }
  return std::nullopt;
}

// `g` as SolveRate wants it: its value, and a central-difference slope.
template <class G>
auto WithNumericSlope(G &&g) {
  return [&g](double x, double &slope) {
    constexpr double kStep = 1e-8;
    slope = (g(x + kStep) - g(x - kStep)) / (2 * kStep);
    return g(x);
  };
}

constexpr int kIrrTries = 20;
constexpr int kXirrTries = 100;
constexpr double kIrrTolerance = 1e-7;   // 0.00001 percent
constexpr double kXirrTolerance = 1e-8;  // 0.000001 percent
constexpr double kDefaultGuess = 0.1;

// IRR(values, [guess=10%]): the rate where the flows' NPV (the first flow
// undiscounted) is 0; #NUM! without flows of both signs or without
// convergence.
Value Irr(Call &call, Args a) {
  std::vector<double> flows;
  if (std::optional<ErrorCode> e = CollectNumbers(call, a.first(1), Aggregate::Numbers, flows))
    return Error(*e);
  double guess = NumberOr(a, 1, kDefaultGuess);
  if (guess <= -1) return Error(ErrorCode::Value);
  if (!HasBothSigns(flows)) return Num();
  auto f = [&](double rate, double &slope) { return PresentValue(rate, flows, 0, &slope); };
  std::optional<double> rate = SolveRate(f, guess, kIrrTries, kIrrTolerance, SizeOf(flows));
  return rate ? NumberResult(*rate) : Num();
}

// MIRR(values, finance_rate, reinvest_rate): negative flows financed,
// positive ones reinvested; #DIV/0! without flows of both signs.
Value Mirr(Call &call, Args a) {
  std::vector<double> flows;
  if (std::optional<ErrorCode> e = CollectNumbers(call, a.first(1), Aggregate::Numbers, flows))
    return Error(*e);
  double finance = a[1].asNumber(), reinvest = a[2].asNumber();
  if (!HasBothSigns(flows)) return Error(ErrorCode::Div0);
  double n = double(flows.size()), gains = 0, costs = 0;
  for (size_t i = 0; i < flows.size(); ++i) {
    double t = double(i);
    if (flows[i] > 0) gains += flows[i] * std::pow(1 + reinvest, n - 1 - t);
    if (flows[i] < 0) costs += flows[i] / std::pow(1 + finance, t);
  }
  return NumberResult(std::pow(-gains / costs, 1 / (n - 1)) - 1);
}

// The flows and dates of XNPV and XIRR: as many of each, numbers only,
// dates truncated and none before the first. A text or logical among the
// values gives `badValue`, an empty value cell `emptyValue`'s outcome.
struct DatedFlows {
  std::vector<double> values, days;
};
std::optional<ErrorCode> ReadDatedFlows(Call &call, const Value &values, const Value &dates,
                                        ErrorCode badValue, EmptyCell emptyValue, DatedFlows &out) {
  if (std::optional<ErrorCode> e = ReadSeries(call, values, emptyValue, out.values))
    return *e == ErrorCode::Value ? badValue : *e;
  if (std::optional<ErrorCode> e = ReadSeries(call, dates, EmptyCell::Fail, out.days)) return *e;
  if (out.values.size() != out.days.size() || out.values.empty()) return ErrorCode::Num;
  for (double &day : out.days) {
    day = std::floor(day);
    if (!ValidDay(call, day)) return ErrorCode::Num;
    if (day < out.days.front()) return ErrorCode::Num;
  }
  return std::nullopt;
}

// The flows discounted to the first date over years of 365 days, and the
// derivative in rate.
double DatedValue(double rate, const DatedFlows &f, double *derivative = nullptr) {
  double value = 0, slope = 0;
  for (size_t i = 0; i < f.values.size(); ++i) {
    double t = (f.days[i] - f.days[0]) / kDaysPerYear;
    value += f.values[i] / std::pow(1 + rate, t);
    slope -= t * f.values[i] / std::pow(1 + rate, t + 1);
  }
  if (derivative) *derivative = slope;
  return value;
}

// XNPV(rate, values, dates).
Value Xnpv(Call &call, Args a) {
  double rate = a[0].asNumber();
  DatedFlows flows;
  if (std::optional<ErrorCode> e =
          ReadDatedFlows(call, a[1], a[2], ErrorCode::Num, EmptyCell::Fail, flows))
    return Error(*e);
  if (rate < 0) return Num();
  return NumberResult(DatedValue(rate, flows));
}

// XIRR(values, dates, [guess=10%]).
Value Xirr(Call &call, Args a) {
  DatedFlows flows;
  if (std::optional<ErrorCode> e =
          ReadDatedFlows(call, a[0], a[1], ErrorCode::Value, EmptyCell::Zero, flows))
    return Error(*e);
  if (!HasBothSigns(flows.values)) return Num();
  auto f = [&](double rate, double &slope) { return DatedValue(rate, flows, &slope); };
  std::optional<double> rate =
      SolveRate(f, NumberOr(a, 2, kDefaultGuess), kXirrTries, kXirrTolerance, SizeOf(flows.values));
  return rate ? NumberResult(*rate) : Num();
}

// RATE(nper, pmt, pv, [fv=0], [type=0], [guess=10%]).
Value Rate(Call &, Args a) {
  double nper = a[0].asNumber(), pmt = a[1].asNumber(), pv = a[2].asNumber();
  double fv = NumberOr(a, 3, 0), type = TypeOf(a, 4);
  if (nper <= 0) return Num();
  // The annuity equation pv·g + pmt·(1 + rate·type)·A + fv = 0 is FutureValue = fv.
  auto balance = [&](double rate) { return FutureValue(rate, nper, pmt, pv, type) - fv; };
  constexpr int kRateTries = 20;
  constexpr double kRateTolerance = 1e-7;
  std::optional<double> rate =
      SolveRate(WithNumericSlope(balance), NumberOr(a, 5, kDefaultGuess), kRateTries,
                kRateTolerance, std::abs(pv) + std::abs(pmt) * nper + std::abs(fv));
  return rate ? NumberResult(*rate) : Num();
}

// ---- depreciation ---------------------------------------------------------------------------

// SLN(cost, salvage, life).
Value Sln(Call &, Args a) {
  double life = a[2].asNumber();
  if (life == 0) return Error(ErrorCode::Div0);
  return NumberResult((a[0].asNumber() - a[1].asNumber()) / life);
}

// SYD(cost, salvage, life, per): life and per positive, per <= life.
Value Syd(Call &, Args a) {
  double cost = a[0].asNumber(), salvage = a[1].asNumber(), life = a[2].asNumber();
  double per = a[3].asNumber();
  if (life <= 0 || per <= 0 || per > life) return Num();
  return NumberResult((cost - salvage) * (life - per + 1) * 2 / (life * (life + 1)));
}

// DB(cost, salvage, life, period, [month=12]): fixed declining balance at a
// rate rounded to three decimals; the first year holds `month` months.
Value Db(Call &, Args a) {
  double cost = a[0].asNumber(), salvage = a[1].asNumber(), life = a[2].asNumber();
  double period = std::trunc(a[3].asNumber()), month = std::trunc(NumberOr(a, 4, 12));
  if (cost < 0 || salvage < 0 || life <= 0 || period <= 0 || month <= 0 || month > 12) return Num();
  double lastPeriod = month < kMonthsPerYear ? life + 1 : life;
  if (period > lastPeriod) return Num();
  if (cost == 0) return Value::number(0);
  constexpr double kRateDigits = 1000;
  double rate = std::round((1 - std::pow(salvage / cost, 1 / life)) * kRateDigits) / kRateDigits;
  double taken = cost * rate * month / kMonthsPerYear, current = taken;
  for (double p = 2; p <= period && current != 0; ++p) {  // once 0, 0 for good
    current = p == life + 1 ? (cost - taken) * rate * (kMonthsPerYear - month) / kMonthsPerYear
                            : (cost - taken) * rate;
    taken += current;
  }
  return NumberResult(current);
}

// The declining-balance depreciation of period `period` (1-based, may be
// fractional): the book value at its start times factor/life, never taking
// the value below salvage.
double DecliningPeriod(double cost, double salvage, double life, double period, double factor) {
  double keep = 1 - factor / life;
  double before = keep <= 0 ? (period > 1 ? cost : 0) : cost * (1 - std::pow(keep, period - 1));
  double value = cost - before;
  double amount = keep <= 0 && period > 1 ? 0 : value * std::min(factor / life, 1.0);
  return std::max(0.0, std::min(amount, value - salvage));
}

// DDB(cost, salvage, life, period, [factor=2]).
Value Ddb(Call &, Args a) {
  double cost = a[0].asNumber(), salvage = a[1].asNumber(), life = a[2].asNumber();
  double period = a[3].asNumber(), factor = NumberOr(a, 4, 2);
  if (cost < 0 || salvage < 0 || life <= 0 || period <= 0 || period > life || factor <= 0)
    return Num();
  return NumberResult(DecliningPeriod(cost, salvage, life, period, factor));
}

// VDB(cost, salvage, life, start, end, [factor=2], [no_switch=FALSE]): the
// depreciation between two (possibly fractional) periods. Each whole period
// takes the declining balance, or once the straight line over the remaining
// life gives more (unless no_switch) that line; a period partly inside
// counts its share. One step per period up to end or until the book value
// reaches salvage.
Value Vdb(Call &call, Args a) {
  double cost = a[0].asNumber(), salvage = a[1].asNumber(), life = a[2].asNumber();
  double start = a[3].asNumber(), end = a[4].asNumber(), factor = NumberOr(a, 5, 2);
  bool noSwitch = Given(a, 6) && a[6].asNumber() != 0;
  if (cost < 0 || salvage < 0 || life <= 0 || start < 0 || end < start || end > life || factor <= 0)
    return Num();
  if (end >= kMaxPeriodSteps) return TooManyPeriods(call, "VDB");
  double value = cost, total = 0, straightAmount = 0;
  bool straight = false;
  for (double p = 1; p - 1 < end && value > salvage; ++p) {
    double left = value - salvage;
    double amount = std::min(value * std::min(factor / life, 1.0), left);
    double remaining = life - (p - 1);
    if (!noSwitch && !straight && remaining > 0 && left / remaining > amount) {
      straight = true;
      straightAmount = left / remaining;
    }
    if (straight) amount = std::min(straightAmount, left);
    total += amount * std::max(0.0, std::min(p, end) - std::max(p - 1, start));
    value -= amount;
  }
  return NumberResult(total);
}

// YEARFRAC of the table (date and time functions): the share of a year
// between two days under a basis, through its row so the rule lives once.
std::optional<double> YearFraction(Call &call, double from, double to, Basis basis) {
  static const FunctionSpec *const row = FindFunction(u"YEARFRAC");
  if (!row) return std::nullopt;
  Value args[] = {Value::number(from), Value::number(to), Value::number(double(basis))};
  Value r = Dispatch(*row, call, args);
  if (r.kind() != Kind::Number) return std::nullopt;
  return from <= to ? r.asNumber() : -r.asNumber();
}

// The French depreciation functions' arguments: cost, purchase, first
// period end, salvage, period, rate, basis. nullopt for #NUM!.
struct FrenchAsset {
  double cost, salvage, period, rate, firstShare;
};
std::optional<FrenchAsset> ReadFrenchAsset(Call &call, Args a) {
  double cost = a[0].asNumber(), purchased = DayOf(a, 1), first = DayOf(a, 2);
  double salvage = a[3].asNumber(), period = std::trunc(a[4].asNumber()), rate = a[5].asNumber();
  std::optional<Basis> basis = BasisOf(std::trunc(NumberOr(a, 6, 0)));
  if (!basis || *basis == Basis::Actual360 || cost < 0 || salvage < 0 || salvage > cost ||
      period < 0 || rate <= 0 || purchased > first || !ValidDay(call, purchased) ||
      !ValidDay(call, first))
    return std::nullopt;
  std::optional<double> share = YearFraction(call, purchased, first, *basis);
  if (!share) return std::nullopt;
  return FrenchAsset{cost, salvage, period, rate, *share};
}

// AMORLINC: straight line at cost × rate, the first period prorated.
Value Amorlinc(Call &call, Args a) {
  std::optional<FrenchAsset> asset = ReadFrenchAsset(call, a);
  if (!asset) return Num();
  double yearly = asset->cost * asset->rate, first = yearly * asset->firstShare;
  double depreciable = asset->cost - asset->salvage;
  if (asset->period == 0) return NumberResult(std::min(first, depreciable));
  double fullPeriods = std::floor((depreciable - first) / yearly);
  if (asset->period <= fullPeriods) return NumberResult(yearly);
  if (asset->period == fullPeriods + 1)
    return NumberResult(std::max(0.0, depreciable - yearly * fullPeriods - first));
  return Value::number(0);
}

// The coefficient that AMORDEGRC applies to the rate, by the life 1/rate.
double DegressiveCoefficient(double life) {
  if (life < 3) return 1;
  if (life < 5) return 1.5;
  if (life <= 6) return 2;
  return 2.5;
}

// AMORDEGRC: declining balance at rate × coefficient, each period's amount
// rounded to a whole number; the period before the value would fall below
// salvage takes half the rest, later periods nothing.
Value Amordegrc(Call &call, Args a) {
  std::optional<FrenchAsset> asset = ReadFrenchAsset(call, a);
  if (!asset) return Num();
  double rate = asset->rate * DegressiveCoefficient(1 / asset->rate);
  double amount = std::round(asset->firstShare * rate * asset->cost);
  double value = asset->cost - amount, rest = value - asset->salvage;
  for (double n = 0; n < asset->period; ++n) {
    amount = std::round(rate * value);
    if (amount == 0) return Value::number(0);  // and so every later period
    rest -= amount;
    if (rest < 0) return NumberResult(asset->period - n <= 1 ? std::round(value * 0.5) : 0);
    value -= amount;
  }
  return NumberResult(amount);
}

// ---- securities: arguments --------------------------------------------------------------

// A security's settlement and maturity days with its basis: settlement before
// maturity, both days of the date system, basis 0..4; nullopt for #NUM!.
struct Term {
  double settlement, maturity;
  Basis basis;
};
std::optional<Term> ReadTerm(Call &call, Args a, size_t basisIndex) {
  double settlement = DayOf(a, 0), maturity = DayOf(a, 1);
  std::optional<Basis> basis = BasisOf(std::trunc(NumberOr(a, basisIndex, 0)));
  if (!basis || settlement >= maturity || !ValidDay(call, settlement) || !ValidDay(call, maturity))
    return std::nullopt;
  return Term{settlement, maturity, *basis};
}

// As ReadTerm, with a coupon frequency 1, 2 or 4 at `frequencyIndex`.
struct CouponTerm {
  Term term;
  int32_t frequency;
};
std::optional<CouponTerm> ReadCouponTerm(Call &call, Args a, size_t frequencyIndex,
                                         size_t basisIndex) {
  std::optional<Term> term = ReadTerm(call, a, basisIndex);
  double frequency = std::trunc(a[frequencyIndex].asNumber());
  if (!term || !IsCouponFrequency(frequency)) return std::nullopt;
  return CouponTerm{*term, int32_t(frequency)};
}

// The coupon period around settlement and its day counts: A days since the
// previous coupon, DSC days to the next, E the period's length. With basis 0
// DSC is E − A (the US 30/360 count of the two parts need not add up to E).
struct CouponFacts {
  CouponPeriod period;
  double accrued, toNext, length;
};
std::optional<CouponFacts> CouponsOf(Call &call, const CouponTerm &t) {
  bool date1904 = call.date1904();
  std::optional<CouponPeriod> p =
      FindCouponPeriod(t.term.settlement, t.term.maturity, t.frequency, date1904);
  if (!p) return std::nullopt;
  double accrued = DaysBetween(p->previous, t.term.settlement, t.term.basis, date1904);
  double length = PeriodLength(p->previous, p->next, t.term.basis, t.frequency);
  double toNext = t.term.basis == Basis::Us30360
                      ? length - accrued
                      : DaysBetween(t.term.settlement, p->next, t.term.basis, date1904);
  return CouponFacts{*p, accrued, toNext, length};
}

enum class CouponAsk { DaysBefore, Days, DaysToNext, Next, Count, Previous };

// COUPDAYBS, COUPDAYS, COUPDAYSNC, COUPNCD, COUPNUM, COUPPCD(settlement,
// maturity, frequency, [basis]).
template <CouponAsk kAsk>
Value Coupon(Call &call, Args a) {
  std::optional<CouponTerm> t = ReadCouponTerm(call, a, 2, 3);
  if (!t) return Num();
  std::optional<CouponFacts> c = CouponsOf(call, *t);
  if (!c) return Num();
  switch (kAsk) {
    case CouponAsk::DaysBefore:
      return Value::number(c->accrued);
    case CouponAsk::Days:
      return Value::number(c->length);
    case CouponAsk::DaysToNext:
      return Value::number(c->toNext);
    case CouponAsk::Next:
      return Value::number(c->period.next);
    case CouponAsk::Count:
      return Value::number(c->period.count);
    default:
      return Value::number(c->period.previous);
  }
}

// ---- securities: coupon bonds -----------------------------------------------------------

// A coupon bond's price per 100 at yield `yld`: the coupons and redemption
// discounted from settlement, less the interest accrued.
double BondPrice(const CouponFacts &c, double rate, double yld, double redemption,
                 int32_t frequency) {
  double coupon = kPercent * rate / frequency, f = frequency;
  double offset = c.toNext / c.length, n = c.period.count;
  double accrued = coupon * c.accrued / c.length;
  if (n == 1) return (redemption + coupon) / (1 + offset * yld / f) - accrued;
  double base = 1 + yld / f, price = redemption / std::pow(base, n - 1 + offset);
  for (double k = 1; k <= n; ++k) price += coupon / std::pow(base, k - 1 + offset);
  return price - accrued;
}

// PRICE(settlement, maturity, rate, yld, redemption, frequency, [basis]).
Value Price(Call &call, Args a) {
  std::optional<CouponTerm> t = ReadCouponTerm(call, a, 5, 6);
  double rate = a[2].asNumber(), yld = a[3].asNumber(), redemption = a[4].asNumber();
  if (!t || rate < 0 || yld < 0 || redemption <= 0) return Num();
  std::optional<CouponFacts> c = CouponsOf(call, *t);
  if (!c) return Num();
  return NumberResult(BondPrice(*c, rate, yld, redemption, t->frequency));
}

// The yield at which `price(y)` equals `target`: SolveRate from 10% with a
// numeric slope, up to 100 steps; nullopt when it does not settle.
template <class F>
std::optional<double> SolveYield(F &&price, double target) {
  constexpr int kTries = 100;
  constexpr double kTolerance = 1e-10;
  return SolveRate(WithNumericSlope([&](double y) { return price(y) - target; }), kDefaultGuess,
                   kTries, kTolerance, std::abs(target));
}

// YIELD(settlement, maturity, rate, pr, redemption, frequency, [basis]):
// closed form with one coupon left, Newton's method otherwise.
Value Yield(Call &call, Args a) {
  std::optional<CouponTerm> t = ReadCouponTerm(call, a, 5, 6);
  double rate = a[2].asNumber(), pr = a[3].asNumber(), redemption = a[4].asNumber();
  if (!t || rate < 0 || pr <= 0 || redemption <= 0) return Num();
  std::optional<CouponFacts> c = CouponsOf(call, *t);
  if (!c) return Num();
  double f = t->frequency;
  if (c->period.count == 1) {
    double paid = pr / kPercent + c->accrued / c->length * rate / f;
    double received = redemption / kPercent + rate / f;
    return NumberResult((received - paid) / paid * f * c->length / c->toNext);
  }
  auto price = [&](double y) { return BondPrice(*c, rate, y, redemption, t->frequency); };
  std::optional<double> y = SolveYield(price, pr);
  return y ? NumberResult(*y) : Num();
}

// DURATION / MDURATION(settlement, maturity, coupon, yld, frequency, [basis]):
// Macaulay's duration in years of a bond of face 100, or that over 1 + yld/f.
template <bool kModified>
Value Duration(Call &call, Args a) {
  std::optional<CouponTerm> t = ReadCouponTerm(call, a, 4, 5);
  double rate = a[2].asNumber(), yld = a[3].asNumber();
  if (!t || rate < 0 || yld < 0) return Num();
  std::optional<CouponFacts> c = CouponsOf(call, *t);
  if (!c) return Num();
  double f = t->frequency, coupon = kPercent * rate / f, base = 1 + yld / f;
  double offset = c->toNext / c->length, weighted = 0, total = 0;
  for (double k = 1; k <= c->period.count; ++k) {
    double time = k - 1 + offset;
    double flow = coupon + (k == c->period.count ? kPercent : 0);
    double discounted = flow / std::pow(base, time);
    weighted += time * discounted;
    total += discounted;
  }
  double years = weighted / total / f;
  return NumberResult(kModified ? years / base : years);
}

// The accrual over the quasi-coupon periods from `from` to `to` on the
// schedule of `anchor` (coupons every 12/frequency months): each period
// wholly inside counts one coupon, a part of one its days over the period's
// length; `periods` is how many periods the span touches. Negative when `to`
// is before `from`.
struct QuasiShare {
  double share = 0;
  int32_t periods = 0;
};
std::optional<QuasiShare> QuasiCoupons(Call &call, double from, double to, double anchor,
                                       int32_t frequency, Basis basis) {
  if (to < from) {
    std::optional<QuasiShare> s = QuasiCoupons(call, to, from, anchor, frequency, basis);
    if (s) s->share = -s->share;
    return s;
  }
  bool date1904 = call.date1904();
  int32_t index = 0;
  std::optional<double> start = anchor;
  while (start && *start > from) start = CouponDate(anchor, --index, frequency, date1904);
  for (std::optional<double> after = CouponDate(anchor, index + 1, frequency, date1904);
       start && after && *after <= from;
       after = CouponDate(anchor, index + 1, frequency, date1904)) {
    ++index;
    start = after;
  }
  QuasiShare result;
  while (start && *start < to) {
    std::optional<double> end = CouponDate(anchor, ++index, frequency, date1904);
    if (!end) return std::nullopt;
    double lo = std::max(*start, from), hi = std::min(*end, to);
    result.share += lo == *start && hi == *end ? 1
                                               : DaysBetween(lo, hi, basis, date1904) /
                                                     PeriodLength(*start, *end, basis, frequency);
    ++result.periods;
    start = end;
  }
  if (!start) return std::nullopt;
  return result;
}

// QuasiCoupons' share alone.
std::optional<double> QuasiCouponShare(Call &call, double from, double to, double anchor,
                                       int32_t frequency, Basis basis) {
  std::optional<QuasiShare> s = QuasiCoupons(call, from, to, anchor, frequency, basis);
  return s ? std::optional<double>(s->share) : std::nullopt;
}

// ACCRINT(issue, first_interest, settlement, rate, par, frequency, [basis],
// [calc_method=TRUE]). Excel measures from the coupon date c before
// first_interest: the quasi-coupon periods from issue to c, plus the days
// from c to settlement (negative before c, 30/360 days counted from c) over
// the length of the period c..first_interest. With calc_method FALSE only
// the issue's own quasi-coupon period counts before c; past first_interest
// FALSE accrues from first_interest, as documented.
Value Accrint(Call &call, Args a) {
  double issue = DayOf(a, 0), first = DayOf(a, 1), settlement = DayOf(a, 2);
  double rate = a[3].asNumber(), par = a[4].asNumber(), frequency = std::trunc(a[5].asNumber());
  std::optional<Basis> basis = BasisOf(std::trunc(NumberOr(a, 6, 0)));
  bool fromIssue = !Given(a, 7) || a[7].asNumber() != 0;
  if (!basis || rate <= 0 || par <= 0 || !IsCouponFrequency(frequency) || issue >= settlement ||
      !ValidDay(call, issue) || !ValidDay(call, first) || !ValidDay(call, settlement))
    return Num();
  int32_t f = int32_t(frequency);
  bool date1904 = call.date1904();
  if (!fromIssue && settlement > first) {
    std::optional<double> since = QuasiCouponShare(call, first, settlement, first, f, *basis);
    return since ? NumberResult(par * rate / frequency * *since) : Num();
  }
  std::optional<double> before = CouponDate(first, -1, f, date1904);
  if (!before) return Num();
  double length = PeriodLength(*before, first, *basis, f);
  double share = -DaysBetween(*before, issue, *basis, date1904) / length;
  if (issue <= *before) {
    std::optional<QuasiShare> q = QuasiCoupons(call, issue, *before, first, f, *basis);
    if (q && !fromIssue && q->periods > 1) {
      std::optional<CouponPeriod> own = FindCouponPeriod(issue, first, f, date1904);
      q = own ? QuasiCoupons(call, issue, own->next, first, f, *basis) : std::nullopt;
    }
    if (!q) return Num();
    share = q->share;
  }
  share += DaysBetween(*before, settlement, *basis, date1904) / length;
  return NumberResult(par * rate / frequency * share);
}

// ACCRINTM(issue, settlement, rate, par, [basis]): interest accrued to maturity.
Value Accrintm(Call &call, Args a) {
  std::optional<Term> t = ReadTerm(call, a, 4);
  double rate = a[2].asNumber(), par = a[3].asNumber();
  if (!t || rate <= 0 || par <= 0) return Num();
  std::optional<double> years = YearFraction(call, t->settlement, t->maturity, t->basis);
  return years ? NumberResult(par * rate * *years) : Num();
}

// The discount securities (DISC, INTRATE, RECEIVED, PRICEDISC, YIELDDISC):
// (settlement, maturity, x, y, [basis]) with x and y positive; `compute` gets
// x, y and the years between settlement and maturity.
template <double (*kCompute)(double, double, double)>
Value DiscountSecurity(Call &call, Args a) {
  std::optional<Term> t = ReadTerm(call, a, 4);
  double x = a[2].asNumber(), y = a[3].asNumber();
  if (!t || x <= 0 || y <= 0) return Num();
  std::optional<double> years = YearFraction(call, t->settlement, t->maturity, t->basis);
  if (!years) return Num();
  return NumberResult(kCompute(x, y, *years));
}

// The formulas of DiscountSecurity's rows: DISC, INTRATE, RECEIVED, PRICEDISC, YIELDDISC.
double DiscRate(double pr, double redemption, double years) {
  return (1 - pr / redemption) / years;
}
double InterestRate(double investment, double redemption, double years) {
  return (redemption - investment) / investment / years;
}
double Received(double investment, double discount, double years) {
  double left = 1 - discount * years;  // nothing left to discount: no result (#NUM!)
  return left > 0 ? investment / left : std::nan("");
}
double PriceDiscount(double discount, double redemption, double years) {
  return redemption - discount * redemption * years;
}
double YieldDiscount(double pr, double redemption, double years) {
  return (redemption / pr - 1) / years;
}

// The interest-at-maturity facts: years from issue to maturity (DIM), issue
// to settlement (A) and settlement to maturity (DSM).
struct MaturityYears {
  double dim, accrued, dsm;
};
std::optional<MaturityYears> ReadMaturityYears(Call &call, Args a, const Term &t) {
  double issue = DayOf(a, 2);
  if (!ValidDay(call, issue) || issue > t.settlement) return std::nullopt;
  std::optional<double> dim = YearFraction(call, issue, t.maturity, t.basis);
  std::optional<double> accrued = YearFraction(call, issue, t.settlement, t.basis);
  std::optional<double> dsm = YearFraction(call, t.settlement, t.maturity, t.basis);
  if (!dim || !accrued || !dsm) return std::nullopt;
  return MaturityYears{*dim, *accrued, *dsm};
}

// PRICEMAT(settlement, maturity, issue, rate, yld, [basis]).
Value Pricemat(Call &call, Args a) {
  std::optional<Term> t = ReadTerm(call, a, 5);
  double rate = a[3].asNumber(), yld = a[4].asNumber();
  if (!t || rate < 0 || yld < 0) return Num();
  std::optional<MaturityYears> m = ReadMaturityYears(call, a, *t);
  if (!m) return Num();
  return NumberResult((kPercent + m->dim * rate * kPercent) / (1 + m->dsm * yld) -
                      m->accrued * rate * kPercent);
}

// YIELDMAT(settlement, maturity, issue, rate, pr, [basis]).
Value Yieldmat(Call &call, Args a) {
  std::optional<Term> t = ReadTerm(call, a, 5);
  double rate = a[3].asNumber(), pr = a[4].asNumber();
  if (!t || rate < 0 || pr <= 0) return Num();
  std::optional<MaturityYears> m = ReadMaturityYears(call, a, *t);
  if (!m) return Num();
  double paid = pr / kPercent + m->accrued * rate;
  return NumberResult((1 + m->dim * rate - paid) / paid / m->dsm);
}

// ---- Treasury bills ---------------------------------------------------------------------

// A Treasury bill's settlement and maturity: settlement before maturity, and
// maturity at most one calendar year later; the days between, or nullopt.
std::optional<double> TbillDays(Call &call, Args a) {
  double settlement = DayOf(a, 0), maturity = DayOf(a, 1);
  if (settlement >= maturity || !ValidDay(call, settlement) || !ValidDay(call, maturity))
    return std::nullopt;
  std::optional<double> yearLater = AddMonths(settlement, kMonthsPerYear, false, call.date1904());
  if (yearLater && maturity > *yearLater) return std::nullopt;
  return maturity - settlement;
}

// The price per 100 of a bill at `discount`: #NUM! for a discount outside
// (0, 1], #VALUE! when the price is not positive.
std::optional<double> TbillPriceOf(double discount, double days, ErrorCode &error) {
  error = ErrorCode::Num;
  if (discount <= 0 || discount > 1) return std::nullopt;
  double price = kPercent * (1 - discount * days / kTbillDaysPerYear);
  error = ErrorCode::Value;
  if (price <= 0) return std::nullopt;
  return price;
}

// TBILLPRICE(settlement, maturity, discount).
Value Tbillprice(Call &call, Args a) {
  std::optional<double> days = TbillDays(call, a);
  if (!days) return Num();
  ErrorCode error = ErrorCode::Num;
  std::optional<double> price = TbillPriceOf(a[2].asNumber(), *days, error);
  return price ? NumberResult(*price) : Error(error);
}

// TBILLEQ(settlement, maturity, discount): the bond-equivalent yield; past
// half a year the semiannual compounding of the remaining days is solved.
Value Tbilleq(Call &call, Args a) {
  std::optional<double> days = TbillDays(call, a);
  if (!days) return Num();
  double discount = a[2].asNumber();
  ErrorCode error = ErrorCode::Num;
  std::optional<double> price = TbillPriceOf(discount, *days, error);
  if (!price) return Error(error);
  constexpr double kHalfYear = 182;
  if (*days <= kHalfYear)
    return NumberResult(kDaysPerYear * discount / (kTbillDaysPerYear - discount * *days));
  // A bill of 366 days (a year over a 29 February) is one year.
  double t = *days / std::max(kDaysPerYear, *days);
  double root = std::sqrt(t * t - (2 * t - 1) * (1 - kPercent / *price));
  return NumberResult((-t + root) / (t - 0.5));
}

// TBILLYIELD(settlement, maturity, pr).
Value Tbillyield(Call &call, Args a) {
  std::optional<double> days = TbillDays(call, a);
  double pr = a[2].asNumber();
  if (!days || pr <= 0) return Num();
  return NumberResult((kPercent - pr) / pr * kTbillDaysPerYear / *days);
}

// ---- odd first and last periods ---------------------------------------------------------

// A bond with an odd last period: settlement, maturity, last_interest, rate,
// then price or yield, redemption, frequency, [basis]. The shares of the
// quasi-coupon periods after last_interest: DC (the odd period's days),
// A (accrued to settlement) and DSC (settlement to maturity).
struct OddLast {
  double rate, redemption, frequency, dc, accrued, toMaturity;
};
std::optional<OddLast> ReadOddLast(Call &call, Args a) {
  double settlement = DayOf(a, 0), maturity = DayOf(a, 1), last = DayOf(a, 2);
  double rate = a[3].asNumber(), value = a[4].asNumber(), redemption = a[5].asNumber();
  double frequency = std::trunc(a[6].asNumber());
  std::optional<Basis> basis = BasisOf(std::trunc(NumberOr(a, 7, 0)));
  if (!basis || !IsCouponFrequency(frequency) || rate < 0 || value < 0 || redemption <= 0 ||
      !(last < settlement && settlement < maturity) || !ValidDay(call, last) ||
      !ValidDay(call, maturity))
    return std::nullopt;
  int32_t f = int32_t(frequency);
  std::optional<double> dc = QuasiCouponShare(call, last, maturity, last, f, *basis);
  std::optional<double> accrued = QuasiCouponShare(call, last, settlement, last, f, *basis);
  std::optional<double> toMaturity = QuasiCouponShare(call, settlement, maturity, last, f, *basis);
  if (!dc || !accrued || !toMaturity) return std::nullopt;
  return OddLast{rate, redemption, frequency, *dc, *accrued, *toMaturity};
}

// ODDLPRICE(settlement, maturity, last_interest, rate, yld, redemption, frequency, [basis]).
Value Oddlprice(Call &call, Args a) {
  std::optional<OddLast> b = ReadOddLast(call, a);
  if (!b) return Num();
  double coupon = kPercent * b->rate / b->frequency, yld = a[4].asNumber();
  return NumberResult((b->redemption + b->dc * coupon) / (1 + b->toMaturity * yld / b->frequency) -
                      b->accrued * coupon);
}

// ODDLYIELD(settlement, maturity, last_interest, rate, pr, redemption, frequency, [basis]).
Value Oddlyield(Call &call, Args a) {
  std::optional<OddLast> b = ReadOddLast(call, a);
  double pr = a[4].asNumber();
  if (!b || pr <= 0) return Num();
  double coupon = kPercent * b->rate / b->frequency;
  double paid = pr + b->accrued * coupon, received = b->redemption + b->dc * coupon;
  return NumberResult((received - paid) / paid * b->frequency / b->toMaturity);
}

// A bond with an odd first period: settlement, maturity, issue, first_coupon,
// rate, then yield or price, redemption, frequency, [basis]; issue <
// settlement < first_coupon < maturity, else nullopt (#NUM!). The shares are
// counted over the quasi-coupon periods of first_coupon's schedule.
struct OddFirst {
  double rate, redemption, frequency;
  double oddShare;      // the first coupon's share of a regular coupon
  double accrued;       // the accrued share at settlement
  double toFirst;       // periods from settlement to the first coupon
  double regularCount;  // coupons after the first one
};
std::optional<OddFirst> ReadOddFirst(Call &call, Args a) {
  double settlement = DayOf(a, 0), maturity = DayOf(a, 1), issue = DayOf(a, 2);
  double first = DayOf(a, 3), rate = a[4].asNumber(), value = a[5].asNumber();
  double redemption = a[6].asNumber(), frequency = std::trunc(a[7].asNumber());
  std::optional<Basis> basis = BasisOf(std::trunc(NumberOr(a, 8, 0)));
  if (!basis || !IsCouponFrequency(frequency) || rate < 0 || value < 0 || redemption <= 0 ||
      !(issue < settlement && settlement < first && first < maturity) || !ValidDay(call, issue) ||
      !ValidDay(call, maturity))
    return std::nullopt;
  int32_t f = int32_t(frequency);
  bool date1904 = call.date1904();
  std::optional<CouponPeriod> after = FindCouponPeriod(first, maturity, f, date1904);
  std::optional<double> odd = QuasiCouponShare(call, issue, first, first, f, *basis);
  std::optional<double> accrued = QuasiCouponShare(call, issue, settlement, first, f, *basis);
  std::optional<double> toFirst = QuasiCouponShare(call, settlement, first, first, f, *basis);
  if (!after || !odd || !accrued || !toFirst) return std::nullopt;
  return OddFirst{rate, redemption, frequency, *odd, *accrued, *toFirst, double(after->count)};
}

// The price per 100 at yield `yld`: the odd first coupon, the regular ones
// and the redemption discounted from settlement, less the accrued interest.
double OddFirstPrice(const OddFirst &b, double yld) {
  double coupon = kPercent * b.rate / b.frequency, base = 1 + yld / b.frequency;
  double price = b.oddShare * coupon / std::pow(base, b.toFirst);
  for (double k = 1; k <= b.regularCount; ++k) price += coupon / std::pow(base, b.toFirst + k);
  price += b.redemption / std::pow(base, b.toFirst + b.regularCount);
  return price - b.accrued * coupon;
}

// ODDFPRICE(settlement, maturity, issue, first_coupon, rate, yld, redemption,
// frequency, [basis]).
Value Oddfprice(Call &call, Args a) {
  std::optional<OddFirst> b = ReadOddFirst(call, a);
  if (!b) return Num();
  return NumberResult(OddFirstPrice(*b, a[5].asNumber()));
}

// ODDFYIELD(settlement, maturity, issue, first_coupon, rate, pr, redemption,
// frequency, [basis]).
Value Oddfyield(Call &call, Args a) {
  std::optional<OddFirst> b = ReadOddFirst(call, a);
  double pr = a[5].asNumber();
  if (!b || pr <= 0) return Num();
  std::optional<double> y = SolveYield([&](double yld) { return OddFirstPrice(*b, yld); }, pr);
  return y ? NumberResult(*y) : Num();
}

constexpr uint16_t kNone = 0;

constexpr FunctionSpec kFinancialRows[] = {
    {u"ACCRINT", 6, 8, "N", kNone, 469, Accrint},
    {u"ACCRINTM", 4, 5, "N", kNone, 470, Accrintm},
    {u"AMORDEGRC", 6, 7, "N", kNone, 466, Amordegrc},
    {u"AMORLINC", 6, 7, "N", kNone, 467, Amorlinc},
    {u"COUPDAYBS", 3, 4, "N", kNone, 452, Coupon<CouponAsk::DaysBefore>},
    {u"COUPDAYS", 3, 4, "N", kNone, 453, Coupon<CouponAsk::Days>},
    {u"COUPDAYSNC", 3, 4, "N", kNone, 454, Coupon<CouponAsk::DaysToNext>},
    {u"COUPNCD", 3, 4, "N", kNone, 455, Coupon<CouponAsk::Next>},
    {u"COUPNUM", 3, 4, "N", kNone, 456, Coupon<CouponAsk::Count>},
    {u"COUPPCD", 3, 4, "N", kNone, 457, Coupon<CouponAsk::Previous>},
    {u"CUMIPMT", 6, 6, "N", kNone, 448, Cumulative<false>},
    {u"CUMPRINC", 6, 6, "N", kNone, 447, Cumulative<true>},
    {u"DB", 4, 5, "N", kNone, 247, Db},
    {u"DDB", 4, 5, "N", kNone, 144, Ddb},
    {u"DISC", 4, 5, "N", kNone, 435, DiscountSecurity<DiscRate>},
    {u"DOLLARDE", 2, 2, "S", kNone, 443, DollarConversion<true>},
    {u"DOLLARFR", 2, 2, "S", kNone, 444, DollarConversion<false>},
    {u"DURATION", 5, 6, "N", kNone, 458, Duration<false>},
    {u"EFFECT", 2, 2, "N", kNone, 446, Effect},
    {u"FV", 3, 5, "N", kNone, 57, Fv},
    {u"FVSCHEDULE", 2, 2, "NV", kNone, 476, Fvschedule},
    {u"INTRATE", 4, 5, "N", kNone, 433, DiscountSecurity<InterestRate>},
    {u"IPMT", 4, 6, "N", kNone, 167, Ipmt},
    {u"IRR", 1, 2, "VN", kNone, 62, Irr},
    {u"ISPMT", 4, 4, "N", kNone, 350, Ispmt},
    {u"MDURATION", 5, 6, "N", kNone, 459, Duration<true>},
    {u"MIRR", 3, 3, "VN", kNone, 61, Mirr},
    {u"NOMINAL", 2, 2, "N", kNone, 445, Nominal},
    {u"NPER", 3, 5, "N", kNone, 58, Nper},
    {u"NPV", 2, kVariadic, "NV", kNone, 11, Npv},
    {u"ODDFPRICE", 8, 9, "N", kNone, 462, Oddfprice},
    {u"ODDFYIELD", 8, 9, "N", kNone, 463, Oddfyield},
    {u"ODDLPRICE", 7, 8, "N", kNone, 460, Oddlprice},
    {u"ODDLYIELD", 7, 8, "N", kNone, 461, Oddlyield},
    {u"PDURATION", 3, 3, "N", kPrefixed, -1, Pduration},
    {u"PMT", 3, 5, "N", kNone, 59, Pmt},
    {u"PPMT", 4, 6, "N", kNone, 168, Ppmt},
    {u"PRICE", 6, 7, "N", kNone, 441, Price},
    {u"PRICEDISC", 4, 5, "N", kNone, 436, DiscountSecurity<PriceDiscount>},
    {u"PRICEMAT", 5, 6, "N", kNone, 431, Pricemat},
    {u"PV", 3, 5, "N", kNone, 56, Pv},
    {u"RATE", 3, 6, "N", kNone, 60, Rate},
    {u"RECEIVED", 4, 5, "N", kNone, 434, DiscountSecurity<Received>},
    {u"RRI", 3, 3, "N", kPrefixed, -1, Rri},
    {u"SLN", 3, 3, "N", kNone, 142, Sln},
    {u"SYD", 4, 4, "N", kNone, 143, Syd},
    {u"TBILLEQ", 3, 3, "N", kNone, 438, Tbilleq},
    {u"TBILLPRICE", 3, 3, "N", kNone, 439, Tbillprice},
    {u"TBILLYIELD", 3, 3, "N", kNone, 440, Tbillyield},
    {u"VDB", 5, 7, "N", kNone, 222, Vdb},
    {u"XIRR", 2, 3, "VVN", kNone, 429, Xirr},
    {u"XNPV", 3, 3, "NVV", kNone, 430, Xnpv},
    {u"YIELD", 6, 7, "N", kNone, 442, Yield},
    {u"YIELDDISC", 4, 5, "N", kNone, 437, DiscountSecurity<YieldDiscount>},
    {u"YIELDMAT", 5, 6, "N", kNone, 432, Yieldmat},
};

}  // namespace

std::span<const FunctionSpec> FinancialFunctions() { return kFinancialRows; }

}  // namespace xllhost
