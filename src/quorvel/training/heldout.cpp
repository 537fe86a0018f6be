#include "quorvel/training/heldout.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/engine/missing.hpp"
#include "quorvel/engine/score.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/parallel.hpp"
#include "quorvel/platform/statistics.hpp"
#include "quorvel/training/folds.hpp"
#include "quorvel/training/impute.hpp"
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
    // With four values and q = 0.5, pos is 1.5 and the result lies halfway between v[1] and v[2].
    // At q = 1, or with a single value, there is no upper neighbour and the last value is
    // returned.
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
    // Eigenvalues may be exactly zero after clamping in the fit; the added term keeps the T2
    // division finite.
    const Vector lambda = f.featValue.head(K).array() + 1e-5;
    Matrix out(n, 3);
    for (Index i = 0; i < n; ++i) {
        out(i, 0) = (t.row(i).head(K).array().square() / lambda.transpose().array()).sum();
        out(i, 1) = resid.row(i).squaredNorm();
        // All components are scored in t, so the columns from K on are the residual scores.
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

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using platform::Statistic;

// A fitted model as the engine reads a model record, with the limits that weigh its combined
// index.
class FittedSource final : public engine::ModelSource {
public:
    FittedSource(const FittedModel& f, double t2cul, double qcul) : f_(f), t2cul_(t2cul), qcul_(qcul) {}
    Vector model_vector(const char* key) override {
        if (std::strcmp(key, "Train_X_mean") == 0) return f_.Train_X_mean;
        if (std::strcmp(key, "Train_X_std") == 0) return f_.Train_X_std;
        if (std::strcmp(key, "featValue") == 0) return f_.featValue;
        throw KeyError(key);
    }
    Matrix model_matrix(const char* key) override {
        if (std::strcmp(key, "featVec") == 0) return f_.featVec;
        throw KeyError(key);
    }
    double model_number(const char* key) override {
        if (std::strcmp(key, platform::keys_of(Statistic::T2).limit_key) == 0) return t2cul_;
        if (std::strcmp(key, platform::keys_of(Statistic::SPE).limit_key) == 0) return qcul_;
        throw KeyError(key);
    }

private:
    const FittedModel& f_;
    double t2cul_, qcul_;
};

// The rows with a missing cell among some rows: where they are, and their cells as given.
struct Holed {
    std::vector<Index> at;
    Matrix rows;
    bool any() const { return !at.empty(); }
};

Holed holed_rows(const Matrix* given) {
    Holed h;
    if (!given) return h;
    const std::vector<Index> missing = missing_per_row(*given);
    for (Index i = 0; i < given->rows(); ++i)
        if (missing[static_cast<std::size_t>(i)] > 0) h.at.push_back(i);
    h.rows.resize(static_cast<Index>(h.at.size()), given->cols());
    for (std::size_t u = 0; u < h.at.size(); ++u) h.rows.row(static_cast<Index>(u)) = given->row(h.at[u]);
    return h;
}

// Rows with missing cells scored as score scores them, on one worker pool.
class HoledScorer {
public:
    // The statistic of each of h's rows under f, t2cul and qcul weighing the combined index: from
    // the observed cells, on the complete statistic's scale; NaN for a row too incomplete to score.
    Vector operator()(const FittedModel& f, const Holed& h, Statistic statistic, double t2cul, double qcul) {
        FittedSource source(f, t2cul, qcul);
        const engine::DataView view{h.rows.data(), h.rows.rows(), h.rows.cols(), 1, h.rows.rows()};
        const engine::TestSetup s = engine::prepare_score(source, view, statistic, f.K, engine::Factors::None);
        Vector out = Vector::Constant(h.rows.rows(), kNaN);
        engine::MissingReport report;
        engine::score_missing(s, pool_, out.data(), engine::MissingMode::Estimate, report);
        return out;
    }

    // statistics() of `filled`'s rows, the rows of h scored from their observed cells: T2 and SPE,
    // and NaN for the residual energy (the combined index of such a row is combined()'s).
    Matrix statistics(const FittedModel& f, const Matrix& filled, const Holed& h) {
        Matrix out = training::statistics(f, filled);
        if (!h.any()) return out;
        const Vector t2 = (*this)(f, h, Statistic::T2, f.T2CUL_99, f.QCUL_99);
        const Vector spe = (*this)(f, h, Statistic::SPE, f.T2CUL_99, f.QCUL_99);
        for (std::size_t u = 0; u < h.at.size(); ++u) {
            const Index i = h.at[u];
            out(i, 0) = t2[static_cast<Index>(u)];
            out(i, 1) = spe[static_cast<Index>(u)];
            out(i, 2) = kNaN;
        }
        return out;
    }

    // The combined index T2 / t2w + R / qw of each row of s (statistics()'s), the rows of h
    // scored from their observed cells.
    Vector combined(const FittedModel& f, const Matrix& s, const Holed& h, double t2w, double qw) {
        Vector out(s.rows());
        for (Index i = 0; i < s.rows(); ++i) out[i] = s(i, 0) / t2w + s(i, 2) / qw;
        if (!h.any()) return out;
        const Vector fai = (*this)(f, h, Statistic::FAI, t2w, qw);
        for (std::size_t u = 0; u < h.at.size(); ++u) out[h.at[u]] = fai[static_cast<Index>(u)];
        return out;
    }

private:
    platform::WorkerPool pool_{platform::thread_count()};
};

struct Fold {
    Matrix held;   // statistics of the held-out rows
    Matrix train;  // of the first fold's own training rows, with a filter (where it starts)
    FittedModel model;
    ResidualMoments moments;
    Holed held_holes, train_holes;  // those rows with missing cells
};

// One statistic's held-out series, in row order (each row a ratio to its own fold's limit): its
// bound, effective rows and expected rate. A row without a value (too incomplete to score)
// counts in none of them.
HeldOutLimit bound_of(std::vector<double> series, const HeldOutOptions& o, bool bound) {
    series.erase(std::remove_if(series.begin(), series.end(), [](double v) { return std::isnan(v); }), series.end());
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

// The mean of a column's values, those that are not a number left out.
double column_mean(const Matrix& s, Index j) {
    if (!s.col(j).array().isNaN().any()) return s.col(j).mean();
    double sum = 0.0;
    Index seen = 0;
    for (Index i = 0; i < s.rows(); ++i)
        if (!std::isnan(s(i, j))) sum += s(i, j), ++seen;
    return sum / static_cast<double>(seen);
}

double mean_of(const Vector& v) {
    const Matrix column = v;
    return column_mean(column, 0);
}

// Each variable's moving average over rows with missing cells, from `start`; a missing cell
// leaves its variable's average as it was.
Matrix filtered_rows(const Matrix& rows, double lambda, const Vector& start) {
    Matrix smooth(rows.rows(), rows.cols());
    Vector value = start;
    for (Index i = 0; i < rows.rows(); ++i) {
        for (Index j = 0; j < rows.cols(); ++j)
            if (!std::isnan(rows(i, j))) value[j] = lambda * rows(i, j) + (1.0 - lambda) * value[j];
        smooth.row(i) = value.transpose();
    }
    return smooth;
}

// Each fold's model and its held-out rows' statistics (and, for a filter, the first fold's own
// training rows', where the filter starts).
std::vector<Fold> fit_folds(const Matrix& data, const Folds& split, Index K, bool filtered, const HeldOutOptions& o,
                            HoledScorer& score) {
    FitOptions options;
    options.K = K;
    options.confidence = o.confidence;
    std::vector<Fold> fold;
    for (Index f = 0; f < o.folds; ++f) {
        Matrix train = split.training(data, f);
        FittedModel model;
        Holed held_holes, train_holes;
        if (o.given) {
            const Matrix given_train = split.training(*o.given, f), given_held = split.held_out(*o.given, f);
            model = fit_filled(train, given_train, options, o.restore_spread);
            held_holes = holed_rows(&given_held);
            if (filtered && f == 0) train_holes = holed_rows(&given_train);
        } else {
            model = fit_model(train, options);
        }
        Matrix held = score.statistics(model, split.held_out(data, f), held_holes);
        Matrix own = filtered && f == 0 ? score.statistics(model, train, train_holes) : Matrix();
        const ResidualMoments r = residual_moments(model.featValue, K);
        fold.push_back({std::move(held), std::move(own), std::move(model), r, std::move(held_holes),
                        std::move(train_holes)});
    }
    return fold;
}

// A fold's limits in force, T2, SPE and the combined index on them: its theoretical limits times
// the held-out factors found.
std::array<double, 3> limits_in_force(const Fold& f, const HeldOut& out, Index K, double confidence) {
    const double t2w = f.model.T2CUL_99 * out.row[0].factor, qw = f.model.QCUL_99 * out.row[1].factor;
    return std::array<double, 3>{t2w, qw, combined_limit(K, t2w, qw, f.moments, confidence)};
}

// The held-out rows at or above each fold's theoretical limits, as a share of the scored rows.
void theory_rates(const std::vector<Fold>& fold, HoledScorer& score, HeldOut& out) {
    Index scored = 0;
    for (const Fold& f : fold) {
        const Vector theory_fai = score.combined(f.model, f.held, f.held_holes, f.model.T2CUL_99, f.model.QCUL_99);
        for (Index i = 0; i < f.held.rows(); ++i) {
            out.theory_rate[0] += platform::alarmed(f.held(i, 0) / f.model.T2CUL_99, 1.0);
            out.theory_rate[1] += platform::alarmed(f.held(i, 1) / f.model.QCUL_99, 1.0);
            out.theory_rate[2] += platform::alarmed(theory_fai[i], f.model.FAICUL_99);
            scored += !std::isnan(f.held(i, 0));
        }
    }
    for (double& rate : out.theory_rate) rate /= static_cast<double>(scored);
}

// The limits of the filtered row's statistics and where the filters start: the filtered rows,
// in row order from the full model's means, each block's scored by its fold's model as the
// held-out rows are.
void filtered_row_limits(const Matrix& data, const FittedModel& full, const Folds& split, const std::vector<Fold>& fold,
                         const HeldOutOptions& o, HoledScorer& score, HeldOut& out) {
    const Index n = data.rows();
    Matrix smooth(data.rows(), data.cols());
    if (o.given) {
        smooth = filtered_rows(*o.given, o.filter, full.Train_X_mean);
    } else {
        Vector value = full.Train_X_mean;
        for (Index i = 0; i < n; ++i) {
            value = o.filter * data.row(i).transpose() + (1.0 - o.filter) * value;
            smooth.row(i) = value.transpose();
        }
    }
    std::array<std::vector<double>, kStatistics> ratios;
    for (Index f = 0; f < o.folds; ++f) {
        const Fold& fold_f = fold[static_cast<std::size_t>(f)];
        const Matrix st = statistics(fold_f.model, split.held_out(smooth, f));
        const auto w = limits_in_force(fold_f, out, full.K, o.confidence);
        for (Index i = 0; i < st.rows(); ++i) {
            ratios[0].push_back(st(i, 0) / fold_f.model.T2CUL_99);
            ratios[1].push_back(st(i, 1) / fold_f.model.QCUL_99);
            ratios[2].push_back((st(i, 0) / w[0] + st(i, 2) / w[1]) / w[2]);
        }
    }
    for (std::size_t k = 0; k < kStatistics; ++k) out.filter_row[k] = bound_of(ratios[k], o, true);
    const Holed holes = holed_rows(o.given);
    const Matrix s = score.statistics(full, data, holes);
    const double t2w = full.T2CUL_99 * out.row[0].factor, qw = full.QCUL_99 * out.row[1].factor;
    out.filter_start = {column_mean(s, 0), column_mean(s, 1),
                        holes.any() ? mean_of(score.combined(full, s, holes, t2w, qw))
                                    : (column_mean(s, 0) / t2w + column_mean(s, 2) / qw)};
}

}  // namespace

namespace {

// A statistic of every held-out row in row order: value(fold, i) of each fold's rows in turn.
template <class Value>
std::vector<double> held_series(const std::vector<Fold>& fold, Index n, const Value& value) {
    std::vector<double> v;
    v.reserve(static_cast<std::size_t>(n));
    for (const Fold& f : fold)
        for (Index i = 0; i < f.held.rows(); ++i) v.push_back(value(f, i));
    return v;
}

// The first fold's training means of the three statistics, where a filter starts (zero unfiltered).
Eigen::RowVectorXd filter_start_means(const Fold& first, bool filtered) {
    Eigen::RowVectorXd first_mean = Eigen::RowVectorXd::Zero(3);
    if (filtered && first.train_holes.any())
        for (Index j = 0; j < 3; ++j) first_mean(j) = column_mean(first.train, j);
    else if (filtered)
        first_mean = first.train.colwise().mean();
    return first_mean;
}

// The combined index's bounds: each held-out row weighed by its own fold's limits in force.
void combined_bounds(const std::vector<Fold>& fold, Index n, Index K, const Eigen::RowVectorXd& first_mean,
                     const HeldOutOptions& o, HoledScorer& score, HeldOut& out) {
    std::vector<std::array<double, 3>> fold_weights;
    std::vector<Vector> fold_fai;
    for (const Fold& f : fold) {
        fold_weights.push_back(limits_in_force(f, out, K, o.confidence));
        fold_fai.push_back(score.combined(f.model, f.held, f.held_holes, fold_weights.back()[0], fold_weights.back()[1]));
    }
    const std::vector<double> fai = held_series(fold, n, [&](const Fold& f, Index i) {
        const auto at = static_cast<std::size_t>(&f - fold.data());
        return fold_fai[at][i] / fold_weights[at][2];
    });
    out.row[2] = bound_of(fai, o, o.bound_rows);
    if (out.filtered) {
        const Fold& first = fold.front();
        const auto w = limits_in_force(first, out, K, o.confidence);
        const double start = first.train_holes.any()
                                 ? mean_of(score.combined(first.model, first.train, first.train_holes, w[0], w[1])) / w[2]
                                 : (first_mean(0) / w[0] + first_mean(2) / w[1]) / w[2];
        out.filter[2] = bound_of(ewma(fai, o.filter, start), o, true);
    }
}

}  // namespace

HeldOut held_out_limits(const Matrix& data, const FittedModel& full, const HeldOutOptions& o) {
    const Index n = data.rows(), K = full.K;
    const Folds split(n, o.folds, "limits='cv'");
    const bool filtered = o.filter < 1.0;
    if (filtered && n < filter_rows_needed(o.filter))
        throw ValueError("filter=" + text(o.filter) + " needs at least " + std::to_string(filter_rows_needed(o.filter)) +
                         " rows (10 / filter, after any lags), got " + std::to_string(n));
    HoledScorer score;
    const std::vector<Fold> fold = fit_folds(data, split, K, filtered, o, score);
    HeldOut out;
    out.rows = n;
    out.filtered = filtered;
    // The held-out rows in row order, each as a ratio to its own fold's limit; a filter runs over
    // the whole series (the folds are contiguous and in order), from the first fold's training mean.
    const Fold& first = fold.front();
    const Eigen::RowVectorXd first_mean = filter_start_means(first, filtered);
    // T2 and SPE, as ratios to each fold's theoretical limit.
    for (std::size_t k = 0; k < 2; ++k) {
        const auto j = static_cast<Index>(k);
        const auto limit_of = [k](const Fold& f) { return k == 0 ? f.model.T2CUL_99 : f.model.QCUL_99; };
        const std::vector<double> ratios =
            held_series(fold, n, [&](const Fold& f, Index i) { return f.held(i, j) / limit_of(f); });
        out.row[k] = bound_of(ratios, o, o.bound_rows);
        if (filtered) out.filter[k] = bound_of(ewma(ratios, o.filter, first_mean(j) / limit_of(first)), o, true);
    }
    combined_bounds(fold, n, K, first_mean, o, score, out);
    theory_rates(fold, score, out);
    if (filtered) filtered_row_limits(data, full, split, fold, o, score, out);
    return out;
}

}  // namespace quorvel::training
