/*
 * Chooses how many components to keep, either by comparing the data's eigenvalues with those of
 * random data or by predicting held-out values. Parallel analysis takes the data's eigenvalues
 * from the model fit and the random ones from correlation_eigenvalues, on matrices filled by
 * PolarNormal, then counts leading ranks. Cross-validation fits one model per fold and adds up
 * prediction errors for each K in a single sweep over its loadings. Both check max_k against
 * largest_k, and their long loops look at the stop flag at intervals.
 */
#include "quorvel/training/select.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorvel/platform/stop.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/parallel.hpp"
#include "quorvel/training/fit.hpp"
#include "quorvel/training/folds.hpp"
#include "quorvel/training/heldout.hpp"
#include "quorvel/training/impute.hpp"

namespace quorvel::training {

namespace {

// Rows between two looks at a stop request: well under 100 ms of work each at 50 variables.
constexpr Index kStopRows = 4096;
constexpr Index kStopStretch = 16384;

// Standard normals by the polar method from 53-bit uniforms of a 32-bit Mersenne Twister,
// one saved value between calls: the legacy normal stream of numpy.
class PolarNormal {
public:
    explicit PolarNormal(std::uint32_t seed) : gen_(seed) {}
    double operator()() {
        if (saved_) {
            saved_ = false;
            return spare_;
        }
        double x1, x2, r2;
        do {
            x1 = 2.0 * uniform() - 1.0;
            x2 = 2.0 * uniform() - 1.0;
            r2 = x1 * x1 + x2 * x2;
        } while (r2 >= 1.0 || r2 == 0.0);
        // One accepted pair gives two normals. The x2 one goes out first and the x1 one is kept
        // for the next call; swapping them would change the stream.
        const double f = std::sqrt(-2.0 * std::log(r2) / r2);
        spare_ = f * x1;
        saved_ = true;
        return f * x2;
    }

private:
    double uniform() {
        // 27 high bits and 26 high bits join into a 53-bit integer, divided by 2^53 to give a
        // value in [0, 1). The draw for a must come before the one for b.
        const std::uint32_t a = static_cast<std::uint32_t>(gen_()) >> 5, b = static_cast<std::uint32_t>(gen_()) >> 6;
        return (a * 67108864.0 + b) / 9007199254740992.0;
    }
    std::mt19937 gen_;
    bool saved_ = false;
    double spare_ = 0.0;
};


}  // namespace

// Centring n rows leaves rank n - 1 at most, and stopping at cols - 1 keeps at least one residual
// direction.
Index largest_k(Index rows, Index cols) { return std::min(cols - 1, rows - 1); }

// Eigenvalues 2, 1, 1 give 0.5, 0.75, 1. The total must not be zero.
Vector explained_shares(const Vector& eigenvalues) {
    Vector share(eigenvalues.size());
    double cum = 0.0;
    for (Index j = 0; j < share.size(); ++j) share[j] = (cum += eigenvalues[j]) / eigenvalues.sum();
    return share;
}

void check_max_k(Index max_k, Index largest) {
    if (max_k < 1 || max_k > largest)
        throw ArgumentError("max_k", "max_k must be between 1 and " + std::to_string(largest) + ", got " + std::to_string(max_k));
}


// Three passes, each needing the one before: means, then spreads, then the products of scaled
// rows. At least two rows are needed, or dof is 0.
Vector correlation_eigenvalues(const Matrix& x) {
    const Index n = x.rows(), m = x.cols();
    const double dof = static_cast<double>(n - 1);
    // Each pass goes over the rows in stretches: a stop request is seen between them, and no
    // centred copy of the whole history is made.
    const auto* const stop = platform::stop_flag();
    const auto stretches = [&](auto each) {
        for (Index a = 0; a < n; a += kStopStretch) {
            platform::check_stop(stop);
            each(x.middleRows(a, std::min<Index>(kStopStretch, n - a)));
        }
    };
    Eigen::RowVectorXd sum = Eigen::RowVectorXd::Zero(m);
    stretches([&](const auto& rows) { sum += rows.colwise().sum(); });
    const Eigen::RowVectorXd mean = sum / static_cast<double>(n);
    Eigen::RowVectorXd squares = Eigen::RowVectorXd::Zero(m);
    stretches([&](const auto& rows) { squares += (rows.rowwise() - mean).colwise().squaredNorm(); });
    const Eigen::RowVectorXd sd = (squares / dof).cwiseSqrt();
    Matrix corr = Matrix::Zero(m, m);
    stretches([&](const auto& rows) {
        const Matrix z = ((rows.rowwise() - mean).array().rowwise() / sd.array()).matrix();
        // Only the lower triangle is filled, which is the one the eigen solver reads.
        corr.selfadjointView<Eigen::Lower>().rankUpdate(z.transpose(), 1.0 / dof);
    });
    const Eigen::SelfAdjointEigenSolver<Matrix> eig(corr, Eigen::EigenvaluesOnly);
    if (eig.info() != Eigen::Success) throw LinAlgError("the eigen-decomposition of the correlation did not converge");
    // The solver returns eigenvalues in increasing order.
    return eig.eigenvalues().reverse();
}

ParallelAnalysis parallel_analysis(const Matrix& data, Index max_k, const Matrix* given) {
    const Index n = data.rows(), m = data.cols();
    FitOptions one;
    one.K = 1;
    ParallelAnalysis out;
    // the model's own validation and eigenvalues: the correlation matrix's, as the fit sees them
    out.eigenvalues = given ? fit_filled(data, *given, one, false).featValue : fit_model(data, one).featValue;
    // Checked after the fit, so a fault in the data is reported before a bad max_k.
    check_max_k(max_k, largest_k(n, m));

    std::vector<Vector> draws(static_cast<std::size_t>(kParallelDraws));
    platform::RunOptions one_at_a_time;
    one_at_a_time.block = 1;
    platform::WorkerPool pool(platform::thread_count());
    pool.run(kParallelDraws, [&](std::size_t, Index d) {
        PolarNormal z(kParallelSeed + static_cast<std::uint32_t>(d));
        Matrix r(n, m);
        const auto* const stop = platform::stop_flag();
        for (Index i = 0; i < n; ++i) {
            if (i % kStopRows == 0) platform::check_stop(stop);
            for (Index j = 0; j < m; ++j) r(i, j) = z();
        }
        // Each draw writes only its own slot, so the workers need no lock.
        draws[static_cast<std::size_t>(d)] = correlation_eigenvalues(r);
    }, one_at_a_time);

    out.random.resize(m);
    std::vector<double> rank(draws.size());
    for (Index j = 0; j < m; ++j) {
        for (std::size_t d = 0; d < draws.size(); ++d) rank[d] = draws[d][j];
        out.random[j] = sample_quantile(rank, kParallelPercentile / 100.0);
    }
    // Counting stops at the first rank that fails: leading eigenvalues 3, 1.1, 0.9 against 1.3,
    // 1.2, 0.8 give K = 1, although the third is larger again.
    Index K = 0;
    while (K < m && out.eigenvalues[K] > out.random[K]) ++K;
    out.K = std::clamp<Index>(K, 1, max_k);
    return out;
}

CrossValidation cross_validate_k(const Matrix& data, Index max_k, Index folds, const Matrix* given) {
    const Index n = data.rows(), m = data.cols();
    const Folds split(n, folds, "K='cv'");
    // Bounded by the smallest training set, so that max_k suits every fold's fit.
    check_max_k(max_k, largest_k(split.smallest_training(), m));
    FitOptions one;
    // This K does not limit the search: the loop below reads featVec up to column max_k - 1.
    one.K = 1;
    CrossValidation out;
    out.press = Vector::Zero(max_k + 1);
    Vector r(m), h(m);
    for (Index f = 0; f < folds; ++f) {
        const FittedModel fold = given ? fit_filled(split.training(data, f), split.training(*given, f), one, false)
                                       : fit_model(split.training(data, f), one);
        const Matrix held = split.held_out(data, f);
        const auto* const stop = platform::stop_flag();
        for (Index i = 0; i < held.rows(); ++i) {
            if (i % kStopRows == 0) platform::check_stop(stop);
            // Scaled by the fold's own mean and spread, which the held-out row had no part in.
            r = (held.row(i).transpose() - fold.Train_X_mean).cwiseQuotient(fold.Train_X_std);
            h.setZero();
            // r and h are carried from one K to the next, so each step removes one loading instead
            // of projecting afresh.
            for (Index K = 0; K <= max_k; ++K) {
                if (K > 0) {
                    const auto v = fold.featVec.col(K - 1);
                    r -= v.dot(r) * v;  // r stays orthogonal to the first K loadings
                    h += v.cwiseAbs2();
                }
                double sum = 0.0;
                for (Index j = 0; j < m; ++j) {
                    const double left = 1.0 - h[j];
                    if (!(left > 1e-12)) {
                        // One such value makes PRESS infinite at this K for the whole data,
                        // whatever the other rows add.
                        sum = std::numeric_limits<double>::infinity();
                        break;
                    }
                    // A residual of 0.3 with h = 0.4 counts as 0.5, adding 0.25.
                    sum += (r[j] / left) * (r[j] / left);
                }
                out.press[K] += sum;
            }
        }
    }
    // Stands when no step falls short. With PRESS(1..3) = 100, 60, 59.8, K = 1 passes since 60 is
    // under 99, and K = 2 is chosen since 59.8 exceeds 59.4. An infinite PRESS(K + 1) after a
    // finite PRESS(K) also stops at K.
    out.K = max_k;
    for (Index K = 1; K < max_k; ++K)
        if (out.press[K + 1] > (1.0 - kPressGain) * out.press[K]) {
            out.K = K;
            break;
        }
    return out;
}

}  // namespace quorvel::training
