#include "quorvel/platform/numeric/linalg.hpp"

#include <algorithm>
#include <cmath>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::numeric {

SvdPinv::SvdPinv(Index rows, Index cols)
    : rows_(rows),
      cols_(cols),
      svd_(rows, cols, Eigen::ComputeThinU | Eigen::ComputeThinV),
      inv_s_(std::min(rows, cols)),
      scaled_ut_(std::min(rows, cols), rows) {}

void SvdPinv::compute(const Matrix& a, Matrix& out, double largest_floor) {
    if (rows_ == 0 || cols_ == 0) {
        out.setZero(cols_, rows_);
        return;
    }
    if (!a.allFinite()) throw LinAlgError("SVD did not converge");
    svd_.compute(a);
    const Vector& s = svd_.singularValues();
    if (svd_.info() != Eigen::Success || !s.allFinite()) throw LinAlgError("SVD did not converge");
    const double cutoff = kPinvRcond * std::max(s.maxCoeff(), largest_floor);
    const Index r = s.size();
    for (Index i = 0; i < r; ++i) inv_s_[i] = s[i] > cutoff ? 1.0 / s[i] : 0.0;
    // V * (diag(1/s) * U^T), the grouping of the usual library routine
    const Matrix& u = svd_.matrixU();
    for (Index j = 0; j < rows_; ++j)
        for (Index i = 0; i < r; ++i) scaled_ut_(i, j) = inv_s_[i] * u(j, i);
    out.noalias() = svd_.matrixV() * scaled_ut_;
}

Matrix pinv(const Matrix& a) {
    Matrix out;
    SvdPinv(a.rows(), a.cols()).compute(a, out);
    return out;
}

double det(const Matrix& a) {
    if (a.rows() != a.cols()) throw LinAlgError("Last 2 dimensions of the array must be square");
    if (a.size() == 0) return 1.0;
    return a.partialPivLu().determinant();
}

Matrix cholesky_lower(const Matrix& a) {
    if (a.rows() != a.cols()) throw LinAlgError("Last 2 dimensions of the array must be square");
    Eigen::LLT<Matrix> llt(a);
    if (llt.info() != Eigen::Success) throw LinAlgError("Matrix is not positive definite");
    return llt.matrixL();
}

bool is_diagonal(const Matrix& a) {
    for (Index j = 0; j < a.cols(); ++j)
        for (Index i = 0; i < a.rows(); ++i)
            if (i != j && a(i, j) != 0.0) return false;
    return true;
}

Matrix inverse(const Matrix& a) {
    if (a.rows() != a.cols()) throw LinAlgError("Last 2 dimensions of the array must be square");
    // A diagonal of positive entries with finite inverses: the factorisation's inverse is 1 / d
    // on the diagonal and +0 elsewhere, and so is this, without its m^3 work. (An inverse that
    // overflows makes the factorisation's NaN throughout: that is left to it.)
    bool diagonal = is_diagonal(a);
    for (Index i = 0; i < a.rows() && diagonal; ++i)
        diagonal = a(i, i) > 0.0 && std::isfinite(a(i, i)) && std::isfinite(1.0 / a(i, i));
    if (diagonal) {
        Matrix out = Matrix::Zero(a.rows(), a.cols());
        for (Index i = 0; i < a.rows(); ++i) out(i, i) = 1.0 / a(i, i);
        return out;
    }
    // Singular means an exactly zero pivot, as LAPACK's getrf reports it; no tolerance.
    Eigen::FullPivLU<Matrix> lu(a);
    lu.setThreshold(0.0);
    if (!lu.isInvertible()) throw LinAlgError("Singular matrix");
    return lu.inverse();
}

Matrix times_diagonal(const Matrix& d, const Matrix& diag) {
    const Index r = d.rows(), c = diag.cols();
    const bool scalable = d.cols() == diag.rows() && r >= 2 && c >= 2 &&
                          diag.rows() + r + c >= EIGEN_GEMM_TO_COEFFBASED_THRESHOLD && d.allFinite() &&
                          diag.allFinite() && is_diagonal(diag);
    if (!scalable) return d * diag;
    Matrix out(r, c);
    for (Index j = 0; j < c; ++j)
        for (Index i = 0; i < r; ++i) out(i, j) = d(i, j) * diag(j, j) + 0.0;
    return out;
}

}  // namespace quorvel::numeric
