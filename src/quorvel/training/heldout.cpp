#include "quorvel/training/heldout.hpp"

#include <algorithm>
#include <cmath>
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

Index held_out_rows_needed(double confidence) {
    return static_cast<Index>(std::ceil(kTailRows / (1.0 - confidence) - 1e-9));
}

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

namespace {

struct Fold {
    Matrix s;  // statistics of the held-out rows
    FittedModel model;
    ResidualMoments moments;
};

}  // namespace

HeldOut held_out_limits(const Matrix& data, Index K, double confidence, Index folds) {
    const Index n = data.rows(), needed = held_out_rows_needed(confidence);
    if (n < needed)
        throw ValueError("limits='cv' at confidence " + text(confidence) + " needs at least " +
                         std::to_string(needed) + " rows (" + std::to_string(static_cast<int>(kTailRows)) +
                         " held-out rows expected above the quantile), got " + std::to_string(n));
    const Folds split(n, folds, "limits='cv'");
    FitOptions options;
    options.K = K;
    options.confidence = confidence;
    std::vector<Fold> fold;
    for (Index f = 0; f < folds; ++f) {
        FittedModel model = fit_model(split.training(data, f), options);
        Matrix s = statistics(model, split.held_out(data, f));
        const ResidualMoments r = residual_moments(model.featValue, K);
        fold.push_back({std::move(s), std::move(model), r});
    }
    HeldOut out;
    out.rows = n;
    std::array<std::vector<double>, kStatistics> ratios;
    auto tally = [&](std::size_t k, double ratio) {
        ratios[k].push_back(ratio);
        return ratio;
    };
    for (const Fold& f : fold)
        for (Index i = 0; i < f.s.rows(); ++i) {
            const double t2 = tally(0, f.s(i, 0) / f.model.T2CUL_99), spe = tally(1, f.s(i, 1) / f.model.QCUL_99);
            const double fai = f.s(i, 0) / f.model.T2CUL_99 + f.s(i, 2) / f.model.QCUL_99;
            out.theory_rate[0] += platform::alarmed(t2, 1.0);
            out.theory_rate[1] += platform::alarmed(spe, 1.0);
            out.theory_rate[2] += platform::alarmed(fai, f.model.FAICUL_99);
        }
    out.factor[0] = sample_quantile(ratios[0], confidence);
    out.factor[1] = sample_quantile(ratios[1], confidence);
    for (const Fold& f : fold) {
        const double t2w = f.model.T2CUL_99 * out.factor[0], qw = f.model.QCUL_99 * out.factor[1];
        const double limit = combined_limit(K, t2w, qw, f.moments, confidence);
        for (Index i = 0; i < f.s.rows(); ++i) tally(2, (f.s(i, 0) / t2w + f.s(i, 2) / qw) / limit);
    }
    out.factor[2] = sample_quantile(ratios[2], confidence);
    for (double& rate : out.theory_rate) rate /= static_cast<double>(n);
    return out;
}

}  // namespace quorvel::training
