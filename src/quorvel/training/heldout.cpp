#include "quorvel/training/heldout.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/statistics.hpp"
#include "quorvel/training/folds.hpp"
#include "quorvel/training/limits.hpp"

namespace quorvel::training {

namespace {

std::string text(double x) {
    std::ostringstream s;
    s << x;
    return s.str();
}

}  // namespace

double sample_quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(std::floor(pos));
    if (lo + 1 >= v.size()) return v.back();
    return v[lo] + (pos - static_cast<double>(lo)) * (v[lo + 1] - v[lo]);
}

Index held_out_rows_needed(double confidence, double level) {
    return static_cast<Index>(std::ceil(std::log(1.0 - level) / std::log(confidence) - 1e-9));
}

Index filter_rows_needed(double lambda) { return static_cast<Index>(std::ceil(10.0 / lambda - 1e-9)); }

Matrix statistics(const FittedModel& f, const Matrix& data) {
    const Index n = data.rows(), K = f.K;
    Matrix y = data.rowwise() - f.Train_X_mean.transpose();
    y.array().rowwise() /= f.Train_X_std.transpose().array();
    const Matrix t = y * f.featVec;
    const Matrix P = f.featVec.leftCols(K);
    const Matrix resid = y - (y * P) * P.transpose();
    const Vector lambda = f.featValue.head(K).array() + 1e-5;
    Matrix out(n, 3);
    for (Index i = 0; i < n; ++i) {
        out(i, 0) = (t.row(i).head(K).array().square() / lambda.transpose().array()).sum();
        out(i, 1) = resid.row(i).squaredNorm();
        out(i, 2) = t.row(i).tail(t.cols() - K).squaredNorm();
    }
    return out;
}

bool filter_weight_allowed(double lambda) { return lambda > 0.0 && lambda <= 1.0; }

std::string filter_weight_refusal(const std::string& what, double lambda) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, lambda).ptr;
    return what + " must be above 0 and at most 1, got " + std::string(text, end);
}

std::vector<double> ewma(const std::vector<double>& s, double lambda, double start) {
    std::vector<double> out(s.size());
    double f = start;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::isnan(s[i])) {
            out[i] = s[i];
            continue;
        }
        f = lambda * s[i] + (1.0 - lambda) * f;
        out[i] = f;
    }
    return out;
}

namespace {

struct Fold {
    Matrix held;   // statistics of the held-out rows
    Matrix train;  // of the first fold's own training rows, with a filter (where it starts)
    FittedModel model;
    ResidualMoments moments;
};

// One statistic's held-out series, in row order (each row a ratio to its own fold's limit): its
// bound, effective rows and expected rate.
HeldOutLimit bound_of(const std::vector<double>& series, const HeldOutOptions& o, bool bound) {
    // How far a quantile of these rows can be trusted depends on how the rows above a high
    // level cluster in time (the long-run variance of that indicator), not on how the whole
    // series wanders: the autocorrelation time of the rows above the 0.9 quantile, which the
    // rows above the higher quantile cluster no more than.
    const double level_at = sample_quantile(series, kClusterQuantile);
    std::vector<std::vector<double>> above(1, std::vector<double>(series.size()));
    for (std::size_t i = 0; i < series.size(); ++i) above[0][i] = series[i] > level_at ? 1.0 : 0.0;
    HeldOutLimit out;
    out.effective_rows = static_cast<double>(series.size()) / autocorrelation_time(above);
    if (bound) {
        const QuantileBound b = quantile_upper_bound(series, o.confidence, o.level, out.effective_rows);
        out.factor = b.value;
        out.fell_back = b.fell_back;
    }
    out.expected = exceedance_rate(series, out.factor, o.level, out.effective_rows);
    return out;
}

double column_mean(const Matrix& s, Index j) { return s.col(j).mean(); }

}  // namespace

HeldOut held_out_limits(const Matrix& data, const FittedModel& full, const HeldOutOptions& o) {
    const Index n = data.rows(), K = full.K, folds = o.folds;
    const Folds split(n, folds, "limits='cv'");
    const bool filtered = o.filter < 1.0;
    if (filtered && n < filter_rows_needed(o.filter))
        throw ValueError("filter=" + text(o.filter) + " needs at least " + std::to_string(filter_rows_needed(o.filter)) +
                         " rows (10 / filter, after any lags), got " + std::to_string(n));
    FitOptions options;
    options.K = K;
    options.confidence = o.confidence;
    std::vector<Fold> fold;
    for (Index f = 0; f < folds; ++f) {
        Matrix train = split.training(data, f);
        FittedModel model = fit_model(train, options);
        Matrix held = statistics(model, split.held_out(data, f));
        Matrix own = filtered && f == 0 ? statistics(model, train) : Matrix();
        const ResidualMoments r = residual_moments(model.featValue, K);
        fold.push_back({std::move(held), std::move(own), std::move(model), r});
    }
    HeldOut out;
    out.rows = n;
    out.filtered = filtered;
    // The held-out rows in row order, each as a ratio to its own fold's limit; a filter runs over
    // the whole series (the folds are contiguous and in order), from the first fold's training mean.
    const auto series = [&](auto value) {
        std::vector<double> v;
        v.reserve(static_cast<std::size_t>(n));
        for (const Fold& f : fold)
            for (Index i = 0; i < f.held.rows(); ++i) v.push_back(value(f, f.held.row(i)));
        return v;
    };
    const Fold& first = fold.front();
    const Eigen::RowVectorXd first_mean = filtered ? Eigen::RowVectorXd(first.train.colwise().mean())
                                                   : Eigen::RowVectorXd::Zero(3);
    // T2 and SPE, as ratios to each fold's theoretical limit.
    for (std::size_t k = 0; k < 2; ++k) {
        const auto j = static_cast<Index>(k);
        const auto limit_of = [k](const Fold& f) { return k == 0 ? f.model.T2CUL_99 : f.model.QCUL_99; };
        const std::vector<double> ratios =
            series([&](const Fold& f, const auto& row) { return row(j) / limit_of(f); });
        out.row[k] = bound_of(ratios, o, o.bound_rows);
        if (filtered) out.filter[k] = bound_of(ewma(ratios, o.filter, first_mean(j) / limit_of(first)), o, true);
    }
    // The combined index, weighed by each fold's limits in force.
    const auto weights = [&](const Fold& f) {
        const double t2w = f.model.T2CUL_99 * out.row[0].factor, qw = f.model.QCUL_99 * out.row[1].factor;
        return std::array<double, 3>{t2w, qw, combined_limit(K, t2w, qw, f.moments, o.confidence)};
    };
    const std::vector<double> fai = series([&](const Fold& f, const auto& row) {
        const auto w = weights(f);
        return (row(0) / w[0] + row(2) / w[1]) / w[2];
    });
    out.row[2] = bound_of(fai, o, o.bound_rows);
    if (filtered) {
        const auto w = weights(first);
        out.filter[2] = bound_of(ewma(fai, o.filter, (first_mean(0) / w[0] + first_mean(2) / w[1]) / w[2]), o, true);
    }
    for (const Fold& f : fold)
        for (Index i = 0; i < f.held.rows(); ++i) {
            out.theory_rate[0] += platform::alarmed(f.held(i, 0) / f.model.T2CUL_99, 1.0);
            out.theory_rate[1] += platform::alarmed(f.held(i, 1) / f.model.QCUL_99, 1.0);
            out.theory_rate[2] += platform::alarmed(f.held(i, 0) / f.model.T2CUL_99 + f.held(i, 2) / f.model.QCUL_99,
                                                    f.model.FAICUL_99);
        }
    for (double& rate : out.theory_rate) rate /= static_cast<double>(n);
    if (filtered) {
        // The filtered rows, in row order from the full model's means, each block's scored by its
        // fold's model as the held-out rows are.
        Matrix smooth(data.rows(), data.cols());
        Vector value = full.Train_X_mean;
        for (Index i = 0; i < n; ++i) {
            value = o.filter * data.row(i).transpose() + (1.0 - o.filter) * value;
            smooth.row(i) = value.transpose();
        }
        std::array<std::vector<double>, kStatistics> ratios;
        for (Index f = 0; f < folds; ++f) {
            const Fold& fold_f = fold[static_cast<std::size_t>(f)];
            const Matrix st = statistics(fold_f.model, split.held_out(smooth, f));
            const auto w = weights(fold_f);
            for (Index i = 0; i < st.rows(); ++i) {
                ratios[0].push_back(st(i, 0) / fold_f.model.T2CUL_99);
                ratios[1].push_back(st(i, 1) / fold_f.model.QCUL_99);
                ratios[2].push_back((st(i, 0) / w[0] + st(i, 2) / w[1]) / w[2]);
            }
        }
        for (std::size_t k = 0; k < kStatistics; ++k) out.filter_row[k] = bound_of(ratios[k], o, true);
        const Matrix s = statistics(full, data);
        const double t2w = full.T2CUL_99 * out.row[0].factor, qw = full.QCUL_99 * out.row[1].factor;
        out.filter_start = {column_mean(s, 0), column_mean(s, 1), (column_mean(s, 0) / t2w + column_mean(s, 2) / qw)};
    }
    return out;
}

}  // namespace quorvel::training
