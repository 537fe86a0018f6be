#pragma once
// Dense linear algebra shared by the isolation algorithms and the engine.
#include <Eigen/Dense>

#include <cmath>

namespace quorvel::numeric {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;
using Index = Eigen::Index;

// Singular values not above this fraction of the largest are treated as zero.
inline constexpr double kPinvRcond = 1e-15;

// Largest bound on a matrix's condition number for which a factorisation (LU, Cholesky) may
// stand in for the pseudo-inverse: five orders of magnitude inside kPinvRcond's cut-off, the two
// agree to rounding and the cut-off cannot apply.
inline constexpr double kFastCondition = 1e10;

// The one pseudo-inverse: singular value decomposition, every singular value not above
// kPinvRcond times the largest counted as zero. This form writes into storage the caller
// keeps, so a loop that reuses it for matrices of one shape does not allocate.
class SvdPinv {
public:
    // Storage for rows x cols matrices.
    SvdPinv(Index rows, Index cols);
    explicit SvdPinv(Index k) : SvdPinv(k, k) {}
    SvdPinv() : SvdPinv(0) {}

    Index rows() const { return rows_; }
    Index cols() const { return cols_; }

    // out = pinv(a), cols x rows. The cut-off is relative to the larger of the largest singular
    // value of a and `largest_floor`: a caller that inverts one block of a larger block-diagonal
    // matrix passes the largest singular value of the other blocks.
    // LinAlgError when a holds a value that is not finite (the decomposition cannot converge).
    void compute(const Matrix& a, Matrix& out, double largest_floor = 0.0);

private:
    Index rows_, cols_;
    Eigen::JacobiSVD<Matrix> svd_;
    Vector inv_s_;
    Matrix scaled_ut_;  // diag(1/s) * U^T
};

// Moore-Penrose pseudo-inverse (an empty matrix gives the zero matrix of the transposed shape).
Matrix pinv(const Matrix& a);

// Determinant by LU with partial pivoting; an empty (0 x 0) matrix has determinant 1.
double det(const Matrix& a);

// Lower Cholesky factor L with L*L^T = a; LinAlgError unless a is positive definite.
Matrix cholesky_lower(const Matrix& a);

// Inverse; LinAlgError for a singular matrix.
Matrix inverse(const Matrix& a);

// Every entry off the diagonal exactly zero (a non-square matrix too).
bool is_diagonal(const Matrix& a);

// d * diag with the bits of Eigen's product, for a diagonal `diag`: where that product takes its
// blocked form and every value is finite, each entry is its one non-zero term added to zeros
// from a zero start, i.e. that term exactly (+0.0 for -0.0), so d's columns are scaled instead,
// without the m^3 work. Anything else (a smaller product, summed coefficient by coefficient
// without a zero start; a row or a column; a value not finite) is formed as the product.
Matrix times_diagonal(const Matrix& d, const Matrix& diag);

// y rounded to an integer, half to even, as nearbyint does in the default rounding mode.
// Below 2^51 in magnitude, adding and taking away 2^52 + 2^51 gives that integer (inline, and
// a few times cheaper than the library call; every result entry goes through it); the sign is
// put back so that small negatives give -0.0.
inline double nearest_even(double y) {
    constexpr double kShift = 6755399441055744.0;
    return std::abs(y) < 2251799813685248.0 ? std::copysign((y + kShift) - kShift, y) : std::nearbyint(y);
}

// Rounds to 3 decimals: x*1000 rounded half-to-even, then /1000, in double precision.
inline double round3(double x) { return nearest_even(x * 1000.0) / 1000.0; }

}  // namespace quorvel::numeric
