#pragma once
// The one pseudo-inverse of the isolation algorithms: singular value decomposition, every
// singular value not above kPinvRcond times the largest counted as zero, the same method as
// numeric::pinv. This form writes into storage the caller keeps, so a loop that reuses it
// for matrices of one size does not allocate.
#include <Eigen/SVD>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::isolation {

using numeric::Index;
using numeric::Matrix;
using numeric::Vector;

class SvdPinv {
public:
    // Storage for k x k matrices.
    explicit SvdPinv(Index k);
    SvdPinv() : SvdPinv(0) {}

    Index size() const { return k_; }

    // out = pinv(a) for a k x k matrix a. The cut-off is relative to the larger of the
    // largest singular value of a and `largest_floor`: a caller that inverts one block of a
    // larger block-diagonal matrix passes the largest singular value of the other blocks.
    // LinAlgError when a holds a value that is not finite (the decomposition cannot converge).
    void compute(const Matrix& a, Matrix& out, double largest_floor = 0.0);

private:
    Index k_;
    Eigen::JacobiSVD<Matrix> svd_;
    Vector inv_s_;
    Matrix scaled_ut_;  // diag(1/s) * U^T
};

}  // namespace quorvel::isolation
