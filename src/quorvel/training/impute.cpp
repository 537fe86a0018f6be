#include "quorvel/training/impute.hpp"

#include <algorithm>
#include <cmath>
#include <map>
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

// Longer than a screen on purpose: cut into its steps (count, fill, group, regress) it measured
// about 7 % slower on a fit of history with holes (A/B, same bits), for a reason not yet found.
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
    // Rows with a missing cell, grouped by their pattern of observed cells. Each refit
    // re-estimates their missing cells by trimmed score regression on the filled history's own
    // covariance S = P diag(lambda) P^T: with t = P_OA^T z_O the row's trimmed scores,
    // z_M = S_MO P_OA (P_OA^T S_OO P_OA)^-1 t, the missing cells regressed on them.
    std::map<std::vector<bool>, std::vector<Index>> patterns;
    for (Index i = 0; i < n; ++i) {
        if (out.row_missing[static_cast<std::size_t>(i)] == 0) continue;
        std::vector<bool> seen(static_cast<std::size_t>(m));
        for (Index j = 0; j < m; ++j) seen[static_cast<std::size_t>(j)] = !std::isnan(data(i, j));
        patterns[seen].push_back(i);
    }
    Vector z, t, estimate;
    for (Index it = 1; it <= kMaxRefits; ++it) {
        out.iterations = it;
        const FittedModel f = fit_model(out.data, options);
        const Index A = f.K;
        const Vector& lambda = f.featValue;
        double change = 0.0;
        for (const auto& [seen, rows] : patterns) {
            std::vector<Index> O, M;
            for (Index j = 0; j < m; ++j) (seen[static_cast<std::size_t>(j)] ? O : M).push_back(j);
            const auto mo = static_cast<Index>(O.size()), mm = static_cast<Index>(M.size());
            Matrix Po(mo, m), Pm(mm, m);
            for (Index u = 0; u < mo; ++u) Po.row(u) = f.featVec.row(O[static_cast<std::size_t>(u)]);
            for (Index u = 0; u < mm; ++u) Pm.row(u) = f.featVec.row(M[static_cast<std::size_t>(u)]);
            const Index a = std::min(A, mo);  // a row with fewer observed cells than K takes fewer scores
            const Matrix Pa = Po.leftCols(a);
            const Matrix U = Pa.transpose() * Po;  // t's covariance with the loadings' coordinates
            const Eigen::LLT<Matrix> llt(U * lambda.asDiagonal() * U.transpose());
            if (llt.info() != Eigen::Success) continue;  // left at its last estimate
            const Matrix B = llt.solve(U * lambda.asDiagonal() * Pm.transpose()).transpose();  // mm x a
            z.resize(mo);
            for (Index i : rows) {
                for (Index u = 0; u < mo; ++u) {
                    const Index j = O[static_cast<std::size_t>(u)];
                    z[u] = (data(i, j) - f.Train_X_mean[j]) / f.Train_X_std[j];
                }
                t = Pa.transpose() * z;
                estimate = B * t;
                for (Index u = 0; u < mm; ++u) {
                    const Index j = M[static_cast<std::size_t>(u)];
                    const double before = (out.data(i, j) - f.Train_X_mean[j]) / f.Train_X_std[j];
                    change = std::max(change, std::abs(estimate[u] - before));
                    out.data(i, j) = f.Train_X_mean[j] + estimate[u] * f.Train_X_std[j];
                }
            }
        }
        if (!(change > kSettled)) break;
    }
    return out;
}

void restore_residual_spread(FittedModel& f, const Imputed& imputed, double confidence) {
    if (imputed.any()) restore_residual_spread(f, imputed.row_missing, confidence);
}

std::vector<Index> missing_per_row(const Matrix& data) {
    std::vector<Index> out(static_cast<std::size_t>(data.rows()), 0);
    for (Index j = 0; j < data.cols(); ++j)
        for (Index i = 0; i < data.rows(); ++i)
            if (std::isnan(data(i, j))) ++out[static_cast<std::size_t>(i)];
    return out;
}

Vector observed_spread(const Matrix& given, const Matrix& filled) {
    const Index n = given.rows(), m = given.cols();
    Vector out(m);
    for (Index j = 0; j < m; ++j) {
        double sum = 0.0;
        Index seen = 0;
        for (Index i = 0; i < n; ++i)
            if (!std::isnan(given(i, j))) sum += given(i, j), ++seen;
        const double mean = sum / static_cast<double>(seen);
        double squares = 0.0;
        for (Index i = 0; i < n; ++i)
            if (!std::isnan(given(i, j))) squares += (given(i, j) - mean) * (given(i, j) - mean);
        out[j] = seen >= 2 ? std::sqrt(squares / static_cast<double>(seen - 1)) : 0.0;
        if (!(out[j] > 0.0) || !std::isfinite(out[j])) {
            const double centre = filled.col(j).mean();
            out[j] = std::sqrt((filled.col(j).array() - centre).square().sum() / static_cast<double>(n - 1));
        }
    }
    return out;
}

FittedModel fit_filled(const Matrix& filled, const Matrix& given, const FitOptions& options, bool restore) {
    const Vector scale = observed_spread(given, filled);
    // a value the fit refuses (an infinite one, a column without spread) is named by the plain fit
    FittedModel f = scale.allFinite() && (scale.array() > 0.0).all() ? fit_model(filled, options, scale)
                                                                    : fit_model(filled, options);
    if (restore) restore_residual_spread(f, missing_per_row(given), options.confidence);
    return f;
}

void restore_residual_spread(FittedModel& f, const std::vector<Index>& row_missing, double confidence) {
    const Index m = f.featValue.size(), K = f.K;
    if (K >= m) return;
    double complete = 0.0, observed = 0.0;
    for (Index missing : row_missing) {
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
