#pragma once
// Fitting a PCA monitoring model to history: the scaling, the eigenstructure of the scaled
// data's covariance, the retained component count and the three control limits.
#include <cstdint>
#include <optional>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::training {

using numeric::Index;
using numeric::Matrix;
using numeric::Vector;

struct FitOptions {
    std::optional<std::int64_t> K;  // retained components; else the fewest reaching `variance`
    double variance = 0.85;         // share of the total variance to retain, in (0, 1]
    double confidence = 0.99;       // of the control limits, in (0, 1)
};

struct FittedModel {
    Vector Train_X_mean;  // column means
    Vector Train_X_std;   // column standard deviations (n - 1 in the denominator)
    Vector featValue;     // eigenvalues of the scaled covariance, descending, none negative
    Matrix featVec;       // column j: the eigenvector of featValue[j], its largest entry positive
    double T2CUL_99 = 0.0;
    double QCUL_99 = 0.0;
    double FAICUL_99 = 0.0;
    Index K = 0;
    double explained = 0.0;  // share of the total variance in the K retained components
};

// History read where it lies: the value of row i, column j at data[i * row_stride + j * col_stride].
struct HistoryView {
    const double* data = nullptr;
    Index rows = 0, cols = 0;
    Index row_stride = 0, col_stride = 1;
    double operator()(Index i, Index j) const { return data[i * row_stride + j * col_stride]; }
};

// Rows of `data` are samples, columns variables. ValueError, naming the position, for fewer
// than 2 rows or columns, a value that is not finite, a column with no spread, options out
// of range, K not below the row count, or no residual variance left for the SPE limit.
// The data is read once, in fixed blocks of rows on the worker pool (QUORVEL_THREADS): each
// block's column sums, then the cross products of its rows centred on its own mean; the
// blocks' parts are added in block order, so the model is the same bit for bit for any
// thread count.
FittedModel fit_model(const HistoryView& data, const FitOptions& options);
FittedModel fit_model(const Matrix& data, const FitOptions& options);
// The same with each column scaled by `scale` (m positive entries, kept as Train_X_std) in place
// of its own standard deviation: the covariance of the rows so scaled.
FittedModel fit_model(const Matrix& data, const FitOptions& options, const Vector& scale);

// ValueError naming the row and column of the first value that is not finite, or the first
// column with no spread.
void check_values(const Matrix& data);

// Sign convention of an eigenvector: its entry of largest magnitude positive, the first one
// when several tie (within a relative 1e-9, so that rounding in the solver cannot decide).
void fix_sign(Eigen::Ref<Vector> v);

}  // namespace quorvel::training
