#include "quorvel/training/fit.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/numeric/wide.hpp"
#include "quorvel/platform/parallel.hpp"
#include "quorvel/training/limits.hpp"

namespace quorvel::training {

namespace {

// Below this share of the total variance, what the retained components leave is rounding.
constexpr double kResidualFloor = 1e-10;
constexpr double kTieTolerance = 1e-9;

std::string number(double x) {
    std::ostringstream s;
    s.precision(17);
    s << x;
    return s.str();
}

void check_options(const FitOptions& o) {
    if (!(o.confidence > 0.0 && o.confidence < 1.0))
        throw ValueError("confidence must be in (0, 1), got " + number(o.confidence));
    if (!(o.variance > 0.0 && o.variance <= 1.0))
        throw ValueError("variance must be in (0, 1], got " + number(o.variance));
}

// The first value that is not finite, in column order, named; nothing when all are finite.
void reject_value(const HistoryView& data) {
    for (Index j = 0; j < data.cols; ++j)
        for (Index i = 0; i < data.rows; ++i)
            if (!std::isfinite(data(i, j)))
                throw ValueError("the value at row " + std::to_string(i) + ", column " + std::to_string(j) +
                                 " is not finite (" + number(data(i, j)) + ")");
}

// Rows per block: a block of centred rows stays within a core's own cache.
Index block_rows(Index m) { return std::max<Index>(64, (Index{1} << 15) / m); }
// Rows per chunk, the unit of parallel work with a part of its own: several blocks, and
// enough rows that the chunks' m x m parts take far less memory than the data.
Index chunk_rows(Index m) {
    const Index b = block_rows(m);
    return b * std::max<Index>(8, (8 * m + b - 1) / b);
}

// Calls f(row, j) with a pointer to row i's first value and the step between its values;
// a step of 1 is its own instance, so that the loops over a row vectorise.
template <class F>
void for_rows(const HistoryView& data, Index begin, Index end, F&& f) {
    if (data.col_stride == 1) {
        for (Index i = begin; i < end; ++i) f(i, data.data + i * data.row_stride, std::integral_constant<Index, 1>());
    } else {
        for (Index i = begin; i < end; ++i) f(i, data.data + i * data.row_stride, data.col_stride);
    }
}

// Pass 1: per chunk, the column sums in row order and the smallest and largest value. A value
// that is not finite makes its column's sum so too.
struct ColumnPass {
    Matrix sums, lo, hi;  // m x chunks
};

// The compiler is told that the running values are not the row, so that it keeps them apart.
template <class Step>
void add_row(const double* __restrict row, Step step, Index m, double* __restrict sum, double* __restrict lo,
             double* __restrict hi) {
    for (Index j = 0; j < m; ++j) {
        const double v = row[j * step];
        sum[j] += v;
        lo[j] = v < lo[j] ? v : lo[j];
        hi[j] = v > hi[j] ? v : hi[j];
    }
}

ColumnPass column_pass(const HistoryView& data, Index chunk, platform::WorkerPool& pool) {
    const Index n = data.rows, m = data.cols;
    const Index chunks = (n + chunk - 1) / chunk;
    ColumnPass p{Matrix(m, chunks), Matrix(m, chunks), Matrix(m, chunks)};
    pool.run(
        chunks,
        [&](std::size_t, Index c) {
            const Index begin = c * chunk, end = std::min(n, begin + chunk);
            double* sum = p.sums.col(c).data();
            double* lo = p.lo.col(c).data();
            double* hi = p.hi.col(c).data();
            for (Index j = 0; j < m; ++j) sum[j] = 0.0, lo[j] = hi[j] = data(begin, j);
            for_rows(data, begin, end,
                     [&](Index, const double* row, auto step) { add_row(row, step, m, sum, lo, hi); });
        },
        {.block = 1});
    return p;
}

template <class Step>
void centre_row(const double* __restrict row, Step step, Index m, const double* __restrict mean,
                double* __restrict out) {
    for (Index j = 0; j < m; ++j) out[j] = row[j * step] - mean[j];
}

// Pass 2: per chunk, the lower triangle of the centred rows' cross products, block by block.
Matrix cross_products(const HistoryView& data, const Vector& mean, Index chunk, platform::WorkerPool& pool) {
    const Index n = data.rows, m = data.cols, b = block_rows(m);
    const Index chunks = (n + chunk - 1) / chunk;
    std::vector<Matrix> parts(static_cast<std::size_t>(chunks));
    std::vector<std::vector<double>> scratch(pool.workers_for(chunks, 1));
    const double* mu = mean.data();
    pool.run(
        chunks,
        [&](std::size_t w, Index c) {
            std::vector<double>& z = scratch[w];  // the block's centred rows, in row order
            z.resize(static_cast<std::size_t>(b * m));
            Matrix& part = parts[static_cast<std::size_t>(c)];
            part.setZero(m, m);
            const Index last = std::min(n, (c + 1) * chunk);
            for (Index begin = c * chunk; begin < last; begin += b) {
                const Index end = std::min(begin + b, last);
                for_rows(data, begin, end, [&](Index i, const double* row, auto step) {
                    centre_row(row, step, m, mu, z.data() + (i - begin) * m);
                });
                numeric::wide::gram_update(z.data(), end - begin, m, part.data());
            }
        },
        {.block = 1});
    Matrix total = Matrix::Zero(m, m);
    for (const Matrix& part : parts) total.triangularView<Eigen::Lower>() += part;
    return total;
}

// The fewest leading components whose share of the total reaches `variance`.
Index count_for_variance(const Vector& lambda, double variance) {
    const double total = lambda.sum();
    double cum = 0.0;
    for (Index j = 0; j < lambda.size(); ++j) {
        cum += lambda[j];
        if (cum / total >= variance) return j + 1;
    }
    return lambda.size();
}

}  // namespace

void fix_sign(Eigen::Ref<Vector> v) {
    const double largest = v.cwiseAbs().maxCoeff();
    for (Index i = 0; i < v.size(); ++i)
        if (std::abs(v[i]) >= largest * (1.0 - kTieTolerance)) {
            if (v[i] < 0.0) v = -v;
            return;
        }
}

FittedModel fit_model(const Matrix& data, const FitOptions& options) {
    return fit_model(HistoryView{data.data(), data.rows(), data.cols(), 1, data.rows()}, options);
}

FittedModel fit_model(const HistoryView& data, const FitOptions& options) {
    check_options(options);
    const Index n = data.rows, m = data.cols;
    if (n < 2) throw ValueError("data needs at least 2 rows (samples), got " + std::to_string(n));
    if (m < 2) throw ValueError("data needs at least 2 columns (variables), got " + std::to_string(m));
    if (options.K && (*options.K < 1 || *options.K > m - 1))
        throw ValueError("K must be between 1 and " + std::to_string(m - 1) + " (the variables less one), got " +
                         std::to_string(*options.K));
    if (options.K && *options.K >= n)
        throw ValueError("K = " + std::to_string(*options.K) + " needs more than " + std::to_string(*options.K) +
                         " rows, got " + std::to_string(n));

    platform::WorkerPool pool(platform::thread_count());
    const Index chunk = chunk_rows(m);
    const ColumnPass pass = column_pass(data, chunk, pool);
    // a sum that is not finite: a value that is not (or sums too large, told apart below)
    if (!pass.sums.allFinite()) reject_value(data);
    for (Index j = 0; j < m; ++j)
        if (pass.lo.row(j).minCoeff() == pass.hi.row(j).maxCoeff())
            throw ValueError("column " + std::to_string(j) + " has no spread: every value is " + number(data(0, j)));

    FittedModel out;
    const double dof = static_cast<double>(n - 1);
    out.Train_X_mean.resize(m);
    for (Index j = 0; j < m; ++j) {
        double total = 0.0;  // the chunks' sums in chunk order
        for (Index c = 0; c < pass.sums.cols(); ++c) total += pass.sums(j, c);
        out.Train_X_mean[j] = total / static_cast<double>(n);
    }
    // Centred by the mean, the cross products carry no cancellation however far the data's
    // level is from zero.
    Matrix cov = cross_products(data, out.Train_X_mean, chunk, pool);
    out.Train_X_std = (cov.diagonal() / dof).cwiseSqrt();
    for (Index j = 0; j < m; ++j)
        if (!std::isfinite(out.Train_X_mean[j]) || !std::isfinite(out.Train_X_std[j]))
            throw ValueError("column " + std::to_string(j) +
                             " cannot be scaled: its mean or standard deviation overflows a double");
    // the covariance of the scaled data
    for (Index j = 0; j < m; ++j)
        for (Index i = j; i < m; ++i) cov(i, j) = cov(i, j) / dof / (out.Train_X_std[i] * out.Train_X_std[j]);
    const Eigen::SelfAdjointEigenSolver<Matrix> eig(cov);
    if (eig.info() != Eigen::Success) throw LinAlgError("the eigen-decomposition of the covariance did not converge");

    // The solver orders ascending; the model lists the largest first.
    out.featValue = eig.eigenvalues().reverse().cwiseMax(0.0);
    out.featVec = eig.eigenvectors().rowwise().reverse();
    for (Index j = 0; j < m; ++j) fix_sign(out.featVec.col(j));

    Index K = options.K ? static_cast<Index>(*options.K) : count_for_variance(out.featValue, options.variance);
    if (K > m - 1) K = m - 1;
    if (K > n - 1) K = n - 1;
    out.K = K;

    const double total = out.featValue.sum();
    const ResidualMoments r = residual_moments(out.featValue, K);
    if (!(r.theta1 > kResidualFloor * total))
        throw ValueError("no residual variance left for the SPE limit: components " + std::to_string(K) + " to " +
                         std::to_string(m - 1) + " hold " + number(r.theta1) + " of " + number(total));
    out.explained = out.featValue.head(K).sum() / total;

    out.T2CUL_99 = t2_limit(K, n, options.confidence);
    out.QCUL_99 = spe_limit(r, options.confidence);
    out.FAICUL_99 = combined_limit(K, out.T2CUL_99, out.QCUL_99, r, options.confidence);
    return out;
}

}  // namespace quorvel::training
