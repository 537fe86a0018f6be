#include "quorvel/training/heldout.hpp"

#include <algorithm>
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

Index filter_block_rows(double lambda) { return static_cast<Index>(std::ceil(2.0 / lambda - 1e-9)); }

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
    Matrix train;  // and of the fold's own training rows (where a filter starts)
    FittedModel model;
    ResidualMoments moments;
};

// One statistic's held-out series (one segment per fold, in row order) as ratios to each
// fold's limit: its bound, effective rows and expected rate.
HeldOutLimit bound_of(const std::vector<std::vector<double>>& segments, const HeldOutOptions& o, bool bound) {
    std::vector<double> all;
    for (const auto& s : segments) all.insert(all.end(), s.begin(), s.end());
    // How far a quantile of these rows can be trusted depends on how the rows above a high
    // level cluster in time (the long-run variance of that indicator), not on how the whole
    // series wanders: the autocorrelation time of the rows above the 0.9 quantile, which the
    // rows above the higher quantile cluster no more than.
    const double level_at = sample_quantile(all, kClusterQuantile);
    std::vector<std::vector<double>> above;
    for (const auto& s : segments) {
        std::vector<double> a(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) a[i] = s[i] > level_at ? 1.0 : 0.0;
        above.push_back(std::move(a));
    }
    HeldOutLimit out;
    out.effective_rows = static_cast<double>(all.size()) / autocorrelation_time(above);
    if (bound) {
        const QuantileBound b = quantile_upper_bound(all, o.confidence, o.level, out.effective_rows);
        out.factor = b.value;
        out.fell_back = b.fell_back;
    }
    out.expected = exceedance_rate(all, out.factor, o.level, out.effective_rows);
    return out;
}

double column_mean(const Matrix& s, Index j) { return s.col(j).mean(); }

}  // namespace

HeldOut held_out_limits(const Matrix& data, const FittedModel& full, const HeldOutOptions& o) {
    const Index n = data.rows(), K = full.K, folds = o.folds;
    const Folds split(n, folds, "limits='cv'");
    const bool filtered = o.filter < 1.0;
    if (filtered) {
        const Index need = filter_block_rows(o.filter);
        Index shortest = n;
        for (Index f = 0; f < folds; ++f) shortest = std::min(shortest, split.end(f) - split.begin(f));
        if (shortest < need)
            throw ValueError("filter=" + text(o.filter) + " needs held-out blocks of at least " + std::to_string(need) +
                             " rows (2 / filter), " + std::to_string(folds * need) + " rows in all with " +
                             std::to_string(folds) + " folds; got " + std::to_string(n) + " rows");
    }
    FitOptions options;
    options.K = K;
    options.confidence = o.confidence;
    std::vector<Fold> fold;
    for (Index f = 0; f < folds; ++f) {
        Matrix train = split.training(data, f);
        FittedModel model = fit_model(train, options);
        Matrix held = statistics(model, split.held_out(data, f));
        Matrix own = filtered ? statistics(model, train) : Matrix();
        const ResidualMoments r = residual_moments(model.featValue, K);
        fold.push_back({std::move(held), std::move(own), std::move(model), r});
    }
    HeldOut out;
    out.rows = n;
    out.filtered = filtered;
    const auto rows_of = [](const Matrix& s, Index j, double divisor) {
        std::vector<double> v(static_cast<std::size_t>(s.rows()));
        for (Index i = 0; i < s.rows(); ++i) v[static_cast<std::size_t>(i)] = s(i, j) / divisor;
        return v;
    };
    // T2 and SPE, as ratios to each fold's theoretical limit.
    for (std::size_t k = 0; k < 2; ++k) {
        std::vector<std::vector<double>> seg, filt;
        for (const Fold& f : fold) {
            const double limit = k == 0 ? f.model.T2CUL_99 : f.model.QCUL_99;
            seg.push_back(rows_of(f.held, static_cast<Index>(k), limit));
            if (filtered)
                filt.push_back(ewma(seg.back(), o.filter, column_mean(f.train, static_cast<Index>(k)) / limit));
        }
        out.row[k] = bound_of(seg, o, o.bound_rows);
        if (filtered) out.filter[k] = bound_of(filt, o, true);
    }
    std::vector<std::vector<double>> seg, filt;
    for (const Fold& f : fold) {
        const double t2w = f.model.T2CUL_99 * out.row[0].factor, qw = f.model.QCUL_99 * out.row[1].factor;
        const double limit = combined_limit(K, t2w, qw, f.moments, o.confidence);
        std::vector<double> s(static_cast<std::size_t>(f.held.rows()));
        for (Index i = 0; i < f.held.rows(); ++i) s[static_cast<std::size_t>(i)] = (f.held(i, 0) / t2w + f.held(i, 2) / qw) / limit;
        if (filtered) {
            const double start = (column_mean(f.train, 0) / t2w + column_mean(f.train, 2) / qw) / limit;
            filt.push_back(ewma(s, o.filter, start));
        }
        seg.push_back(std::move(s));
        for (Index i = 0; i < f.held.rows(); ++i) {
            out.theory_rate[0] += platform::alarmed(f.held(i, 0) / f.model.T2CUL_99, 1.0);
            out.theory_rate[1] += platform::alarmed(f.held(i, 1) / f.model.QCUL_99, 1.0);
            out.theory_rate[2] += platform::alarmed(f.held(i, 0) / f.model.T2CUL_99 + f.held(i, 2) / f.model.QCUL_99,
                                                    f.model.FAICUL_99);
        }
    }
    out.row[2] = bound_of(seg, o, o.bound_rows);
    if (filtered) out.filter[2] = bound_of(filt, o, true);
    for (double& rate : out.theory_rate) rate /= static_cast<double>(n);
    if (filtered) {
        const Matrix s = statistics(full, data);
        const double t2w = full.T2CUL_99 * out.row[0].factor, qw = full.QCUL_99 * out.row[1].factor;
        out.filter_start = {column_mean(s, 0), column_mean(s, 1), (column_mean(s, 0) / t2w + column_mean(s, 2) / qw)};
    }
    return out;
}

}  // namespace quorvel::training
