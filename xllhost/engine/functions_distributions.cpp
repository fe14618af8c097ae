// Statistical distributions and tests, and their compatibility names: densities, cumulative
// and inverse distributions (Boost.Math), the tests of samples (T.TEST, CHISQ.TEST...) and the
// least-squares fits (LINEST, LOGEST, TREND, GROWTH).
#include <boost/math/distributions/normal.hpp>

#include "xllhost/engine/functions.h"

namespace xllhost {

namespace {

using Args = std::span<const Value>;

// Boost.Math reports a domain, pole or overflow error as NaN or infinity, which the dispatcher
// turns into #NUM!; it never throws.
using Policy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>>;

// NORM.S.DIST(z, cumulative): the standard normal distribution or density.
Value StandardNormal(Call &, Args a) {
  boost::math::normal_distribution<double, Policy> d;
  double z = a[0].asNumber();
  return Value::number(a[1].asBool() ? cdf(d, z) : pdf(d, z));
}

constexpr FunctionSpec kRows[] = {
    {u"NORM.S.DIST", 2, 2, "NL", kPrefixed, -1, StandardNormal},
};

}  // namespace

std::span<const FunctionSpec> DistributionFunctions() { return kRows; }

}  // namespace xllhost
