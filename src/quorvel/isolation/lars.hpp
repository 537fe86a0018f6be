#pragma once
#include <span>
#include <vector>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::isolation {

using numeric::Index;
using numeric::Matrix;
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using numeric::SvdPinv;
using numeric::Vector;

// The statistic's factors, prepared once and shared read-only by every sample.
// M = (D * DIAG) * D^T; X^T * X = M.
struct LarsFactors {
    Matrix X;     // n x m
    Matrix D;     // m x p
    Matrix DIAG;  // p x p
    Matrix M;     // m x m
    Matrix gram;  // X^T * X, m x m, exactly symmetric: the Gram matrices of the steps are taken from it

    // ShapeError unless DIAG is square, D has as many columns as DIAG and as many rows as X has columns.
    LarsFactors(Matrix x, Matrix d, Matrix diag);
};

struct LarsPath {
    Matrix beta;              // (steps + 1) x m, row 0 all zeros
    std::vector<double> mse;  // statistic at the start of each step begun
};

// The first step's products of a sample Y, formed by a caller for many samples at once with the
// bits of lars' own: M Y (m entries) and the statistic of Y.
struct LarsFirst {
    const double* MY = nullptr;
    double statistic = 0.0;
};

// Scratch storage of one thread's calls. Sized on first use for the factors' shape; later
// calls with factors of the same shape do not allocate. After a call it holds that call's path.
class LarsWorkspace {
public:
    LarsWorkspace() = default;

    Index rows() const { return rows_; }  // rows of beta (completed steps + 1)
    auto beta() const { return beta_.topRows(rows_); }
    auto last_row() const { return beta_.row(rows_ - 1); }
    std::span<const double> mse() const { return {mse_.data(), static_cast<std::size_t>(nmse_)}; }

private:
    friend struct LarsSteps;
    friend void lars(const LarsFactors&, const Eigen::Ref<const Vector>&, double, std::span<const Index>,
                     LarsWorkspace&, const LarsFirst*);
    void prepare(Index n, Index m, Index p);

    Index n_ = -1, m_ = -1, p_ = -1;
    Index rows_ = 0, nmse_ = 0;
    RowMatrix beta_;  // (m + 1) x m, by rows: a step reads one row and writes the next
    Vector mse_;   // m
    Vector ero_, c_, r1_, r2_, r3_, s_, w_, a_;
    Vector corr_;  // M (Y - beta) of the current step, before the locked entries are cleared
    Vector len_down_, len_up_;  // the two step lengths of each candidate
    Vector cand_c_, cand_a_;    // the candidates' correlations and their rates of change
    Vector extend_col_;         // the factor's extension: the new column of Rinv before its scaling
    std::vector<Index> active_, candidates_, count_;

    // The Cholesky factor of the Gram matrix of the distinct active variables (unsigned, in the
    // order they joined), extended by one row as each joins: R = L^T and Rinv = L^-T, upper.
    // `fast_` while the factor exists and bounds the condition number well below the
    // pseudo-inverse's cut-off.
    Matrix chol_r_, chol_l_, chol_rinv_;  // chol_l_ = R^T: R's rows, each contiguous
    Vector inv_diag_;  // 1 / R(i, i), as on Rinv's diagonal
    Vector solve_;     // the partial sums of a solve by columns
    Vector z_;
    // The forward solve L y = s of the last step and the signs it solved for: a step whose
    // leading signs are the same reuses those entries (each depends only on the ones before).
    Vector fwd_y_, fwd_sign_;
    Index fwd_valid_ = 0;
    double trace_ = 0.0, rinv_frob2_ = 0.0;
    Index factored_ = 0;
    Index repeat_of_ = -1;  // position (in join order) of the variable appended a second time
    bool fast_ = true;

    // the pseudo-inverse form, per active-list size k: the k x k Gram matrix, its pseudo-inverse
    // and the decomposition
    std::vector<Matrix> gram_a_, inv_ga_;
    std::vector<SvdPinv> pinv_;
};

// The monitoring statistic ((e^T D) DIAG) D^T e of a residual e, in that order of products,
// with r1..r3 as scratch. Every reader of a statistic goes through this, so that a sample's
// value is the same bit for bit wherever it is computed.
inline void quadratic_statistic_inner(const Matrix& D, const Matrix& DIAG, const Eigen::Ref<const Vector>& e,
                                      Vector& r1, Vector& r2) {
    r1.noalias() = D.transpose() * e;
    r2.noalias() = DIAG.transpose() * r1;
}
inline double quadratic_statistic_outer(const Vector& r3, const Eigen::Ref<const Vector>& e) { return r3.dot(e); }
inline double quadratic_statistic(const Matrix& D, const Matrix& DIAG, const Eigen::Ref<const Vector>& e, Vector& r1,
                                  Vector& r2, Vector& r3) {
    quadratic_statistic_inner(D, DIAG, e, r1, r2);
    r3.noalias() = D * r2;  // a caller forming many at once forms this column-order product
    return quadratic_statistic_outer(r3, e);
}


// Least-angle regression fault isolation of one sample Y (length m).
// Throws ShapeError for mismatched shapes, IndexError for a lock outside 0..m-1.
LarsPath lars(const LarsFactors& f, const Vector& Y, double limit_line, std::span<const Index> lock);

// The same into a caller's workspace (no allocation once the workspace is warm), with the first
// step's products given or not.
void lars(const LarsFactors& f, const Eigen::Ref<const Vector>& Y, double limit_line, std::span<const Index> lock,
          LarsWorkspace& ws, const LarsFirst* first = nullptr);

}  // namespace quorvel::isolation
