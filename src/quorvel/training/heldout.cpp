#include "quorvel/training/heldout.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/training/folds.hpp"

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
        const double t2 = (t.row(i).head(K).array().square() / lambda.transpose().array()).sum();
        out(i, 0) = t2;
        out(i, 1) = resid.row(i).squaredNorm();
        out(i, 2) = t2 / f.T2CUL_99 + t.row(i).tail(t.cols() - K).squaredNorm() / f.QCUL_99;
    }
    return out;
}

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
    std::array<std::vector<double>, kStatistics> ratios;
    HeldOut out;
    out.rows = n;
    for (Index f = 0; f < folds; ++f) {
        const FittedModel fold = fit_model(split.training(data, f), options);
        const Matrix s = statistics(fold, split.held_out(data, f));
        const PerStatistic limit{fold.T2CUL_99, fold.QCUL_99, fold.FAICUL_99};
        for (std::size_t k = 0; k < kStatistics; ++k)
            for (Index i = 0; i < s.rows(); ++i) {
                const double r = s(i, static_cast<Index>(k)) / limit[k];
                ratios[k].push_back(r);
                if (r > 1.0) out.theory_rate[k] += 1.0;
            }
    }
    for (std::size_t k = 0; k < kStatistics; ++k) {
        out.theory_rate[k] /= static_cast<double>(n);
        out.quantile[k] = sample_quantile(ratios[k], confidence);
    }
    return out;
}

}  // namespace quorvel::training
