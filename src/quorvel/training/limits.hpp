#pragma once
// Control limits of the monitoring statistics of a PCA model at a given confidence, from
// the distributions' quantiles (Boost.Math).
#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::training {

using numeric::Index;
using numeric::Vector;

// Sums of the residual eigenvalues (components K ... m-1) and of their squares and cubes.
struct ResidualMoments {
    double theta1 = 0.0, theta2 = 0.0, theta3 = 0.0;
};
ResidualMoments residual_moments(const Vector& featValue, Index K);

// Hotelling's T^2 for K components from n samples:
// K (n-1)(n+1) / (n (n-K)) * F^-1(confidence; K, n-K). Needs 1 <= K < n.
double t2_limit(Index K, Index n, double confidence);

// The squared prediction error by Jackson and Mudholkar, with h0 = 1 - 2 theta1 theta3 / (3 theta2^2):
// theta1 [z h0 sqrt(2 theta2) / theta1 + 1 + theta2 h0 (h0 - 1) / theta1^2]^(1/h0), z the normal
// quantile. Written with h0 rather than |h0| so that the limit still grows with the confidence
// when a spread-out residual spectrum makes h0 negative; at h0 = 0 its limit, the lognormal form.
// ValueError when the bracket is not positive (no limit of this form exists).
double spe_limit(const ResidualMoments& r, double confidence);

// The combined index's limit g * chi2^-1(confidence; h) with
// g = (K/T2^2 + theta2/Q^2) / (K/T2 + theta1/Q) and h = (K/T2 + theta1/Q)^2 / (K/T2^2 + theta2/Q^2).
double combined_limit(Index K, double t2, double q, const ResidualMoments& r, double confidence);

}  // namespace quorvel::training
