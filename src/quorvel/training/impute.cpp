#include "quorvel/training/impute.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/training/limits.hpp"

namespace quorvel::training {

namespace {

// Refits at most, and the largest change of a filled cell (in training standard deviations)
// at which the estimates count as settled.
constexpr Index kMaxRefits = 200;
constexpr double kSettled = 1e-7;

}  // namespace

bool Imputed::any() const {
    return std::any_of(missing.begin(), missing.end(), [](Index c) { return c > 0; });
}

Imputed impute_missing(const Matrix& data, const FitOptions& options) {
    Imputed out;
    out.data = data;
    const Index n = data.rows(), m = data.cols();
    out.missing.assign(static_cast<std::size_t>(m), 0);
    out.row_missing.assign(static_cast<std::size_t>(n), 0);
    std::vector<std::pair<Index, Index>> cells;  // (row, column), by column
    for (Index j = 0; j < m; ++j)
        for (Index i = 0; i < n; ++i)
            if (std::isnan(data(i, j))) {
                cells.emplace_back(i, j);
                ++out.missing[static_cast<std::size_t>(j)];
                ++out.row_missing[static_cast<std::size_t>(i)];
            }
    if (cells.empty()) return out;
    for (Index j = 0; j < m; ++j) {
        const Index c = out.missing[static_cast<std::size_t>(j)];
        if (static_cast<double>(c) > kMostMissing * static_cast<double>(n))
            throw ValueError("column " + std::to_string(j) + " is missing in " + std::to_string(c) + " of its " +
                             std::to_string(n) + " rows, more than " +
                             std::to_string(static_cast<int>(kMostMissing * 100)) + " %: too little of it to fit");
    }
    // Start from each column's mean over its observed cells.
    for (Index j = 0; j < m; ++j) {
        double sum = 0.0;
        Index seen = 0;
        for (Index i = 0; i < n; ++i)
            if (!std::isnan(data(i, j))) {
                sum += data(i, j);
                ++seen;
            }
        const double mean = seen ? sum / static_cast<double>(seen) : 0.0;
        for (Index i = 0; i < n; ++i)
            if (std::isnan(data(i, j))) out.data(i, j) = mean;
    }
    // Rows with a missing cell, in order; each refit re-estimates their missing cells as the
    // model's reconstruction of the filled row, x_M = (P P^T x)_M in scaled units, whose fixed
    // point is the least-squares fit of the scores to the observed cells.
    std::vector<Index> rows;
    for (const auto& [i, j] : cells) rows.push_back(i);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    Vector z(m), t;
    for (Index it = 1; it <= kMaxRefits; ++it) {
        out.iterations = it;
        const FittedModel f = fit_model(out.data, options);
        const Matrix P = f.featVec.leftCols(f.K);
        double change = 0.0;
        for (Index i : rows) {
            for (Index j = 0; j < m; ++j) z[j] = (out.data(i, j) - f.Train_X_mean[j]) / f.Train_X_std[j];
            t = P.transpose() * z;
            for (Index j = 0; j < m; ++j) {
                if (!std::isnan(data(i, j))) continue;
                const double estimate = P.row(j).dot(t);
                change = std::max(change, std::abs(estimate - z[j]));
                out.data(i, j) = f.Train_X_mean[j] + estimate * f.Train_X_std[j];
            }
        }
        if (!(change > kSettled)) break;
    }
    return out;
}

void restore_residual_spread(FittedModel& f, const Imputed& imputed, double confidence) {
    const Index m = f.featValue.size(), K = f.K;
    if (!imputed.any() || K >= m) return;
    double complete = 0.0, observed = 0.0;
    for (Index missing : imputed.row_missing) {
        complete += static_cast<double>(m - K);
        observed += static_cast<double>(std::max<Index>(m - missing - K, 0));
    }
    if (!(observed > 0.0)) return;
    f.featValue.tail(m - K) *= complete / observed;
    f.explained = f.featValue.head(K).sum() / f.featValue.sum();
    const ResidualMoments r = residual_moments(f.featValue, K);
    f.QCUL_99 = spe_limit(r, confidence);
    f.FAICUL_99 = combined_limit(K, f.T2CUL_99, f.QCUL_99, r, confidence);
}

}  // namespace quorvel::training
