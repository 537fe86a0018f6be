/*
 * Inverts k x k matrices through a singular value decomposition, with every intermediate kept in
 * members, so one object must not serve two threads at once.
 */
#include "quorvel/isolation/svd_pinv.hpp"

#include <algorithm>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::isolation {

SvdPinv::SvdPinv(Index k)
    : k_(k), svd_(k, k, Eigen::ComputeThinU | Eigen::ComputeThinV), inv_s_(k), scaled_ut_(k, k) {}

void SvdPinv::compute(const Matrix& a, Matrix& out, double largest_floor) {
    // For size 0, `out` is left as it was, not resized.
    if (k_ == 0) return;
    if (!a.allFinite()) throw LinAlgError("SVD did not converge");
    svd_.compute(a);
    const Vector& s = svd_.singularValues();
    if (svd_.info() != Eigen::Success || !s.allFinite()) throw LinAlgError("SVD did not converge");
    // With s = (2, 5e-15) and a floor of 8 the cut-off is 8e-15, so the second value counts as
    // zero; without the floor it would be inverted.
    const double cutoff = numeric::kPinvRcond * std::max(s.maxCoeff(), largest_floor);
    for (Index i = 0; i < k_; ++i) inv_s_[i] = s[i] > cutoff ? 1.0 / s[i] : 0.0;
    // V * (diag(1/s) * U^T), the grouping of the usual library routine
    const Matrix& u = svd_.matrixU();
    for (Index j = 0; j < k_; ++j)
        for (Index i = 0; i < k_; ++i) scaled_ut_(i, j) = inv_s_[i] * u(j, i);
    out.noalias() = svd_.matrixV() * scaled_ut_;
}

}  // namespace quorvel::isolation
