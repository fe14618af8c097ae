// Statistical functions: the rows of the function table and their procedures — counts,
// averages, spreads and shapes of samples, order statistics (LARGE, PERCENTILE, RANK...),
// paired samples (CORREL, SLOPE, FORECAST...), the gamma function and permutations, and the
// criteria family (COUNTIF, SUMIFS, AVERAGEIF, MAXIFS...). Ranges are read through Grid and
// CollectNumbers: stored cells only.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "xllhost/engine/criteria.h"
#include "xllhost/engine/functions.h"
#include "xllhost/engine/value_rules.h"

namespace xllhost {

namespace {

using Args = std::span<const Value>;
using Kind = Value::Kind;
using Numbers = std::vector<double>;

// Excel's default count of significant digits of PERCENTRANK's result.
constexpr double kDefaultSignificance = 3;
// PROB's probabilities must add up to 1 within this.
constexpr double kProbabilityTolerance = 1e-9;

Value Error(ErrorCode e) { return Value::error(e); }
bool Given(Args a, size_t i) { return i < a.size() && a[i].kind() != Kind::Missing; }
// An N or I argument's number, or `fallback` when it was omitted.
double NumberOr(Args a, size_t i, double fallback) {
  return Given(a, i) ? a[i].asNumber() : fallback;
}

// ---- samples ---------------------------------------------------------------------------------

// The sum, left to right as Excel adds.
double Total(const Numbers &xs) {
  double s = 0;
  for (double x : xs) s += x;
  return s;
}

// The mean of a non-empty sample.
double Mean(const Numbers &xs) { return Total(xs) / double(xs.size()); }

// The sum of the squared deviations from the mean (two passes, for accuracy).
double SquaredDeviations(const Numbers &xs) {
  double m = Mean(xs), s = 0;
  for (double x : xs) s += (x - m) * (x - m);
  return s;
}

// The variance over n - `lost` degrees of freedom: #DIV/0! when none is left.
std::optional<double> Variance(const Numbers &xs, size_t lost) {
  if (xs.size() <= lost) return std::nullopt;
  return SquaredDeviations(xs) / double(xs.size() - lost);
}

// The reducers below take the numbers of a call (theirs to reorder) and give its result.
// AVERAGE: #DIV/0! without numbers.
Value Average(Numbers &xs) {
  if (xs.empty()) return Error(ErrorCode::Div0);
  return Value::number(Mean(xs));
}

// MAX: 0 without numbers.
Value Largest(Numbers &xs) {
  return Value::number(xs.empty() ? 0 : *std::max_element(xs.begin(), xs.end()));
}

// MIN: 0 without numbers.
Value Smallest(Numbers &xs) {
  return Value::number(xs.empty() ? 0 : *std::min_element(xs.begin(), xs.end()));
}

// MEDIAN: the middle value, or the mean of the middle two; #NUM! without numbers.
Value Median(Numbers &xs) {
  if (xs.empty()) return Error(ErrorCode::Num);
  std::sort(xs.begin(), xs.end());
  size_t h = xs.size() / 2;
  return Value::number(xs.size() % 2 ? xs[h] : (xs[h - 1] + xs[h]) / 2);
}

// The values that occur most often (more than once), in the order of their first occurrence.
Numbers Modes(const Numbers &xs) {
  std::vector<std::pair<double, size_t>> sorted;  // value, first position
  for (size_t i = 0; i < xs.size(); ++i) sorted.emplace_back(xs[i], i);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::pair<size_t, double>> best;  // first position, value
  size_t bestCount = 1;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j < sorted.size() && sorted[j].first == sorted[i].first) ++j;
    size_t count = j - i;
    if (count > bestCount) {
      best.clear();
      bestCount = count;
    }
    if (count == bestCount && count > 1) best.emplace_back(sorted[i].second, sorted[i].first);
    i = j;
  }
  std::sort(best.begin(), best.end());
  Numbers out;
  for (const auto &b : best) out.push_back(b.second);
  return out;
}

// MODE.SNGL: the first of the modes; #N/A when no value repeats.
Value ModeSingle(Numbers &xs) {
  Numbers m = Modes(xs);
  if (m.empty()) return Error(ErrorCode::NA);
  return Value::number(m.front());
}

// A column of numbers as an array value.
Value ColumnOf(const Numbers &xs) {
  Array a;
  a.rows = int32_t(xs.size());
  a.columns = 1;
  for (double x : xs) a.cells.push_back(Value::number(x));
  return Value::array(std::move(a));
}

// MODE.MULT: every mode as a column; #N/A when no value repeats.
Value ModeMultiple(Numbers &xs) {
  Numbers m = Modes(xs);
  if (m.empty()) return Error(ErrorCode::NA);
  return ColumnOf(m);
}

// GEOMEAN: by logarithms (no overflow of the product); #NUM! for values <= 0 or none.
Value GeometricMean(Numbers &xs) {
  if (xs.empty()) return Error(ErrorCode::Num);
  double logs = 0;
  for (double x : xs) {
    if (x <= 0) return Error(ErrorCode::Num);
    logs += std::log(x);
  }
  return Value::number(std::exp(logs / double(xs.size())));
}

// HARMEAN: #NUM! for values <= 0 or none.
Value HarmonicMean(Numbers &xs) {
  if (xs.empty()) return Error(ErrorCode::Num);
  double s = 0;
  for (double x : xs) {
    if (x <= 0) return Error(ErrorCode::Num);
    s += 1 / x;
  }
  return Value::number(double(xs.size()) / s);
}

// AVEDEV: the mean absolute deviation; #NUM! without numbers.
Value AverageDeviation(Numbers &xs) {
  if (xs.empty()) return Error(ErrorCode::Num);
  double m = Mean(xs), s = 0;
  for (double x : xs) s += std::fabs(x - m);
  return Value::number(s / double(xs.size()));
}

// DEVSQ: #NUM! without numbers.
Value DeviationSquares(Numbers &xs) {
  if (xs.empty()) return Error(ErrorCode::Num);
  return Value::number(SquaredDeviations(xs));
}

// VAR (kLost 1) and VARP (kLost 0).
template <size_t kLost>
Value VarianceOf(Numbers &xs) {
  std::optional<double> v = Variance(xs, kLost);
  return v ? Value::number(*v) : Error(ErrorCode::Div0);
}

// STDEV (kLost 1) and STDEVP (kLost 0).
template <size_t kLost>
Value DeviationOf(Numbers &xs) {
  std::optional<double> v = Variance(xs, kLost);
  return v ? Value::number(std::sqrt(*v)) : Error(ErrorCode::Div0);
}

// The sum of ((x - mean) / s)^power, with s the deviation over n - lost degrees of freedom;
// nullopt when s is 0 or undefined.
std::optional<double> StandardMoment(const Numbers &xs, size_t lost, int power) {
  std::optional<double> v = Variance(xs, lost);
  if (!v || *v == 0) return std::nullopt;
  double m = Mean(xs), s = std::sqrt(*v), sum = 0;
  for (double x : xs) sum += std::pow((x - m) / s, power);
  return sum;
}

// KURT: the sample excess kurtosis; #DIV/0! below four values or without spread.
Value Kurtosis(Numbers &xs) {
  constexpr size_t kLeast = 4;
  std::optional<double> m4 = StandardMoment(xs, 1, 4);
  if (xs.size() < kLeast || !m4) return Error(ErrorCode::Div0);
  double n = double(xs.size());
  return Value::number(n * (n + 1) / ((n - 1) * (n - 2) * (n - 3)) * *m4 -
                       3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3)));
}

// SKEW: the sample skewness; #DIV/0! below three values or without spread.
Value Skewness(Numbers &xs) {
  constexpr size_t kLeast = 3;
  std::optional<double> m3 = StandardMoment(xs, 1, 3);
  if (xs.size() < kLeast || !m3) return Error(ErrorCode::Div0);
  double n = double(xs.size());
  return Value::number(n / ((n - 1) * (n - 2)) * *m3);
}

// SKEW.P: #DIV/0! without values or spread.
Value PopulationSkewness(Numbers &xs) {
  std::optional<double> m3 = StandardMoment(xs, 0, 3);
  if (!m3) return Error(ErrorCode::Div0);
  return Value::number(*m3 / double(xs.size()));
}

// A procedure over all the numbers of the arguments.
using Reducer = Value (*)(Numbers &);
template <Reducer F, Aggregate kRule = Aggregate::Numbers>
Value Reduce(Call &call, Args a) {
  Numbers xs;
  if (std::optional<ErrorCode> e = CollectNumbers(call, a, kRule, xs)) return Error(*e);
  return F(xs);
}

// The numbers of one argument, sorted.
std::optional<ErrorCode> SortedNumbers(Call &call, const Value &v, Numbers &xs) {
  if (std::optional<ErrorCode> e = CollectNumbers(call, {&v, 1}, Aggregate::Numbers, xs)) return e;
  std::sort(xs.begin(), xs.end());
  return std::nullopt;
}

// ---- counting ---------------------------------------------------------------------------------

// Calls f(grid) for each area of a reference or for an array; nullopt when done, else the
// error of an unknown sheet.
template <class F>
std::optional<ErrorCode> ForEachGrid(Call &call, const Value &v, F &&f) {
  std::vector<Value> parts;
  if (v.kind() == Kind::Reference) {
    const Reference &r = v.asReference();
    for (const Area &area : r.areas)
      parts.push_back(Value::reference(Reference{r.sheetId, {area}}));
  } else {
    parts.push_back(v);
  }
  for (const Value &part : parts) {
    ErrorCode error = ErrorCode::Value;
    std::optional<Grid> g = Grid::of(call, part, error);
    if (!g) return error;
    f(*g);
  }
  return std::nullopt;
}

// COUNT and COUNTA: the values of references and arrays that `counts` accepts; a direct
// argument by `countsDirect`. An error argument counts by `countsDirect` too.
template <bool (*kCounts)(const Value &), bool (*kCountsDirect)(const Value &, bool)>
Value CountWith(Call &call, Args a) {
  double n = 0;
  for (const Value &arg0 : a) {
    Value arg = call.force(arg0);
    if (arg.kind() != Kind::Reference && arg.kind() != Kind::Array) {
      n += kCountsDirect(arg, call.date1904());
      continue;
    }
    std::optional<ErrorCode> e = ForEachGrid(call, arg, [&](const Grid &g) {
      g.forEachValue([&](int32_t, int32_t, const Value &v) {
        n += kCounts(v);
        return true;
      });
    });
    if (e) return Error(*e);
  }
  return Value::number(n);
}

bool IsNumber(const Value &v) { return v.kind() == Kind::Number; }
// What COUNT counts: numbers in ranges; numbers, logicals and number texts given directly.
bool ReadsAsNumber(const Value &v, bool date1904) {
  if (v.kind() == Kind::Error) return false;
  ErrorCode ignored = ErrorCode::Value;
  return ToNumber(v, ignored, date1904).has_value();
}
bool IsValue(const Value &v) { return !v.isEmpty(); }
bool AnyDirect(const Value &, bool) { return true; }

// COUNTBLANK(range): empty cells and cells holding the empty text.
Value CountBlank(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Grid> g = Grid::of(call, a[0], error);
  if (!g) return Error(error);
  int64_t filled = 0;
  g->forEachValue([&](int32_t, int32_t, const Value &v) {
    filled += !(v.kind() == Kind::Text && v.asText().empty());
    return true;
  });
  return Value::number(double(int64_t(g->rows()) * g->columns() - filled));
}

// ---- order statistics -------------------------------------------------------------------------

// LARGE and SMALL: k rounded up; #NUM! for k outside 1..n.
template <bool kFromTop>
Value KthValue(Call &call, Args a) {
  Numbers xs;
  if (std::optional<ErrorCode> e = SortedNumbers(call, a[0], xs)) return Error(*e);
  double k = std::ceil(a[1].asNumber());
  if (k < 1 || k > double(xs.size())) return Error(ErrorCode::Num);
  size_t i = size_t(k) - 1;
  return Value::number(kFromTop ? xs[xs.size() - 1 - i] : xs[i]);
}

// The value at 0-based fractional rank h of sorted xs (0 <= h <= n - 1).
double Interpolated(const Numbers &xs, double h) {
  size_t lo = size_t(std::floor(h));
  if (lo + 1 >= xs.size()) return xs.back();
  return xs[lo] + (h - double(lo)) * (xs[lo + 1] - xs[lo]);
}

// The k-th percentile, inclusive (k in [0, 1], rank (n - 1)k) or exclusive (rank (n + 1)k
// counted from 1, which must fall within 1..n).
std::optional<double> Percentile(const Numbers &sorted, double k, bool inclusive) {
  size_t n = sorted.size();
  if (n == 0) return std::nullopt;
  if (inclusive) {
    if (k < 0 || k > 1) return std::nullopt;
    return Interpolated(sorted, double(n - 1) * k);
  }
  double h = double(n + 1) * k;
  if (k <= 0 || k >= 1 || h < 1 || h > double(n)) return std::nullopt;
  return Interpolated(sorted, h - 1);
}

template <bool kInclusive>
Value PercentileOf(Call &call, Args a) {
  Numbers xs;
  if (std::optional<ErrorCode> e = SortedNumbers(call, a[0], xs)) return Error(*e);
  std::optional<double> p = Percentile(xs, a[1].asNumber(), kInclusive);
  return p ? Value::number(*p) : Error(ErrorCode::Num);
}

// QUARTILE: quart truncated, 0..4 inclusive or 1..3 exclusive.
template <bool kInclusive>
Value QuartileOf(Call &call, Args a) {
  Numbers xs;
  if (std::optional<ErrorCode> e = SortedNumbers(call, a[0], xs)) return Error(*e);
  double q = std::trunc(a[1].asNumber());
  constexpr double kQuarters = 4;
  if (kInclusive ? (q < 0 || q > kQuarters) : (q <= 0 || q >= kQuarters))
    return Error(ErrorCode::Num);
  std::optional<double> p = Percentile(xs, q / kQuarters, kInclusive);
  return p ? Value::number(*p) : Error(ErrorCode::Num);
}

// `x` cut (not rounded) to `digits` decimals; a product one ulp below an integer counts as it.
double CutToDigits(double x, double digits) {
  double scale = std::pow(10.0, digits), y = x * scale, r = std::round(y);
  if (std::fabs(y - r) <= 1e-9 * std::max(1.0, std::fabs(y))) return r / scale;
  return std::floor(y) / scale;
}

// PERCENTRANK: the rank of x among sorted xs as a fraction: the count of smaller values over
// n - 1 (inclusive) or, plus one, over n + 1 (exclusive); between two values, interpolated from
// the position of the last one below x. #N/A outside [min, max].
template <bool kInclusive>
Value PercentRankOf(Call &call, Args a) {
  Numbers xs;
  if (std::optional<ErrorCode> e = SortedNumbers(call, a[0], xs)) return Error(*e);
  double x = a[1].asNumber();
  double digits = std::trunc(NumberOr(a, 2, kDefaultSignificance));
  if (digits < 1) return Error(ErrorCode::Num);
  if (xs.empty() || x < xs.front() || x > xs.back()) return Error(ErrorCode::NA);
  double n = double(xs.size());
  auto hi = std::lower_bound(xs.begin(), xs.end(), x);
  double position = double(hi - xs.begin());  // 0-based, fractional between two values
  if (*hi != x) {
    double below = *(hi - 1), above = *hi;
    position += (x - below) / (above - below) - 1;
  }
  double rank = kInclusive ? (n == 1 ? 1.0 : position / (n - 1)) : (position + 1) / (n + 1);
  return Value::number(CutToDigits(rank, digits));
}

// RANK.EQ and RANK.AVG: the rank of number in ref, descending unless order is non-zero;
// #N/A when ref does not hold it.
template <bool kAverage>
Value RankOf(Call &call, Args a) {
  double x = a[0].asNumber();
  Numbers xs;
  if (std::optional<ErrorCode> e = CollectNumbers(call, a.subspan(1, 1), Aggregate::Numbers, xs))
    return Error(*e);
  bool ascending = NumberOr(a, 2, 0) != 0;
  double before = 0, equal = 0;
  for (double v : xs) {
    if (v == x)
      ++equal;
    else if (ascending ? v < x : v > x)
      ++before;
  }
  if (equal == 0) return Error(ErrorCode::NA);
  return Value::number(kAverage ? before + (equal + 1) / 2 : before + 1);
}

// TRIMMEAN(array, percent): the mean without floor(n * percent / 2) values at each end; #NUM!
// for percent outside [0, 1] or when nothing is left.
Value TrimMean(Call &call, Args a) {
  Numbers xs;
  if (std::optional<ErrorCode> e = SortedNumbers(call, a[0], xs)) return Error(*e);
  double p = a[1].asNumber();
  if (p < 0 || p > 1) return Error(ErrorCode::Num);
  size_t cut = size_t(std::floor(double(xs.size()) * p / 2));
  if (2 * cut >= xs.size()) return Error(ErrorCode::Num);
  Numbers kept(xs.begin() + std::ptrdiff_t(cut), xs.end() - std::ptrdiff_t(cut));
  return Value::number(Mean(kept));
}

// FREQUENCY(data, bins): a column of counts: data <= each bin (and above the next lower bin),
// in the bins' order, then the count above the highest bin.
Value Frequency(Call &call, Args a) {
  Numbers data, bins;
  if (std::optional<ErrorCode> e = CollectNumbers(call, a.first(1), Aggregate::Numbers, data))
    return Error(*e);
  if (std::optional<ErrorCode> e = CollectNumbers(call, a.subspan(1, 1), Aggregate::Numbers, bins))
    return Error(*e);
  std::vector<size_t> order(bins.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return bins[x] < bins[y]; });
  Numbers sortedBins;
  for (size_t i : order) sortedBins.push_back(bins[i]);
  Numbers counts(bins.size() + 1, 0);
  for (double x : data) {
    size_t slot =
        size_t(std::lower_bound(sortedBins.begin(), sortedBins.end(), x) - sortedBins.begin());
    counts[slot < order.size() ? order[slot] : bins.size()] += 1;
  }
  return ColumnOf(counts);
}

// ---- paired samples ---------------------------------------------------------------------------

// The pairs of two equally long arguments where both sides are numbers. #N/A for lengths
// that differ; the first error value in either is the result.
struct Pairs {
  Numbers x, y;
};

// The numbers of an argument with their row-major positions, and its size; the first error
// value in it is returned.
std::optional<ErrorCode> NumbersByPosition(Call &call, const Value &v,
                                           std::vector<std::pair<int64_t, double>> &out,
                                           int64_t &size) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Grid> g = Grid::of(call, v, error);
  if (!g) return error;
  size = int64_t(g->rows()) * g->columns();
  std::optional<ErrorCode> found;
  int64_t columns = g->columns();
  g->forEachValue([&](int32_t r, int32_t c, const Value &x) {
    if (x.kind() == Kind::Error) found = x.asError();
    if (x.kind() == Kind::Number) out.emplace_back(r * columns + c, x.asNumber());
    return !found;
  });
  return found;
}

// The pairs (y, x) of two arguments by position.
std::optional<ErrorCode> PairsOf(Call &call, const Value &ys, const Value &xs, Pairs &out) {
  std::vector<std::pair<int64_t, double>> py, px;
  int64_t sy = 0, sx = 0;
  if (std::optional<ErrorCode> e = NumbersByPosition(call, ys, py, sy)) return e;
  if (std::optional<ErrorCode> e = NumbersByPosition(call, xs, px, sx)) return e;
  if (sy != sx) return ErrorCode::NA;
  for (size_t i = 0, j = 0; i < py.size() && j < px.size();) {
    if (py[i].first < px[j].first) {
      ++i;
    } else if (px[j].first < py[i].first) {
      ++j;
    } else {
      out.y.push_back(py[i++].second);
      out.x.push_back(px[j++].second);
    }
  }
  return std::nullopt;
}

// The sums of a paired sample around its means.
struct Moments {
  double n = 0, meanX = 0, meanY = 0, sxx = 0, syy = 0, sxy = 0;
};

// The means and centred sums of a paired sample (two passes, for accuracy).
Moments MomentsOf(const Pairs &p) {
  Moments m;
  m.n = double(p.x.size());
  if (p.x.empty()) return m;
  m.meanX = Mean(p.x);
  m.meanY = Mean(p.y);
  for (size_t i = 0; i < p.x.size(); ++i) {
    double dx = p.x[i] - m.meanX, dy = p.y[i] - m.meanY;
    m.sxx += dx * dx;
    m.syy += dy * dy;
    m.sxy += dx * dy;
  }
  return m;
}

using PairRule = Value (*)(const Moments &);
// A procedure over the pairs of its arguments `first` and `first + 1`; the first is the
// y side (SLOPE(known_y, known_x)).
template <PairRule F, size_t kFirst = 0>
Value Paired(Call &call, Args a) {
  Pairs p;
  if (std::optional<ErrorCode> e = PairsOf(call, a[kFirst], a[kFirst + 1], p)) return Error(*e);
  return F(MomentsOf(p));
}

// COVARIANCE.P (kLost 0) and COVARIANCE.S (kLost 1): #DIV/0! with too few pairs.
template <size_t kLost>
Value Covariance(const Moments &m) {
  if (m.n <= double(kLost)) return Error(ErrorCode::Div0);
  return Value::number(m.sxy / (m.n - double(kLost)));
}

// CORREL and PEARSON: #DIV/0! when either side has no spread.
Value Correlation(const Moments &m) {
  if (m.n == 0 || m.sxx == 0 || m.syy == 0) return Error(ErrorCode::Div0);
  return Value::number(m.sxy / std::sqrt(m.sxx * m.syy));
}

// RSQ: the square of the correlation.
Value Determination(const Moments &m) {
  Value r = Correlation(m);
  if (r.kind() != Kind::Number) return r;
  return Value::number(r.asNumber() * r.asNumber());
}

// SLOPE: #DIV/0! when the x values have no spread.
Value Slope(const Moments &m) {
  if (m.n == 0 || m.sxx == 0) return Error(ErrorCode::Div0);
  return Value::number(m.sxy / m.sxx);
}

// INTERCEPT: #DIV/0! when the x values have no spread.
Value Intercept(const Moments &m) {
  if (m.n == 0 || m.sxx == 0) return Error(ErrorCode::Div0);
  return Value::number(m.meanY - m.sxy / m.sxx * m.meanX);
}

// STEYX: #DIV/0! below three pairs or without spread in x.
Value StandardErrorOfY(const Moments &m) {
  constexpr double kLeast = 3;
  if (m.n < kLeast || m.sxx == 0) return Error(ErrorCode::Div0);
  return Value::number(std::sqrt((m.syy - m.sxy * m.sxy / m.sxx) / (m.n - 2)));
}

// FORECAST(x, known_y, known_x): the least-squares line's value at x.
Value Forecast(Call &call, Args a) {
  Pairs p;
  if (std::optional<ErrorCode> e = PairsOf(call, a[1], a[2], p)) return Error(*e);
  Moments m = MomentsOf(p);
  if (m.n == 0 || m.sxx == 0) return Error(ErrorCode::Div0);
  double slope = m.sxy / m.sxx;
  return Value::number(m.meanY + slope * (a[0].asNumber() - m.meanX));
}

// PROB(x_range, prob_range, lower, [upper]): the probability of lower <= x <= upper (x = lower
// without upper); #NUM! for a probability outside [0, 1] or probabilities not adding up to 1.
Value Prob(Call &call, Args a) {
  Pairs p;  // y: the x values, x: their probabilities
  if (std::optional<ErrorCode> e = PairsOf(call, a[0], a[1], p)) return Error(*e);
  double lower = a[2].asNumber(), upper = NumberOr(a, 3, lower), total = 0, within = 0;
  for (size_t i = 0; i < p.x.size(); ++i) {
    double pr = p.x[i];
    if (pr < 0 || pr > 1) return Error(ErrorCode::Num);
    total += pr;
    if (p.y[i] >= lower && p.y[i] <= upper) within += pr;
  }
  if (std::fabs(total - 1) > kProbabilityTolerance) return Error(ErrorCode::Num);
  return Value::number(within);
}

// ---- single numbers ---------------------------------------------------------------------------

// STANDARDIZE(x, mean, standard_dev): #NUM! for standard_dev <= 0.
Value Standardize(Call &, Args a) {
  double sd = a[2].asNumber();
  if (sd <= 0) return Error(ErrorCode::Num);
  return Value::number((a[0].asNumber() - a[1].asNumber()) / sd);
}

// FISHER(x) = ln((1 + x) / (1 - x)) / 2: #NUM! outside (-1, 1).
Value Fisher(Call &, Args a) {
  double x = a[0].asNumber();
  if (x <= -1 || x >= 1) return Error(ErrorCode::Num);
  return Value::number(0.5 * std::log((1 + x) / (1 - x)));  // as written: Excel's digits near 0
}

// FISHERINV(y) = (e^2y - 1) / (e^2y + 1), computed so (Excel's digits near 0), 1 past overflow.
Value FisherInverse(Call &, Args a) {
  double e = std::exp(2 * a[0].asNumber());
  if (std::isinf(e)) return Value::number(1);
  return Value::number((e - 1) / (e + 1));
}

// GAMMA: #NUM! at 0 and the negative integers (the poles) and where it overflows.
Value Gamma(Call &, Args a) {
  double x = a[0].asNumber();
  if (x <= 0 && x == std::floor(x)) return Error(ErrorCode::Num);
  return NumberResult(std::tgamma(x));
}

// GAMMALN: ln(GAMMA(x)); #NUM! for x <= 0.
Value GammaLn(Call &, Args a) {
  double x = a[0].asNumber();
  if (x <= 0) return Error(ErrorCode::Num);
  return NumberResult(std::lgamma(x));
}

// PERMUT(n, k) = n! / (n - k)!, both truncated: #NUM! for n <= 0, k < 0 or n < k.
Value Permut(Call &, Args a) {
  double n = a[0].asNumber(), k = a[1].asNumber();
  if (n <= 0 || k < 0 || n < k) return Error(ErrorCode::Num);
  double r = 1;
  for (double i = 0; i < k && std::isfinite(r); ++i) r *= n - i;
  return NumberResult(r);
}

// PERMUTATIONA(n, k) = n^k, both truncated: #NUM! for negatives.
Value PermutationA(Call &, Args a) {
  double n = a[0].asNumber(), k = a[1].asNumber();
  if (n < 0 || k < 0) return Error(ErrorCode::Num);
  return NumberResult(std::pow(n, k));
}

// ---- criteria ---------------------------------------------------------------------------------

// The value at (r, c) of a grid, Empty past its edges (a sum range cut by the sheet's end).
Value ValueAt(const Grid &g, int32_t r, int32_t c) {
  return r < g.rows() && c < g.columns() ? g.at(r, c) : Value();
}

// A range argument as a grid; with `like`, resized to like's size from its top-left cell
// (SUMIF's and AVERAGEIF's value ranges), cut at the sheet's edge.
std::optional<Grid> RangeGrid(Call &call, const Value &v, const Grid *like, ErrorCode &error) {
  std::optional<Grid> g = Grid::of(call, v, error);
  if (!g || !like || !g->isReference()) return g;
  Area area = g->area();
  area.lastRow =
      int32_t(std::min<int64_t>(int64_t(area.firstRow) + like->rows() - 1, kMaxRows - 1));
  area.lastColumn =
      int32_t(std::min<int64_t>(int64_t(area.firstColumn) + like->columns() - 1, kMaxColumns - 1));
  return Grid::of(call, Value::reference(Reference{g->sheetId(), {area}}), error);
}

// The criteria pairs of args [first, end): range, criterion, range, criterion... all sized
// like the first range (else #VALUE!).
std::optional<ErrorCode> CriteriaOf(Call &call, Args a, size_t first,
                                    std::vector<CriteriaPair> &out) {
  if ((a.size() - first) % 2 != 0) return ErrorCode::Value;
  for (size_t i = first; i < a.size(); i += 2) {
    ErrorCode error = ErrorCode::Value;
    std::optional<Grid> g = Grid::of(call, a[i], error);
    if (!g) return error;
    if (!out.empty() &&
        (g->rows() != out[0].range.rows() || g->columns() != out[0].range.columns()))
      return ErrorCode::Value;
    out.push_back(CriteriaPair{*g, Criterion(a[i + 1], call.date1904())});
  }
  return std::nullopt;
}

// What the criteria functions do with the numbers of the matched cells.
enum class Fold : uint8_t { Sum, Average, Max, Min };

// Folds the numbers of `values` at the matched cells (texts, logicals and empty cells left out;
// an error there is the result).
Value FoldMatches(const Grid &values, const CriteriaMatches &m, Fold fold) {
  Numbers xs;
  for (const auto &[r, c] : m.cells) {
    Value v = ValueAt(values, r, c);
    if (v.kind() == Kind::Error) return v;
    if (v.kind() == Kind::Number) xs.push_back(v.asNumber());
  }
  switch (fold) {
    case Fold::Sum:
      return Value::number(Total(xs));
    case Fold::Average:
      return Average(xs);
    case Fold::Max:
      return Largest(xs);
    default:
      return Smallest(xs);
  }
}

// COUNTIF and COUNTIFS: (range1, criterion1, ...) all ranges sized alike.
Value CountIfs(Call &call, Args a) {
  std::vector<CriteriaPair> pairs;
  if (std::optional<ErrorCode> e = CriteriaOf(call, a, 0, pairs)) return Error(*e);
  CriteriaMatches m = FindMatches(pairs, nullptr);
  return Value::number(double(int64_t(m.cells.size()) + m.emptyPositions));
}

// SUMIF and AVERAGEIF: (range, criterion, [values sized like range]).
template <Fold kFold>
Value FoldIf(Call &call, Args a) {
  std::vector<CriteriaPair> pairs;
  if (std::optional<ErrorCode> e = CriteriaOf(call, a.first(2), 0, pairs)) return Error(*e);
  ErrorCode error = ErrorCode::Value;
  std::optional<Grid> values =
      Given(a, 2) ? RangeGrid(call, a[2], &pairs[0].range, error) : pairs[0].range;
  if (!values) return Error(error);
  return FoldMatches(*values, FindMatches(pairs, &*values), kFold);
}

// SUMIFS, AVERAGEIFS, MAXIFS, MINIFS: (values, range1, criterion1, ...), every range sized
// like values.
template <Fold kFold>
Value FoldIfs(Call &call, Args a) {
  ErrorCode error = ErrorCode::Value;
  std::optional<Grid> values = Grid::of(call, a[0], error);
  if (!values) return Error(error);
  std::vector<CriteriaPair> pairs;
  if (std::optional<ErrorCode> e = CriteriaOf(call, a, 1, pairs)) return Error(*e);
  if (pairs[0].range.rows() != values->rows() || pairs[0].range.columns() != values->columns())
    return Error(ErrorCode::Value);
  return FoldMatches(*values, FindMatches(pairs, &*values), kFold);
}

// ---- the table --------------------------------------------------------------------------------

// Argument kinds "RSRS..." (and "RRSRS..." for a leading value range) for the criteria
// functions' up to 127 pairs.
template <size_t kLead>
struct CriteriaKinds {
  static constexpr size_t kLength = kLead + 2 * 127;
  char letters[kLength] = {};
  constexpr CriteriaKinds() {
    for (size_t i = 0; i < kLength; ++i)
      letters[i] = i < kLead || (i - kLead) % 2 == 0 ? arg::kReference : arg::kScalar;
  }
  constexpr std::string_view view() const { return {letters, kLength}; }
};
constexpr CriteriaKinds<0> kCountIfsKinds;
constexpr CriteriaKinds<1> kFoldIfsKinds;

constexpr FunctionSpec kRows[] = {
    // Counts.
    {u"COUNT", 1, kVariadic, "V", 0, 0, CountWith<IsNumber, ReadsAsNumber>},
    {u"COUNTA", 1, kVariadic, "V", 0, 169, CountWith<IsValue, AnyDirect>},
    {u"COUNTBLANK", 1, 1, "R", 0, 347, CountBlank},
    // Averages, extremes and spreads.
    {u"AVERAGE", 1, kVariadic, "V", 0, 5, Reduce<Average>},
    {u"AVERAGEA", 1, kVariadic, "V", 0, 361, Reduce<Average, Aggregate::AllA>},
    {u"MAX", 1, kVariadic, "V", 0, 7, Reduce<Largest>},
    {u"MAXA", 1, kVariadic, "V", 0, 362, Reduce<Largest, Aggregate::AllA>},
    {u"MIN", 1, kVariadic, "V", 0, 6, Reduce<Smallest>},
    {u"MINA", 1, kVariadic, "V", 0, 363, Reduce<Smallest, Aggregate::AllA>},
    {u"MEDIAN", 1, kVariadic, "V", 0, 227, Reduce<Median>},
    {u"MODE", 1, kVariadic, "V", 0, 330, Reduce<ModeSingle>},
    {u"MODE.SNGL", 1, kVariadic, "V", kPrefixed, -1, Reduce<ModeSingle>},
    {u"MODE.MULT", 1, kVariadic, "V", kPrefixed | kReturnsArray, -1, Reduce<ModeMultiple>},
    {u"GEOMEAN", 1, kVariadic, "V", 0, 319, Reduce<GeometricMean>},
    {u"HARMEAN", 1, kVariadic, "V", 0, 320, Reduce<HarmonicMean>},
    {u"AVEDEV", 1, kVariadic, "V", 0, 269, Reduce<AverageDeviation>},
    {u"DEVSQ", 1, kVariadic, "V", 0, 318, Reduce<DeviationSquares>},
    {u"KURT", 1, kVariadic, "V", 0, 322, Reduce<Kurtosis>},
    {u"SKEW", 1, kVariadic, "V", 0, 323, Reduce<Skewness>},
    {u"SKEW.P", 1, kVariadic, "V", kPrefixed, -1, Reduce<PopulationSkewness>},
    {u"STDEV", 1, kVariadic, "V", 0, 12, Reduce<DeviationOf<1>>},
    {u"STDEV.S", 1, kVariadic, "V", kPrefixed, -1, Reduce<DeviationOf<1>>},
    {u"STDEVP", 1, kVariadic, "V", 0, 193, Reduce<DeviationOf<0>>},
    {u"STDEV.P", 1, kVariadic, "V", kPrefixed, -1, Reduce<DeviationOf<0>>},
    {u"STDEVA", 1, kVariadic, "V", 0, 366, Reduce<DeviationOf<1>, Aggregate::AllA>},
    {u"STDEVPA", 1, kVariadic, "V", 0, 364, Reduce<DeviationOf<0>, Aggregate::AllA>},
    {u"VAR", 1, kVariadic, "V", 0, 46, Reduce<VarianceOf<1>>},
    {u"VAR.S", 1, kVariadic, "V", kPrefixed, -1, Reduce<VarianceOf<1>>},
    {u"VARP", 1, kVariadic, "V", 0, 194, Reduce<VarianceOf<0>>},
    {u"VAR.P", 1, kVariadic, "V", kPrefixed, -1, Reduce<VarianceOf<0>>},
    {u"VARA", 1, kVariadic, "V", 0, 367, Reduce<VarianceOf<1>, Aggregate::AllA>},
    {u"VARPA", 1, kVariadic, "V", 0, 365, Reduce<VarianceOf<0>, Aggregate::AllA>},
    // Order statistics.
    {u"LARGE", 2, 2, "VN", 0, 325, KthValue<true>},
    {u"SMALL", 2, 2, "VN", 0, 326, KthValue<false>},
    {u"PERCENTILE", 2, 2, "VN", 0, 328, PercentileOf<true>},
    {u"PERCENTILE.INC", 2, 2, "VN", kPrefixed, -1, PercentileOf<true>},
    {u"PERCENTILE.EXC", 2, 2, "VN", kPrefixed, -1, PercentileOf<false>},
    {u"QUARTILE", 2, 2, "VN", 0, 327, QuartileOf<true>},
    {u"QUARTILE.INC", 2, 2, "VN", kPrefixed, -1, QuartileOf<true>},
    {u"QUARTILE.EXC", 2, 2, "VN", kPrefixed, -1, QuartileOf<false>},
    {u"PERCENTRANK", 2, 3, "VNI", 0, 329, PercentRankOf<true>},
    {u"PERCENTRANK.INC", 2, 3, "VNI", kPrefixed, -1, PercentRankOf<true>},
    {u"PERCENTRANK.EXC", 2, 3, "VNI", kPrefixed, -1, PercentRankOf<false>},
    {u"RANK", 2, 3, "NRN", 0, 216, RankOf<false>},
    {u"RANK.EQ", 2, 3, "NRN", kPrefixed, -1, RankOf<false>},
    {u"RANK.AVG", 2, 3, "NRN", kPrefixed, -1, RankOf<true>},
    {u"TRIMMEAN", 2, 2, "VN", 0, 331, TrimMean},
    {u"FREQUENCY", 2, 2, "V", kReturnsArray, 252, Frequency},
    // Paired samples.
    {u"COVAR", 2, 2, "V", 0, 308, Paired<Covariance<0>>},
    {u"COVARIANCE.P", 2, 2, "V", kPrefixed, -1, Paired<Covariance<0>>},
    {u"COVARIANCE.S", 2, 2, "V", kPrefixed, -1, Paired<Covariance<1>>},
    {u"CORREL", 2, 2, "V", 0, 307, Paired<Correlation>},
    {u"PEARSON", 2, 2, "V", 0, 312, Paired<Correlation>},
    {u"RSQ", 2, 2, "V", 0, 313, Paired<Determination>},
    {u"SLOPE", 2, 2, "V", 0, 315, Paired<Slope>},
    {u"INTERCEPT", 2, 2, "V", 0, 311, Paired<Intercept>},
    {u"STEYX", 2, 2, "V", 0, 314, Paired<StandardErrorOfY>},
    {u"FORECAST", 3, 3, "NV", 0, 309, Forecast},
    {u"FORECAST.LINEAR", 3, 3, "NV", kPrefixed, -1, Forecast},
    {u"PROB", 3, 4, "VVN", 0, 317, Prob},
    // Single numbers.
    {u"STANDARDIZE", 3, 3, "N", 0, 297, Standardize},
    {u"FISHER", 1, 1, "N", 0, 283, Fisher},
    {u"FISHERINV", 1, 1, "N", 0, 284, FisherInverse},
    {u"GAMMA", 1, 1, "N", kPrefixed, -1, Gamma},
    {u"GAMMALN", 1, 1, "N", 0, 271, GammaLn},
    {u"GAMMALN.PRECISE", 1, 1, "N", kPrefixed, -1, GammaLn},
    {u"PERMUT", 2, 2, "I", 0, 299, Permut},
    {u"PERMUTATIONA", 2, 2, "I", kPrefixed, -1, PermutationA},
    // Criteria.
    {u"COUNTIF", 2, 2, "RS", 0, 346, CountIfs},
    {u"COUNTIFS", 2, kCountIfsKinds.kLength, kCountIfsKinds.view(), 0, 481, CountIfs},
    {u"SUMIF", 2, 3, "RSR", 0, 345, FoldIf<Fold::Sum>},
    {u"AVERAGEIF", 2, 3, "RSR", 0, 483, FoldIf<Fold::Average>},
    {u"SUMIFS", 3, kFoldIfsKinds.kLength, kFoldIfsKinds.view(), 0, 482, FoldIfs<Fold::Sum>},
    {u"AVERAGEIFS", 3, kFoldIfsKinds.kLength, kFoldIfsKinds.view(), 0, 484, FoldIfs<Fold::Average>},
    {u"MAXIFS", 3, kFoldIfsKinds.kLength, kFoldIfsKinds.view(), kPrefixed, -1, FoldIfs<Fold::Max>},
    {u"MINIFS", 3, kFoldIfsKinds.kLength, kFoldIfsKinds.view(), kPrefixed, -1, FoldIfs<Fold::Min>},
};

}  // namespace

std::span<const FunctionSpec> StatisticalFunctions() { return kRows; }

}  // namespace xllhost
