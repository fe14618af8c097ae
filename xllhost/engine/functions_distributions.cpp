// Statistical distributions and tests, and their compatibility names: densities, cumulative
// and inverse distributions (computed by Boost.Math), the tests of samples (T.TEST, F.TEST,
// CHISQ.TEST, Z.TEST) and the least-squares fits (LINEST, LOGEST, TREND, GROWTH). Each
// procedure checks Excel's documented domain first: outside it the result is #NUM!.
#include <algorithm>
#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/hypergeometric.hpp>
#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/distributions/negative_binomial.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/poisson.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/distributions/weibull.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "xllhost/engine/functions.h"

namespace xllhost {

namespace {

namespace bm = boost::math;
namespace bp = boost::math::policies;

using Args = std::span<const Value>;
using Kind = Value::Kind;
using Numbers = std::vector<double>;

// Boost.Math reports a domain, pole or overflow error as NaN or infinity, which the dispatcher
// turns into #NUM!; it never throws.
using Policy =
    bp::policy<bp::domain_error<bp::errno_on_error>, bp::pole_error<bp::errno_on_error>,
               bp::overflow_error<bp::errno_on_error>, bp::evaluation_error<bp::errno_on_error>,
               bp::rounding_error<bp::errno_on_error>>;
using Beta = bm::beta_distribution<double, Policy>;
using Binomial = bm::binomial_distribution<double, Policy>;
using ChiSquared = bm::chi_squared_distribution<double, Policy>;
using FisherF = bm::fisher_f_distribution<double, Policy>;
using GammaDist = bm::gamma_distribution<double, Policy>;
using Hypergeometric = bm::hypergeometric_distribution<double, Policy>;
using LogNormal = bm::lognormal_distribution<double, Policy>;
using NegativeBinomial = bm::negative_binomial_distribution<double, Policy>;
using Normal = bm::normal_distribution<double, Policy>;
using Poisson = bm::poisson_distribution<double, Policy>;
using StudentT = bm::students_t_distribution<double, Policy>;
using Weibull = bm::weibull_distribution<double, Policy>;

// Excel refuses degrees of freedom above this (CHISQ, F and T families).
constexpr double kMaxDegreesOfFreedom = 1e10;
// The largest population HYPGEOM.DIST takes: Boost.Math's hypergeometric distribution checks its
// arguments in int.
constexpr double kMaxPopulation = std::numeric_limits<int>::max();
// The rows of LINEST's and LOGEST's statistics.
constexpr int32_t kStatisticsRows = 5;
// A variable whose column keeps less than this share of its length after the earlier columns
// are taken out is collinear with them: LINEST gives it the coefficient 0.
constexpr double kCollinearShare = 1e-13;

Value Error(ErrorCode e) { return Value::error(e); }
// Outside a function's domain.
Value Num() { return Error(ErrorCode::Num); }
// Whether the optional argument i was given; an N argument's number or `fallback` if not.
bool Given(Args a, size_t i) { return i < a.size() && a[i].kind() != Kind::Missing; }
double NumberOr(Args a, size_t i, double fallback) {
  return Given(a, i) ? a[i].asNumber() : fallback;
}
// The domains the procedures check: [0, 1], (0, 1), and Excel's degrees of freedom.
bool IsProbability(double p) { return p >= 0 && p <= 1; }
bool IsOpenProbability(double p) { return p > 0 && p < 1; }
bool IsDegrees(double df) { return df >= 1 && df <= kMaxDegreesOfFreedom; }

// The density or the cumulative distribution of `d` at x, as the flag asks.
template <class Distribution>
Value DensityOrCumulative(const Distribution &d, double x, bool cumulative) {
  return Value::number(cumulative ? cdf(d, x) : pdf(d, x));
}

// The density at 0 of a gamma, chi-squared or Weibull distribution of `shape` and `scale`:
// infinite below shape 1 (#NUM! as in Excel), 1 / scale at shape 1 (the exponential), else 0.
Value DensityAtZero(double shape, double scale) {
  if (shape < 1) return Num();
  return Value::number(shape == 1 ? 1 / scale : 0);
}

// ---- continuous distributions ----------------------------------------------------------------

// BETA.DIST(x, alpha, beta, cumulative, [A], [B]) on [A, B] (default [0, 1]).
Value BetaDist(Call &, Args a) {
  double x = a[0].asNumber(), alpha = a[1].asNumber(), beta = a[2].asNumber();
  double lo = NumberOr(a, 4, 0), hi = NumberOr(a, 5, 1);
  if (alpha <= 0 || beta <= 0 || x < lo || x > hi || lo >= hi) return Num();
  Beta d(alpha, beta);
  double t = (x - lo) / (hi - lo);
  if (a[3].asBool()) return Value::number(cdf(d, t));
  return Value::number(pdf(d, t) / (hi - lo));
}

// BETADIST(x, alpha, beta, [A], [B]): the cumulative form of BETA.DIST.
Value BetaDistCompat(Call &call, Args a) {
  Value args[] = {a[0],
                  a[1],
                  a[2],
                  Value::boolean(true),
                  Given(a, 3) ? a[3] : Value::missing(),
                  Given(a, 4) ? a[4] : Value::missing()};
  return BetaDist(call, args);
}

// BETA.INV(probability, alpha, beta, [A], [B]).
Value BetaInv(Call &, Args a) {
  double p = a[0].asNumber(), alpha = a[1].asNumber(), beta = a[2].asNumber();
  double lo = NumberOr(a, 3, 0), hi = NumberOr(a, 4, 1);
  if (!IsOpenProbability(p) || alpha <= 0 || beta <= 0 || lo >= hi) return Num();
  return Value::number(lo + (hi - lo) * quantile(Beta(alpha, beta), p));
}

// CHISQ.DIST(x, degrees, cumulative).
Value ChiSqDist(Call &, Args a) {
  double x = a[0].asNumber(), df = a[1].asNumber();
  if (x < 0 || !IsDegrees(df)) return Num();
  if (x == 0 && !a[2].asBool()) return DensityAtZero(df / 2, 2);
  return DensityOrCumulative(ChiSquared(df), x, a[2].asBool());
}

// CHISQ.DIST.RT(x, degrees) and CHIDIST: the right tail.
Value ChiSqRight(Call &, Args a) {
  double x = a[0].asNumber(), df = a[1].asNumber();
  if (x < 0 || !IsDegrees(df)) return Num();
  return Value::number(cdf(complement(ChiSquared(df), x)));
}

// CHISQ.INV(probability, degrees): the left-tailed inverse.
Value ChiSqInv(Call &, Args a) {
  double p = a[0].asNumber(), df = a[1].asNumber();
  if (!IsProbability(p) || !IsDegrees(df)) return Num();
  return Value::number(quantile(ChiSquared(df), p));
}

// CHISQ.INV.RT(probability, degrees) and CHIINV: the right-tailed inverse.
Value ChiSqInvRight(Call &, Args a) {
  double p = a[0].asNumber(), df = a[1].asNumber();
  if (!IsProbability(p) || !IsDegrees(df)) return Num();
  return Value::number(quantile(complement(ChiSquared(df), p)));
}

// EXPON.DIST(x, lambda, cumulative) and EXPONDIST.
Value ExponDist(Call &, Args a) {
  double x = a[0].asNumber(), lambda = a[1].asNumber();
  if (x < 0 || lambda <= 0) return Num();
  return Value::number(a[2].asBool() ? -std::expm1(-lambda * x) : lambda * std::exp(-lambda * x));
}

// F.DIST(x, degrees1, degrees2, cumulative).
Value FDist(Call &, Args a) {
  double x = a[0].asNumber(), d1 = a[1].asNumber(), d2 = a[2].asNumber();
  if (x < 0 || !IsDegrees(d1) || !IsDegrees(d2)) return Num();
  return DensityOrCumulative(FisherF(d1, d2), x, a[3].asBool());
}

// F.DIST.RT(x, degrees1, degrees2) and FDIST: the right tail.
Value FRight(Call &, Args a) {
  double x = a[0].asNumber(), d1 = a[1].asNumber(), d2 = a[2].asNumber();
  if (x < 0 || !IsDegrees(d1) || !IsDegrees(d2)) return Num();
  return Value::number(cdf(complement(FisherF(d1, d2), x)));
}

// F.INV(probability, degrees1, degrees2).
Value FInv(Call &, Args a) {
  double p = a[0].asNumber(), d1 = a[1].asNumber(), d2 = a[2].asNumber();
  if (!IsProbability(p) || !IsDegrees(d1) || !IsDegrees(d2)) return Num();
  return Value::number(quantile(FisherF(d1, d2), p));
}

// F.INV.RT(probability, degrees1, degrees2) and FINV.
Value FInvRight(Call &, Args a) {
  double p = a[0].asNumber(), d1 = a[1].asNumber(), d2 = a[2].asNumber();
  if (!IsProbability(p) || !IsDegrees(d1) || !IsDegrees(d2)) return Num();
  // d1 x / (d1 x + d2) is beta distributed; its inverse also gives 1 - y exactly, so that
  // x = d2 y / (d1 (1 - y)) keeps its digits where y is near 1.
  double oneMinusY = 0;
  double y = bm::ibetac_inv(d1 / 2, d2 / 2, p, &oneMinusY, Policy());
  return Value::number(d2 * y / (d1 * oneMinusY));
}

// GAMMA.DIST(x, alpha, beta, cumulative) and GAMMADIST: shape alpha, scale beta.
Value GammaDistribution(Call &, Args a) {
  double x = a[0].asNumber(), alpha = a[1].asNumber(), beta = a[2].asNumber();
  if (x < 0 || alpha <= 0 || beta <= 0) return Num();
  if (x == 0 && !a[3].asBool()) return DensityAtZero(alpha, beta);
  return DensityOrCumulative(GammaDist(alpha, beta), x, a[3].asBool());
}

// GAMMA.INV(probability, alpha, beta) and GAMMAINV.
Value GammaInv(Call &, Args a) {
  double p = a[0].asNumber(), alpha = a[1].asNumber(), beta = a[2].asNumber();
  if (!IsProbability(p) || alpha <= 0 || beta <= 0) return Num();
  return Value::number(quantile(GammaDist(alpha, beta), p));
}

// LOGNORM.DIST(x, mean, standard_dev, cumulative): ln(x) normal.
Value LogNormDist(Call &, Args a) {
  double x = a[0].asNumber(), mean = a[1].asNumber(), sd = a[2].asNumber();
  if (x <= 0 || sd <= 0) return Num();
  return DensityOrCumulative(LogNormal(mean, sd), x, a[3].asBool());
}

// LOGNORMDIST(x, mean, standard_dev): the cumulative form.
Value LogNormDistCompat(Call &call, Args a) {
  Value args[] = {a[0], a[1], a[2], Value::boolean(true)};
  return LogNormDist(call, args);
}

// LOGNORM.INV(probability, mean, standard_dev) and LOGINV.
Value LogNormInv(Call &, Args a) {
  double p = a[0].asNumber(), mean = a[1].asNumber(), sd = a[2].asNumber();
  if (!IsOpenProbability(p) || sd <= 0) return Num();
  return Value::number(quantile(LogNormal(mean, sd), p));
}

// NORM.DIST(x, mean, standard_dev, cumulative) and NORMDIST.
Value NormDist(Call &, Args a) {
  double x = a[0].asNumber(), mean = a[1].asNumber(), sd = a[2].asNumber();
  if (sd <= 0) return Num();
  return DensityOrCumulative(Normal(mean, sd), x, a[3].asBool());
}

// NORM.INV(probability, mean, standard_dev) and NORMINV.
Value NormInv(Call &, Args a) {
  double p = a[0].asNumber(), mean = a[1].asNumber(), sd = a[2].asNumber();
  if (!IsOpenProbability(p) || sd <= 0) return Num();
  return Value::number(quantile(Normal(mean, sd), p));
}

// NORM.S.DIST(z, cumulative): the standard normal distribution.
Value StandardNormDist(Call &, Args a) {
  return DensityOrCumulative(Normal(), a[0].asNumber(), a[1].asBool());
}

// NORMSDIST(z): the cumulative standard normal.
Value StandardNormCumulative(Call &, Args a) {
  return Value::number(cdf(Normal(), a[0].asNumber()));
}

// NORM.S.INV(probability) and NORMSINV.
Value StandardNormInv(Call &, Args a) {
  double p = a[0].asNumber();
  if (!IsOpenProbability(p)) return Num();
  return Value::number(quantile(Normal(), p));
}

// GAUSS(z): the chance of a standard normal between the mean and z standard deviations,
// computed as NORM.S.DIST(z, TRUE) - 0.5 as Excel documents it.
Value Gauss(Call &, Args a) { return Value::number(cdf(Normal(), a[0].asNumber()) - 0.5); }

// PHI(x): the standard normal density.
Value Phi(Call &, Args a) { return Value::number(pdf(Normal(), a[0].asNumber())); }

// T.DIST(x, degrees, cumulative): the left-tailed Student's t.
Value TDist(Call &, Args a) {
  double x = a[0].asNumber(), df = a[1].asNumber();
  if (!IsDegrees(df)) return Num();
  return DensityOrCumulative(StudentT(df), x, a[2].asBool());
}

// T.DIST.2T(x, degrees): both tails beyond |x|; x < 0 is #NUM!.
Value TDistTwoTailed(Call &, Args a) {
  double x = a[0].asNumber(), df = a[1].asNumber();
  if (x < 0 || !IsDegrees(df)) return Num();
  return Value::number(2 * cdf(complement(StudentT(df), x)));
}

// T.DIST.RT(x, degrees): the right tail.
Value TDistRight(Call &, Args a) {
  double x = a[0].asNumber(), df = a[1].asNumber();
  if (!IsDegrees(df)) return Num();
  return Value::number(cdf(complement(StudentT(df), x)));
}

// TDIST(x, degrees, tails): one or both tails beyond x >= 0.
Value TDistCompat(Call &, Args a) {
  double x = a[0].asNumber(), df = a[1].asNumber(), tails = a[2].asNumber();
  if (x < 0 || !IsDegrees(df) || (tails != 1 && tails != 2)) return Num();
  return Value::number(tails * cdf(complement(StudentT(df), x)));
}

// T.INV(probability, degrees): the left-tailed inverse.
Value TInv(Call &, Args a) {
  double p = a[0].asNumber(), df = a[1].asNumber();
  if (!IsOpenProbability(p) || !IsDegrees(df)) return Num();
  return Value::number(quantile(StudentT(df), p));
}

// T.INV.2T(probability, degrees) and TINV: the t whose two tails hold `probability`.
Value TInvTwoTailed(Call &, Args a) {
  double p = a[0].asNumber(), df = a[1].asNumber();
  if (p <= 0 || p > 1 || !IsDegrees(df)) return Num();
  return Value::number(quantile(complement(StudentT(df), p / 2)));
}

// WEIBULL.DIST(x, alpha, beta, cumulative) and WEIBULL: shape alpha, scale beta.
Value WeibullDist(Call &, Args a) {
  double x = a[0].asNumber(), alpha = a[1].asNumber(), beta = a[2].asNumber();
  if (x < 0 || alpha <= 0 || beta <= 0) return Num();
  if (x == 0 && !a[3].asBool()) return DensityAtZero(alpha, beta);
  return DensityOrCumulative(Weibull(alpha, beta), x, a[3].asBool());
}

// CONFIDENCE.NORM(alpha, standard_dev, size) and CONFIDENCE: half the width of the normal
// confidence interval of a mean.
Value ConfidenceNorm(Call &, Args a) {
  double alpha = a[0].asNumber(), sd = a[1].asNumber(), n = a[2].asNumber();
  if (!IsOpenProbability(alpha) || sd <= 0 || n < 1) return Num();
  return Value::number(quantile(complement(Normal(), alpha / 2)) * sd / std::sqrt(n));
}

// CONFIDENCE.T(alpha, standard_dev, size): the same with Student's t; one value: #DIV/0!.
Value ConfidenceT(Call &, Args a) {
  double alpha = a[0].asNumber(), sd = a[1].asNumber(), n = a[2].asNumber();
  if (!IsOpenProbability(alpha) || sd <= 0 || n < 1) return Num();
  if (n == 1) return Error(ErrorCode::Div0);
  return Value::number(quantile(complement(StudentT(n - 1), alpha / 2)) * sd / std::sqrt(n));
}

// ---- discrete distributions ------------------------------------------------------------------

// BINOM.DIST(successes, trials, probability, cumulative) and BINOMDIST.
Value BinomDist(Call &, Args a) {
  double k = a[0].asNumber(), n = a[1].asNumber(), p = a[2].asNumber();
  if (k < 0 || k > n || !IsProbability(p)) return Num();
  return DensityOrCumulative(Binomial(n, p), k, a[3].asBool());
}

// BINOM.DIST.RANGE(trials, probability, successes, [successes2]): the chance of between
// `successes` and `successes2` (default: exactly `successes`) successes.
Value BinomDistRange(Call &, Args a) {
  double n = a[0].asNumber(), p = a[1].asNumber(), lo = a[2].asNumber();
  double hi = NumberOr(a, 3, lo);
  if (n < 0 || !IsProbability(p) || lo < 0 || lo > n || hi < lo || hi > n) return Num();
  Binomial d(n, p);
  if (lo == hi) return Value::number(pdf(d, lo));
  // The tail that holds the range, for accuracy far from the mean.
  if (lo > n * p) return Value::number(cdf(complement(d, lo - 1)) - cdf(complement(d, hi)));
  return Value::number(cdf(d, hi) - (lo > 0 ? cdf(d, lo - 1) : 0));
}

// BINOM.INV(trials, probability, alpha) and CRITBINOM: the least number of successes whose
// cumulative binomial chance reaches alpha.
Value BinomInv(Call &, Args a) {
  double n = a[0].asNumber(), p = a[1].asNumber(), alpha = a[2].asNumber();
  if (n < 0 || !IsProbability(p) || !IsProbability(alpha)) return Num();
  Binomial d(n, p);
  // Bisection on the cumulative chance (monotone in k): some 50 steps for any count.
  double lo = 0, hi = n;
  while (lo < hi) {
    double mid = std::floor((lo + hi) / 2);
    if (cdf(d, mid) >= alpha)
      hi = mid;
    else
      lo = mid + 1;
  }
  return Value::number(lo);
}

// HYPGEOM.DIST(sample_s, number_sample, population_s, number_pop, cumulative).
Value HypGeomDist(Call &, Args a) {
  double k = a[0].asNumber(), n = a[1].asNumber(), successes = a[2].asNumber();
  double population = a[3].asNumber();
  if (k < 0 || k > std::min(n, successes) || k < std::max(0.0, n - population + successes) ||
      n <= 0 || n > population || successes <= 0 || successes > population ||
      population > kMaxPopulation)
    return Num();
  Hypergeometric d{unsigned(successes), unsigned(n), unsigned(population)};
  unsigned count = unsigned(k);
  return Value::number(a[4].asBool() ? cdf(d, count) : pdf(d, count));
}

// HYPGEOMDIST(sample_s, number_sample, population_s, number_pop): the probability of exactly
// sample_s successes.
Value HypGeomDistCompat(Call &call, Args a) {
  Value args[] = {a[0], a[1], a[2], a[3], Value::boolean(false)};
  return HypGeomDist(call, args);
}

// NEGBINOM.DIST(failures, successes, probability, cumulative): failures before the
// successes-th success.
Value NegBinomDist(Call &, Args a) {
  double f = a[0].asNumber(), s = a[1].asNumber(), p = a[2].asNumber();
  if (f < 0 || s < 1 || !IsProbability(p)) return Num();
  return DensityOrCumulative(NegativeBinomial(s, p), f, a[3].asBool());
}

// NEGBINOMDIST(failures, successes, probability): the probability form.
Value NegBinomDistCompat(Call &call, Args a) {
  Value args[] = {a[0], a[1], a[2], Value::boolean(false)};
  return NegBinomDist(call, args);
}

// POISSON.DIST(x, mean, cumulative) and POISSON; a mean of 0 puts all the chance on 0.
Value PoissonDist(Call &, Args a) {
  double x = a[0].asNumber(), mean = a[1].asNumber();
  bool cumulative = a[2].asBool();
  if (x < 0 || mean < 0) return Num();
  if (mean == 0) return Value::number(cumulative || x == 0 ? 1 : 0);
  return DensityOrCumulative(Poisson(mean), x, cumulative);
}

// ---- tests of samples ------------------------------------------------------------------------

// The numbers of an array argument (evaluated as in an array formula): texts, logicals and
// empty cells inside ranges and arrays skipped. Returns the first error met, else nullopt.
std::optional<ErrorCode> SampleOf(Call &call, const Value &lazy, Numbers &out) {
  Value v = call.forceArray(lazy);
  return CollectNumbers(call, std::span<const Value>(&v, 1), Aggregate::Numbers, out);
}

// The mean of a non-empty sample.
double MeanOf(const Numbers &xs) {
  double s = 0;
  for (double x : xs) s += x;
  return s / double(xs.size());
}

// The sample variance (n - 1) of at least two numbers.
double SampleVariance(const Numbers &xs) {
  double m = MeanOf(xs), s = 0;
  for (double x : xs) s += (x - m) * (x - m);
  return s / double(xs.size() - 1);
}

// The numbers at the same positions of two array arguments where both hold numbers, and the
// arrays' shape.
struct Pairs {
  Numbers xs, ys;
  int32_t rows = 0, columns = 0;
};

// Reads the pairs of a[0] and a[1]; `mismatch` is the error of arrays of different shapes.
// Returns the first error met (an error cell of either array), else nullopt.
std::optional<ErrorCode> PairsOf(Call &call, Args a, ErrorCode mismatch, Pairs &out) {
  ErrorCode error{};
  Value first = call.forceArray(a[0]), second = call.forceArray(a[1]);
  std::optional<Grid> gx = Grid::of(call, first, error);
  if (!gx) return error;
  std::optional<Grid> gy = Grid::of(call, second, error);
  if (!gy) return error;
  if (gx->rows() != gy->rows() || gx->columns() != gy->columns()) return mismatch;
  out.rows = gx->rows();
  out.columns = gx->columns();
  std::optional<ErrorCode> found;
  gx->forEachValue([&](int32_t r, int32_t c, const Value &x) {
    if (x.kind() == Kind::Error) {
      found = x.asError();
      return false;
    }
    Value y = gy->at(r, c);
    if (y.kind() == Kind::Error) {
      found = y.asError();
      return false;
    }
    if (x.kind() == Kind::Number && y.kind() == Kind::Number) {
      out.xs.push_back(x.asNumber());
      out.ys.push_back(y.asNumber());
    }
    return true;
  });
  return found;
}

// T.TEST(array1, array2, tails, type) and TTEST: Student's t-test, paired (type 1), of equal
// variances (2) or of unequal variances (3, Welch's degrees of freedom).
Value TTest(Call &call, Args a) {
  double tails = a[2].asNumber(), type = a[3].asNumber();
  if ((tails != 1 && tails != 2) || type < 1 || type > 3) return Num();
  Pairs pairs;
  Numbers &xs = pairs.xs, &ys = pairs.ys;
  std::optional<ErrorCode> e;
  if (type == 1) {
    e = PairsOf(call, a, ErrorCode::NA, pairs);
  } else {
    e = SampleOf(call, a[0], xs);
    if (!e) e = SampleOf(call, a[1], ys);
  }
  if (e) return Error(*e);
  double t = 0, df = 0;
  if (type == 1) {
    for (size_t i = 0; i < xs.size(); ++i) xs[i] -= ys[i];
    if (xs.size() < 2) return Error(ErrorCode::Div0);
    double v = SampleVariance(xs);
    t = MeanOf(xs) / std::sqrt(v / double(xs.size()));
    df = double(xs.size() - 1);
  } else {
    if (xs.size() < 2 || ys.size() < 2) return Error(ErrorCode::Div0);
    double nx = double(xs.size()), ny = double(ys.size());
    double vx = SampleVariance(xs), vy = SampleVariance(ys);
    if (type == 2) {
      df = nx + ny - 2;
      double pooled = ((nx - 1) * vx + (ny - 1) * vy) / df;
      t = (MeanOf(xs) - MeanOf(ys)) / std::sqrt(pooled * (1 / nx + 1 / ny));
    } else {
      double sx = vx / nx, sy = vy / ny;
      t = (MeanOf(xs) - MeanOf(ys)) / std::sqrt(sx + sy);
      df = (sx + sy) * (sx + sy) / (sx * sx / (nx - 1) + sy * sy / (ny - 1));
    }
  }
  if (!std::isfinite(t)) return Error(ErrorCode::Div0);
  return Value::number(tails * cdf(complement(StudentT(df), std::fabs(t))));
}

// F.TEST(array1, array2) and FTEST: the two-tailed chance that the variances do not differ.
Value FTest(Call &call, Args a) {
  Numbers xs, ys;
  if (std::optional<ErrorCode> e = SampleOf(call, a[0], xs)) return Error(*e);
  if (std::optional<ErrorCode> e = SampleOf(call, a[1], ys)) return Error(*e);
  if (xs.size() < 2 || ys.size() < 2) return Error(ErrorCode::Div0);
  double vx = SampleVariance(xs), vy = SampleVariance(ys);
  if (vx == 0 || vy == 0) return Error(ErrorCode::Div0);
  FisherF d(double(xs.size() - 1), double(ys.size() - 1));
  double f = vx / vy;
  return Value::number(2 * std::min(cdf(d, f), cdf(complement(d, f))));
}

// CHISQ.TEST(actual_range, expected_range) and CHITEST: the chi-squared test of independence,
// with (rows - 1)(columns - 1) degrees of freedom, or n - 1 for one row or column.
Value ChiSqTest(Call &call, Args a) {
  Pairs p;
  if (std::optional<ErrorCode> e = PairsOf(call, a, ErrorCode::NA, p)) return Error(*e);
  double rows = p.rows, columns = p.columns;
  double df = rows > 1 && columns > 1 ? (rows - 1) * (columns - 1) : rows * columns - 1;
  if (df < 1) return Error(ErrorCode::NA);
  const Numbers &actual = p.xs, &expected = p.ys;
  double statistic = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (expected[i] < 0) return Num();
    if (expected[i] == 0) return Error(ErrorCode::Div0);
    statistic += (actual[i] - expected[i]) * (actual[i] - expected[i]) / expected[i];
  }
  return Value::number(cdf(complement(ChiSquared(df), statistic)));
}

// Z.TEST(array, x, [sigma]) and ZTEST: the one-tailed chance of a mean above the sample's,
// with sigma defaulting to the sample's standard deviation.
Value ZTest(Call &call, Args a) {
  Numbers xs;
  if (std::optional<ErrorCode> e = SampleOf(call, a[0], xs)) return Error(*e);
  if (xs.empty()) return Error(ErrorCode::NA);
  double sigma = 0;
  if (Given(a, 2)) {
    sigma = a[2].asNumber();
  } else {
    if (xs.size() < 2) return Error(ErrorCode::Div0);
    sigma = std::sqrt(SampleVariance(xs));
  }
  if (sigma <= 0) return Error(sigma == 0 ? ErrorCode::Div0 : ErrorCode::Num);
  double z = (MeanOf(xs) - a[1].asNumber()) / (sigma / std::sqrt(double(xs.size())));
  return Value::number(cdf(complement(Normal(), z)));
}

// ---- least squares ---------------------------------------------------------------------------

// A rectangle of numbers read from an array argument.
struct Matrix {
  int32_t rows = 0, columns = 0;
  Numbers cells;  // row by row
  double at(int32_t r, int32_t c) const { return cells[size_t(r) * columns + c]; }
};

// The numbers of an array argument, every cell a number: an error cell gives that error,
// anything else (text, logical, empty) #VALUE!. nullopt with `error` set on failure.
std::optional<Matrix> MatrixOf(Call &call, const Value &lazy, ErrorCode &error) {
  Value v = call.forceArray(lazy);
  std::optional<Grid> g = Grid::of(call, v, error);
  if (!g) return std::nullopt;
  Matrix m{g->rows(), g->columns(), {}};
  if (int64_t(m.rows) * m.columns > kMaxArrayCells) {
    error = ErrorCode::Num;
    return std::nullopt;
  }
  m.cells.reserve(size_t(m.rows) * m.columns);
  for (int32_t r = 0; r < m.rows; ++r) {
    for (int32_t c = 0; c < m.columns; ++c) {
      Value x = g->at(r, c);
      if (x.kind() != Kind::Number) {
        error = x.kind() == Kind::Error ? x.asError() : ErrorCode::Value;
        return std::nullopt;
      }
      m.cells.push_back(x.asNumber());
    }
  }
  return m;
}

// The observations of a fit: y and the variables' values, one vector per variable.
// `byRows` says that each variable is a row of known_x's (known_y's is a row).
struct Observations {
  Numbers y;
  std::vector<Numbers> x;
  bool byRows = false;
  bool oneVariable = false;  // known_x's has the shape of known_y's
  int32_t yRows = 0, yColumns = 0;
};

// Pairs known_y's with known_x's (default 1, 2, 3, ... in y's shape) as Excel documents:
// y a column -> each column of x a variable; y a row -> each row; same shapes -> one
// variable. Sizes that fit none of these give #REF!.
std::optional<Observations> ObservationsOf(const Matrix &y, const std::optional<Matrix> &x,
                                           ErrorCode &error) {
  Observations o;
  o.y = y.cells;
  o.yRows = y.rows;
  o.yColumns = y.columns;
  size_t n = o.y.size();
  if (!x || (x->rows == y.rows && x->columns == y.columns)) {
    o.oneVariable = true;
    Numbers values(n);
    for (size_t i = 0; i < n; ++i) values[i] = x ? x->cells[i] : double(i + 1);
    o.x.push_back(std::move(values));
    return o;
  }
  if (y.columns == 1 && x->rows == y.rows) {
    for (int32_t c = 0; c < x->columns; ++c) {
      Numbers values;
      for (int32_t r = 0; r < x->rows; ++r) values.push_back(x->at(r, c));
      o.x.push_back(std::move(values));
    }
    return o;
  }
  if (y.rows == 1 && x->columns == y.columns) {
    o.byRows = true;
    for (int32_t r = 0; r < x->rows; ++r) {
      Numbers values(x->cells.begin() + ptrdiff_t(r) * x->columns,
                     x->cells.begin() + ptrdiff_t(r + 1) * x->columns);
      o.x.push_back(std::move(values));
    }
    return o;
  }
  error = ErrorCode::Ref;
  return std::nullopt;
}

// A least-squares fit y = b + sum m_j x_j and its statistics.
struct Fit {
  Numbers slopes;      // m_j per variable; 0 for a variable dropped as collinear
  Numbers slopeError;  // their standard errors (0 for dropped ones)
  double intercept = 0, interceptError = 0;
  double r2 = 0, standardError = 0, f = 0, degrees = 0, ssRegression = 0, ssResidual = 0;
};

using Columns = std::vector<Numbers>;  // a matrix by columns

// A QR decomposition A = Q D R by modified Gram-Schmidt, over the columns it kept: Q's
// columns orthogonal with squared lengths D, R unit upper triangular. Without square roots,
// one variable comes out as Sxy / Sxx exactly, as Excel's LINEST and SLOPE give it.
struct Triangle {
  std::vector<size_t> kept;  // the kept columns, in order
  Columns r;                 // r[p][c]: row p, kept column c (r[p][p] = 1)
  Numbers lengths;           // D: the squared length of each kept column of Q
  Numbers projections;       // the coefficients of y on each column of Q
};

double Dot(const Numbers &a, const Numbers &b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Orthogonalizes the columns `q` in place and takes `rhs`' projections out of it. A column
// whose remainder is too small against its length (kCollinearShare) is collinear with the
// earlier ones and left out.
Triangle Decompose(Columns &q, Numbers &rhs) {
  size_t n = rhs.size(), k = q.size();
  Triangle t;
  Numbers full(k);
  for (size_t j = 0; j < k; ++j) full[j] = Dot(q[j], q[j]);
  Columns rows;  // per kept column, its coefficients on every column
  for (size_t j = 0; j < k && t.kept.size() < n; ++j) {
    double rest = Dot(q[j], q[j]);
    if (rest == 0 || rest <= kCollinearShare * kCollinearShare * full[j]) continue;
    Numbers row(k, 0);
    for (size_t c = j + 1; c < k; ++c) {
      row[c] = Dot(q[j], q[c]) / rest;
      for (size_t i = 0; i < n; ++i) q[c][i] -= row[c] * q[j][i];
    }
    double z = Dot(q[j], rhs) / rest;
    for (size_t i = 0; i < n; ++i) rhs[i] -= z * q[j][i];
    t.kept.push_back(j);
    t.lengths.push_back(rest);
    t.projections.push_back(z);
    rows.push_back(std::move(row));
  }
  size_t used = t.kept.size();
  t.r.assign(used, Numbers(used, 0));
  for (size_t p = 0; p < used; ++p) {
    t.r[p][p] = 1;
    for (size_t c = p + 1; c < used; ++c) t.r[p][c] = rows[p][t.kept[c]];
  }
  return t;
}

// The solution of R x = b for the unit upper triangle R.
Numbers SolveUnitUpper(const Columns &r, const Numbers &b) {
  size_t m = r.size();
  Numbers x(m, 0);
  for (size_t p = m; p-- > 0;) {
    x[p] = b[p];
    for (size_t c = p + 1; c < m; ++c) x[p] -= r[p][c] * x[c];
  }
  return x;
}

// The inverse of the unit upper triangle R, itself unit upper triangular.
Columns InverseUnitUpper(const Columns &r) {
  size_t m = r.size();
  Columns inv(m, Numbers(m, 0));
  for (size_t c = 0; c < m; ++c) {
    inv[c][c] = 1;
    for (size_t p = c; p-- > 0;) {
      for (size_t l = p + 1; l <= c; ++l) inv[p][c] -= r[p][l] * inv[l][c];
    }
  }
  return inv;
}

// The sums of squares of `fit`'s slopes over the observations (x centred on `means`, y on
// `yMean`), and the statistics that follow from them for `used` variables.
void Statistics(const Observations &o, const Numbers &means, double yMean, size_t used, Fit &fit) {
  size_t n = o.y.size(), k = o.x.size();
  for (size_t i = 0; i < n; ++i) {
    double fitted = 0;
    for (size_t j = 0; j < k; ++j) fitted += fit.slopes[j] * (o.x[j][i] - means[j]);
    double residual = o.y[i] - yMean - fitted;
    fit.ssResidual += residual * residual;
    fit.ssRegression += fitted * fitted;
  }
  double total = fit.ssResidual + fit.ssRegression;
  fit.r2 = total > 0 ? fit.ssRegression / total : std::numeric_limits<double>::quiet_NaN();
  double variance = fit.ssResidual / fit.degrees;  // not finite without degrees of freedom
  fit.standardError = std::sqrt(variance);
  fit.f = (fit.ssRegression / double(used)) / variance;
}

// Fits `o` by a QR decomposition of the variables (centred when there is a constant); a variable
// collinear with earlier ones gets 0. Statistics that need a degree of freedom where none is
// left come out non-finite (#NUM! in the table). nullopt for no observations.
std::optional<Fit> LeastSquares(const Observations &o, bool constant) {
  size_t n = o.y.size(), k = o.x.size();
  if (n == 0) return std::nullopt;
  Numbers means(k, 0);
  double yMean = constant ? MeanOf(o.y) : 0;
  if (constant)
    for (size_t j = 0; j < k; ++j) means[j] = MeanOf(o.x[j]);
  Columns q(k, Numbers(n));
  Numbers rhs(n);
  for (size_t i = 0; i < n; ++i) {
    rhs[i] = o.y[i] - yMean;
    for (size_t j = 0; j < k; ++j) q[j][i] = o.x[j][i] - means[j];
  }
  Triangle t = Decompose(q, rhs);
  size_t used = t.kept.size();
  Numbers coefficients = SolveUnitUpper(t.r, t.projections);
  Fit fit;
  fit.slopes.assign(k, 0);
  fit.slopeError.assign(k, 0);
  for (size_t c = 0; c < used; ++c) fit.slopes[t.kept[c]] = coefficients[c];
  fit.intercept = yMean;
  for (size_t j = 0; j < k; ++j) fit.intercept -= fit.slopes[j] * means[j];
  fit.degrees = double(n) - double(used) - (constant ? 1 : 0);
  Statistics(o, means, yMean, used, fit);
  // With (A'A)^-1 = inv D^-1 inv': Var(m_p) is the residual variance times
  // sum_c inv[p][c]^2 / D_c; Var(b) that variance times 1/n + sum_c (inv' mean)_c^2 / D_c.
  double variance = fit.standardError * fit.standardError;
  Columns inv = InverseUnitUpper(t.r);
  double interceptShare = 1 / double(n);
  for (size_t p = 0; p < used; ++p) {
    double diagonal = 0, projected = 0;
    for (size_t c = p; c < used; ++c) diagonal += inv[p][c] * inv[p][c] / t.lengths[c];
    for (size_t c = 0; c <= p; ++c) projected += inv[c][p] * means[t.kept[c]];
    fit.slopeError[t.kept[p]] = std::sqrt(variance * diagonal);
    interceptShare += projected * projected / t.lengths[p];
  }
  fit.interceptError = std::sqrt(variance * interceptShare);
  return fit;
}

// A number for a table cell: non-finite ones as #NUM!.
Value NumberOrNum(double x) { return std::isfinite(x) ? Value::number(x) : Num(); }

// The fit's table as LINEST and LOGEST give it: the coefficients m_k ... m_1, b, and with
// `statistics` four more rows (standard errors; r2, sey; F, df; ssreg, ssresid), #N/A where
// a row has no more values. `transform` maps the coefficients (exp for LOGEST).
Value FitTable(const Fit &fit, bool constant, bool statistics, double (*transform)(double)) {
  size_t k = fit.slopes.size();
  Array t;
  t.columns = int32_t(k + 1);
  t.rows = statistics ? kStatisticsRows : 1;
  t.cells.assign(size_t(t.rows) * t.columns, Error(ErrorCode::NA));
  auto put = [&](int32_t row, size_t column, double x) {
    t.cells[size_t(row) * t.columns + column] = NumberOrNum(x);
  };
  for (size_t j = 0; j < k; ++j) put(0, k - 1 - j, transform(fit.slopes[j]));
  put(0, k, transform(fit.intercept));
  if (statistics) {
    for (size_t j = 0; j < k; ++j) put(1, k - 1 - j, fit.slopeError[j]);
    if (constant) put(1, k, fit.interceptError);
    put(2, 0, fit.r2);
    put(2, 1, fit.standardError);
    put(3, 0, fit.f);
    put(3, 1, fit.degrees);
    put(4, 0, fit.ssRegression);
    put(4, 1, fit.ssResidual);
  }
  return Value::array(std::move(t));
}

// The maps of FitTable's coefficients: LINEST's as they are, LOGEST's bases e^m and e^b.
double Identity(double x) { return x; }
double Exp(double x) { return std::exp(x); }

// The known values of a fit (y's, x's); with `logarithmic` y is replaced by ln y (values <= 0:
// #NUM!). nullopt with `error` set on failure.
std::optional<Observations> KnownValues(Call &call, Args a, bool logarithmic, ErrorCode &error) {
  std::optional<Matrix> y = MatrixOf(call, a[0], error);
  if (!y) return std::nullopt;
  std::optional<Matrix> x;
  if (Given(a, 1)) {
    x = MatrixOf(call, a[1], error);
    if (!x) return std::nullopt;
  }
  if (logarithmic) {
    for (double &v : y->cells) {
      if (v <= 0) {
        error = ErrorCode::Num;
        return std::nullopt;
      }
      v = std::log(v);
    }
  }
  return ObservationsOf(*y, x, error);
}

// An optional logical argument (kind L), `fallback` when omitted.
bool FlagOr(Args a, size_t i, bool fallback) { return Given(a, i) ? a[i].asBool() : fallback; }

// LINEST(known_y's, [known_x's], [const], [stats]) and LOGEST (with ln y, exp coefficients).
template <bool kLogarithmic>
Value Estimate(Call &call, Args a) {
  ErrorCode error{};
  std::optional<Observations> o = KnownValues(call, a, kLogarithmic, error);
  if (!o) return Error(error);
  bool constant = FlagOr(a, 2, true);
  std::optional<Fit> fit = LeastSquares(*o, constant);
  if (!fit) return Error(ErrorCode::Value);
  return FitTable(*fit, constant, FlagOr(a, 3, false), kLogarithmic ? Exp : Identity);
}

// The rows of new_x's to predict at: per observation, one value per variable. The result has
// the shape `rows` x `columns`. #REF! when new_x's has another count of variables.
struct NewPoints {
  std::vector<Numbers> points;
  int32_t rows = 0, columns = 0;
};

std::optional<NewPoints> NewPointsOf(const Observations &o, const Matrix &nx, ErrorCode &error) {
  NewPoints p;
  size_t k = o.x.size();
  if (k == 1 && (o.oneVariable || (!o.byRows && nx.columns == 1) || (o.byRows && nx.rows == 1))) {
    for (double v : nx.cells) p.points.push_back({v});
    p.rows = nx.rows;
    p.columns = nx.columns;
    return p;
  }
  if (!o.byRows && size_t(nx.columns) == k) {
    for (int32_t r = 0; r < nx.rows; ++r) {
      Numbers point;
      for (int32_t c = 0; c < nx.columns; ++c) point.push_back(nx.at(r, c));
      p.points.push_back(std::move(point));
    }
    p.rows = nx.rows;
    p.columns = 1;
    return p;
  }
  if (o.byRows && size_t(nx.rows) == k) {
    for (int32_t c = 0; c < nx.columns; ++c) {
      Numbers point;
      for (int32_t r = 0; r < nx.rows; ++r) point.push_back(nx.at(r, c));
      p.points.push_back(std::move(point));
    }
    p.rows = 1;
    p.columns = nx.columns;
    return p;
  }
  error = ErrorCode::Ref;
  return std::nullopt;
}

// The known x's as new points: new_x's defaults to known_x's (or 1, 2, 3, ...).
Matrix KnownXsMatrix(const Observations &o) {
  Matrix m;
  if (o.oneVariable) return Matrix{o.yRows, o.yColumns, o.x[0]};
  size_t n = o.y.size(), k = o.x.size();
  m.rows = o.byRows ? int32_t(k) : int32_t(n);
  m.columns = o.byRows ? int32_t(n) : int32_t(k);
  m.cells.resize(n * k);
  for (size_t j = 0; j < k; ++j)
    for (size_t i = 0; i < n; ++i) m.cells[o.byRows ? j * n + i : i * k + j] = o.x[j][i];
  return m;
}

// TREND(known_y's, [known_x's], [new_x's], [const]) and GROWTH (fitted on ln y, exp results).
template <bool kLogarithmic>
Value Predict(Call &call, Args a) {
  ErrorCode error{};
  std::optional<Observations> o = KnownValues(call, a, kLogarithmic, error);
  if (!o) return Error(error);
  std::optional<Matrix> nx;
  if (Given(a, 2)) {
    nx = MatrixOf(call, a[2], error);
    if (!nx) return Error(error);
  } else {
    nx = KnownXsMatrix(*o);
  }
  std::optional<NewPoints> points = NewPointsOf(*o, *nx, error);
  if (!points) return Error(error);
  std::optional<Fit> fit = LeastSquares(*o, FlagOr(a, 3, true));
  if (!fit) return Error(ErrorCode::Value);
  Array out;
  out.rows = points->rows;
  out.columns = points->columns;
  for (const Numbers &point : points->points) {
    double v = fit->intercept;
    for (size_t j = 0; j < point.size(); ++j) v += fit->slopes[j] * point[j];
    out.cells.push_back(NumberOrNum(kLogarithmic ? std::exp(v) : v));
  }
  return Value::array(std::move(out));
}

constexpr FunctionSpec kRows[] = {
    // Continuous distributions.
    {u"BETA.DIST", 4, 6, "NNNLNN", kPrefixed, -1, BetaDist},
    {u"BETADIST", 3, 5, "N", 0, 270, BetaDistCompat},
    {u"BETA.INV", 3, 5, "N", kPrefixed, -1, BetaInv},
    {u"BETAINV", 3, 5, "N", 0, 272, BetaInv},
    {u"CHISQ.DIST", 3, 3, "NIL", kPrefixed, -1, ChiSqDist},
    {u"CHISQ.DIST.RT", 2, 2, "NI", kPrefixed, -1, ChiSqRight},
    {u"CHIDIST", 2, 2, "NI", 0, 274, ChiSqRight},
    {u"CHISQ.INV", 2, 2, "NI", kPrefixed, -1, ChiSqInv},
    {u"CHISQ.INV.RT", 2, 2, "NI", kPrefixed, -1, ChiSqInvRight},
    {u"CHIINV", 2, 2, "NI", 0, 275, ChiSqInvRight},
    {u"EXPON.DIST", 3, 3, "NNL", kPrefixed, -1, ExponDist},
    {u"EXPONDIST", 3, 3, "NNL", 0, 280, ExponDist},
    {u"F.DIST", 4, 4, "NIIL", kPrefixed, -1, FDist},
    {u"F.DIST.RT", 3, 3, "NII", kPrefixed, -1, FRight},
    {u"FDIST", 3, 3, "NII", 0, 281, FRight},
    {u"F.INV", 3, 3, "NII", kPrefixed, -1, FInv},
    {u"F.INV.RT", 3, 3, "NII", kPrefixed, -1, FInvRight},
    {u"FINV", 3, 3, "NII", 0, 282, FInvRight},
    {u"GAMMA.DIST", 4, 4, "NNNL", kPrefixed, -1, GammaDistribution},
    {u"GAMMADIST", 4, 4, "NNNL", 0, 286, GammaDistribution},
    {u"GAMMA.INV", 3, 3, "N", kPrefixed, -1, GammaInv},
    {u"GAMMAINV", 3, 3, "N", 0, 287, GammaInv},
    {u"GAUSS", 1, 1, "N", kPrefixed, -1, Gauss},
    {u"LOGNORM.DIST", 4, 4, "NNNL", kPrefixed, -1, LogNormDist},
    {u"LOGNORMDIST", 3, 3, "N", 0, 290, LogNormDistCompat},
    {u"LOGNORM.INV", 3, 3, "N", kPrefixed, -1, LogNormInv},
    {u"LOGINV", 3, 3, "N", 0, 291, LogNormInv},
    {u"NORM.DIST", 4, 4, "NNNL", kPrefixed, -1, NormDist},
    {u"NORMDIST", 4, 4, "NNNL", 0, 293, NormDist},
    {u"NORM.INV", 3, 3, "N", kPrefixed, -1, NormInv},
    {u"NORMINV", 3, 3, "N", 0, 295, NormInv},
    {u"NORM.S.DIST", 2, 2, "NL", kPrefixed, -1, StandardNormDist},
    {u"NORMSDIST", 1, 1, "N", 0, 294, StandardNormCumulative},
    {u"NORM.S.INV", 1, 1, "N", kPrefixed, -1, StandardNormInv},
    {u"NORMSINV", 1, 1, "N", 0, 296, StandardNormInv},
    {u"PHI", 1, 1, "N", kPrefixed, -1, Phi},
    {u"T.DIST", 3, 3, "NIL", kPrefixed, -1, TDist},
    {u"T.DIST.2T", 2, 2, "NI", kPrefixed, -1, TDistTwoTailed},
    {u"T.DIST.RT", 2, 2, "NI", kPrefixed, -1, TDistRight},
    {u"TDIST", 3, 3, "NII", 0, 301, TDistCompat},
    {u"T.INV", 2, 2, "NI", kPrefixed, -1, TInv},
    {u"T.INV.2T", 2, 2, "NI", kPrefixed, -1, TInvTwoTailed},
    {u"TINV", 2, 2, "NI", 0, 332, TInvTwoTailed},
    {u"WEIBULL.DIST", 4, 4, "NNNL", kPrefixed, -1, WeibullDist},
    {u"WEIBULL", 4, 4, "NNNL", 0, 302, WeibullDist},
    {u"CONFIDENCE.NORM", 3, 3, "NNI", kPrefixed, -1, ConfidenceNorm},
    {u"CONFIDENCE", 3, 3, "NNI", 0, 277, ConfidenceNorm},
    {u"CONFIDENCE.T", 3, 3, "NNI", kPrefixed, -1, ConfidenceT},
    // Discrete distributions.
    {u"BINOM.DIST", 4, 4, "IINL", kPrefixed, -1, BinomDist},
    {u"BINOMDIST", 4, 4, "IINL", 0, 273, BinomDist},
    {u"BINOM.DIST.RANGE", 3, 4, "INII", kPrefixed, -1, BinomDistRange},
    {u"BINOM.INV", 3, 3, "INN", kPrefixed, -1, BinomInv},
    {u"CRITBINOM", 3, 3, "INN", 0, 278, BinomInv},
    {u"HYPGEOM.DIST", 5, 5, "IIIIL", kPrefixed, -1, HypGeomDist},
    {u"HYPGEOMDIST", 4, 4, "I", 0, 289, HypGeomDistCompat},
    {u"NEGBINOM.DIST", 4, 4, "IINL", kPrefixed, -1, NegBinomDist},
    {u"NEGBINOMDIST", 3, 3, "IIN", 0, 292, NegBinomDistCompat},
    {u"POISSON.DIST", 3, 3, "INL", kPrefixed, -1, PoissonDist},
    {u"POISSON", 3, 3, "INL", 0, 300, PoissonDist},
    // Tests of samples: the arrays are evaluated as in an array formula.
    {u"T.TEST", 4, 4, "ZZII", kPrefixed, -1, TTest},
    {u"TTEST", 4, 4, "ZZII", 0, 316, TTest},
    {u"F.TEST", 2, 2, "ZZ", kPrefixed, -1, FTest},
    {u"FTEST", 2, 2, "ZZ", 0, 310, FTest},
    {u"CHISQ.TEST", 2, 2, "ZZ", kPrefixed, -1, ChiSqTest},
    {u"CHITEST", 2, 2, "ZZ", 0, 306, ChiSqTest},
    {u"Z.TEST", 2, 3, "ZNN", kPrefixed, -1, ZTest},
    {u"ZTEST", 2, 3, "ZNN", 0, 324, ZTest},
    // Least squares.
    {u"LINEST", 1, 4, "ZZLL", kReturnsArray, 49, Estimate<false>},
    {u"LOGEST", 1, 4, "ZZLL", kReturnsArray, 51, Estimate<true>},
    {u"TREND", 1, 4, "ZZZL", kReturnsArray, 50, Predict<false>},
    {u"GROWTH", 1, 4, "ZZZL", kReturnsArray, 52, Predict<true>},
};

}  // namespace

std::span<const FunctionSpec> DistributionFunctions() { return kRows; }

}  // namespace xllhost
