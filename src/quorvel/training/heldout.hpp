#pragma once
// Control limits from rows held out of the fit: what the theoretical limits miss when rows
// are autocorrelated or the residual space fits the training rows too closely.
#include <array>
#include <string>
#include <vector>

#include "quorvel/platform/numeric/linalg.hpp"
#include "quorvel/training/fit.hpp"
#include "quorvel/platform/statistics.hpp"
#include "quorvel/training/quantile_bound.hpp"

namespace quorvel::training {

using numeric::Index;
using numeric::Matrix;

// The q quantile of `v` as numpy computes it by default: linear between the order statistics
// around q (size - 1). `v` must not be empty.
double sample_quantile(std::vector<double> v, double q);

// T2, SPE and the combined index, in the order of platform::kStatisticKeys.
inline constexpr std::size_t kStatistics = platform::kStatisticKeys.size();
using PerStatistic = std::array<double, kStatistics>;

// The quantile above which held-out rows are counted to see how they cluster in time.
inline constexpr double kClusterQuantile = 0.9;

// The default level of the upper confidence bound on a held-out quantile.
inline constexpr double kDefaultLevel = 0.9;

// Held-out rows (effective ones, after autocorrelation) at which the largest of them is an upper
// bound of the `confidence` quantile at `level`: ln(1 - level) / ln(confidence), rounded up
// (230 at 0.99 and 0.9). With fewer the bound falls back to the largest held-out value.
Index held_out_rows_needed(double confidence, double level);

// Rows a filter of weight `lambda` needs for held-out limits: ceil(10 / lambda), five times the
// span over which its start fades to e^-2 of its weight (200 at 0.05).
Index filter_rows_needed(double lambda);

// Per row of `data` (engineering units) under a fitted model, as the engine computes them:
// T2 on the eigenvalues plus 1e-5, SPE the squared residual, and the residual scores' squared
// norm (the combined index's second part).
Matrix statistics(const FittedModel& model, const Matrix& data);

// The one rule of a filter's weight `lambda`: above 0 and at most 1 (1 is no filter). The refusal
// names the weight as `what` and gives it in the shortest text that reads back, as Python
// writes a float.
bool filter_weight_allowed(double lambda);
std::string filter_weight_refusal(const std::string& what, double lambda);

// The exponentially weighted moving average of `s` with weight `lambda` on the newest value,
// started at `start`: f_i = lambda s_i + (1 - lambda) f_{i-1}, f_{-1} = start. A value that is
// not a number leaves the filter as it was and stays so in the output.
std::vector<double> ewma(const std::vector<double>& s, double lambda, double start);

// What the held-out rows say of one statistic's limit.
struct HeldOutLimit {
    double factor = 1.0;        // the limit in force over the full model's theoretical limit
    double effective_rows = 0;  // held-out rows over their autocorrelation time
    bool fell_back = false;     // too few effective rows: the largest held-out value
    RateRange expected;         // held-out rows above the limit in force, with its range
};

struct HeldOut {
    Index rows = 0;
    // The factor on each theoretical limit: the upper bound at `level` of the `confidence`
    // quantile of held-out statistic over its fold's limit (with held-out limits; 1 with
    // theoretical ones). The combined index weighs T2 and SPE by the limits in force, so its
    // held-out values and limits use each fold's T2 and SPE limits times their factors, and
    // its factor multiplies the full model's combined limit with those weights.
    std::array<HeldOutLimit, kStatistics> row;
    PerStatistic theory_rate{};  // the share of held-out rows above their fold's theoretical limit
    // With a filter: the filtered statistic's limits (as factors on the rows' limits in force),
    // and each statistic's mean over the full model's training rows, where the filter starts.
    bool filtered = false;
    std::array<HeldOutLimit, kStatistics> filter;
    PerStatistic filter_start{};
    // And the statistics of the filtered row (each variable's moving average, from the full
    // model's means), by which a filtered model names variables: their limits as factors too.
    std::array<HeldOutLimit, kStatistics> filter_row;
};

struct HeldOutOptions {
    double confidence = 0.99;
    double level = kDefaultLevel;
    Index folds = 5;
    bool bound_rows = true;  // the rows' limits from the held-out rows; else the theoretical ones
    double filter = 1.0;     // 1: no filter
    // History with missing cells: the rows as given (NaN where missing), `data` being the same
    // rows filled in. Each fold's model is then fitted as the full one must be (fit_filled: the
    // observed cells' spread, the residual spread restored), and every row with a missing cell
    // is scored from its observed cells as score scores it (trimmed score regression, carried to
    // the complete statistic's scale); a row too incomplete to score counts in no bound. A
    // filter's rows hold a variable's average through its missing cells, as the monitor does.
    const Matrix* given = nullptr;
    bool restore_spread = true;  // of the folds' models (fit_filled's `restore`)
};

// The rows split into `folds` contiguous blocks; each block scored by a model fitted with K
// components on the other rows. `full` is the model fitted on all the rows (its limits the
// theoretical ones; with options.given, fitted by fit_filled). The folds' own errors (too few rows for a block, K not below a fold's row
// count); ValueError for a filter on fewer than filter_rows_needed rows.
HeldOut held_out_limits(const Matrix& data, const FittedModel& full, const HeldOutOptions& options);

}  // namespace quorvel::training
