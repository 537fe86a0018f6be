/*
 * Measures how far autocorrelation shrinks the information in a series, and from a row count so
 * reduced bounds a quantile from above and gives an interval for the share of values at a limit or
 * over it. autocorrelation_time yields the divisor for the number of rows; the other two functions
 * take the quotient as effective_rows and do not compute it. Both cap it at the count of values
 * and use at least 1.
 */
#include "quorvel/training/quantile_bound.hpp"

#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/binomial.hpp>

#include "quorvel/platform/statistics.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::training {

double autocorrelation_time(const std::vector<std::vector<double>>& segments) {
    std::size_t longest = 0, total = 0;
    for (const auto& s : segments) {
        longest = std::max(longest, s.size());
        total += s.size();
    }
    const std::size_t max_lag = longest / 4;
    // A longest segment of 40 rows allows lags 1 to 10; one under 4 rows allows none.
    if (max_lag < 1 || total < 8) return 1.0;
    std::vector<std::vector<double>> centred;
    double c0 = 0.0;
    for (const auto& s : segments) {
        if (s.empty()) continue;
        double mean = 0.0;
        for (double v : s) mean += v;
        mean /= static_cast<double>(s.size());
        std::vector<double> c(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) c[i] = s[i] - mean;
        for (double v : c) c0 += v * v;
        centred.push_back(std::move(c));
    }
    // Constant segments leave no variance to divide by.
    if (!(c0 > 0.0)) return 1.0;
    double tau = 1.0;
    for (std::size_t k = 1; k <= max_lag; ++k) {
        double ck = 0.0;
        for (const auto& c : centred)
            for (std::size_t i = k; i < c.size(); ++i) ck += c[i] * c[i - k];
        const double rho = ck / c0;
        // Past the first lag without positive correlation the estimates are mostly noise, so the
        // sum ends there.
        if (!(rho > 0.0)) break;
        tau += 2.0 * rho;
    }
    return tau;
}

QuantileBound quantile_upper_bound(std::vector<double> values, double q, double level, double effective_rows) {
    std::sort(values.begin(), values.end());
    const auto n = static_cast<double>(values.size());
    QuantileBound out;
    out.effective_rows = std::min(n, effective_rows);
    const double N = std::max(1.0, std::floor(out.effective_rows + 1e-9));
    const boost::math::binomial_distribution<double> binomial(N, q);
    // P(Binomial(N, q) <= N - 1) = 1 - q^N: below the level no order statistic is a bound.
    if (1.0 - std::pow(q, N) < level) {
        // With q = 0.99 and level 0.95 this happens up to N = 298, as 0.99^299 is the first power
        // under 0.05. `values` must not be empty.
        out.fell_back = true;
        out.value = values.back();
        return out;
    }
    // Start a few standard deviations below the mean of the binomial, where the cdf is far under the level.
    double j = std::max(1.0, std::floor(q * N - 10.0 * std::sqrt(N * q * (1.0 - q))));
    while (j > 1.0 && boost::math::cdf(binomial, j - 2.0) >= level) j -= 1.0;
    while (j < N && boost::math::cdf(binomial, j - 1.0) < level) j += 1.0;
    // Rank j of N is stretched to all n rows: j = 98 of N = 100 becomes 980 of 1000. The 1e-9
    // keeps rounding from lifting a whole product to the next rank.
    const auto rank = static_cast<std::size_t>(std::ceil(j * n / N - 1e-9));
    out.value = values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
    return out;
}

RateRange exceedance_rate(const std::vector<double>& values, double limit, double level, double effective_rows) {
    RateRange out;
    if (values.empty()) return out;
    double above = 0.0;
    for (double v : values) above += platform::alarmed(v, limit);
    out.rate = above / static_cast<double>(values.size());
    const double N = std::max(1.0, std::min(static_cast<double>(values.size()), effective_rows));
    // 3 of 100 rows over the limit at 50 effective rows give x = 1.5. At x = 0 or x = N a beta
    // parameter would be 0, hence the fixed ends below.
    const double x = out.rate * N, tail = (1.0 - level) / 2.0;
    // Clopper-Pearson with the effective count: beta quantiles accept a fractional x.
    out.low = x > 0.0 ? boost::math::quantile(boost::math::beta_distribution<double>(x, N - x + 1.0), tail) : 0.0;
    out.high = x < N ? boost::math::quantile(boost::math::beta_distribution<double>(x + 1.0, N - x), 1.0 - tail) : 1.0;
    return out;
}

}  // namespace quorvel::training
