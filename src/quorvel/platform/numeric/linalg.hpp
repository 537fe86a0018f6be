#pragma once
// Dense linear algebra shared by the isolation algorithms and the engine.
#include <Eigen/Dense>

namespace quorvel::numeric {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;
using Index = Eigen::Index;

// Singular values not above this fraction of the largest are treated as zero.
inline constexpr double kPinvRcond = 1e-15;

// Moore-Penrose pseudo-inverse by singular value decomposition.
Matrix pinv(const Matrix& a);

// Determinant by LU with partial pivoting (0 for an empty matrix is 1).
double det(const Matrix& a);

// Lower Cholesky factor L with L*L^T = a; LinAlgError unless a is positive definite.
Matrix cholesky_lower(const Matrix& a);

// Inverse; LinAlgError for a singular matrix.
Matrix inverse(const Matrix& a);

// Rounds to 3 decimals: x*1000 rounded half-to-even, then /1000, in double precision.
double round3(double x);

}  // namespace quorvel::numeric
