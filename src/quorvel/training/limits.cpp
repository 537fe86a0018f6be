/*
 * Reduces the eigenvalues past component K to three power sums and turns them, with distribution
 * quantiles, into control limits. The T2 limit depends on the two counts, the SPE limit on the
 * sums, and the combined limit takes both of those results as inputs, so it has to be computed
 * last. No state is kept between calls.
 */
#include "quorvel/training/limits.hpp"

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/normal.hpp>

#include <cmath>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::training {

ResidualMoments residual_moments(const Vector& featValue, Index K) {
    ResidualMoments r;
    for (Index j = K; j < featValue.size(); ++j) {
        const double l = featValue[j];
        r.theta1 += l;
        r.theta2 += l * l;
        r.theta3 += l * l * l;
    }
    return r;
}

double t2_limit(Index K, Index n, double confidence) {
    if (K < 1 || K >= n)
        throw ValueError("the T2 limit needs 1 <= K < n, got K = " + std::to_string(K) + " and n = " +
                         std::to_string(n));
    const double k = static_cast<double>(K), N = static_cast<double>(n);
    const boost::math::fisher_f_distribution<double> f(k, N - k);
    return k * (N - 1.0) * (N + 1.0) / (N * (N - k)) * boost::math::quantile(f, confidence);
}

double spe_limit(const ResidualMoments& r, double confidence) {
    const double t1 = r.theta1, t2 = r.theta2, t3 = r.theta3;
    const double z = boost::math::quantile(boost::math::normal_distribution<double>(), confidence);
    const double h0 = 1.0 - 2.0 * t1 * t3 / (3.0 * t2 * t2);
    if (h0 == 0.0) return t1 * std::exp(z * std::sqrt(2.0 * t2) / t1 - t2 / (t1 * t1));
    const double base = z * h0 * std::sqrt(2.0 * t2) / t1 + 1.0 + t2 * h0 * (h0 - 1.0) / (t1 * t1);
    // Negated so that NaN is refused too: with K equal to the eigenvalue count the sums are 0, h0
    // is 0/0 and base is NaN.
    if (!(base > 0.0))
        throw ValueError("the SPE limit does not exist for these residual eigenvalues at confidence " +
                         std::to_string(confidence) + " (h0 = " + std::to_string(h0) + ")");
    return t1 * std::pow(base, 1.0 / h0);
}

double combined_limit(Index K, double t2, double q, const ResidualMoments& r, double confidence) {
    const double k = static_cast<double>(K);
    const double a = k / t2 + r.theta1 / q;
    const double b = k / (t2 * t2) + r.theta2 / (q * q);
    // g and h solve g * h = a and g * g * h = b, which fixes the mean and half the variance of the
    // scaled chi-squared.
    const double g = b / a;
    const double h = a * a / b;
    return g * boost::math::quantile(boost::math::chi_squared_distribution<double>(h), confidence);
}

}  // namespace quorvel::training
