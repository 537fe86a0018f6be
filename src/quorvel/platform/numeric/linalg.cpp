#include "quorvel/platform/numeric/linalg.hpp"

#include <cmath>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::numeric {

Matrix pinv(const Matrix& a) {
    if (a.size() == 0) return Matrix::Zero(a.cols(), a.rows());
    if (!a.allFinite()) throw LinAlgError("SVD did not converge");
    Eigen::JacobiSVD<Matrix> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Vector& s = svd.singularValues();
    if (!s.allFinite()) throw LinAlgError("SVD did not converge");
    const double cutoff = kPinvRcond * s.maxCoeff();
    Vector inv_s(s.size());
    for (Index i = 0; i < s.size(); ++i) inv_s[i] = s[i] > cutoff ? 1.0 / s[i] : 0.0;
    return svd.matrixV() * inv_s.asDiagonal() * svd.matrixU().transpose();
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

Matrix inverse(const Matrix& a) {
    if (a.rows() != a.cols()) throw LinAlgError("Last 2 dimensions of the array must be square");
    // Singular means an exactly zero pivot, as LAPACK's getrf reports it; no tolerance.
    Eigen::FullPivLU<Matrix> lu(a);
    lu.setThreshold(0.0);
    if (!lu.isInvertible()) throw LinAlgError("Singular matrix");
    return lu.inverse();
}

}  // namespace quorvel::numeric
