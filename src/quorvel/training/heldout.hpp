#pragma once
// Control limits from rows held out of the fit: what the theoretical limits miss when rows
// are autocorrelated or the residual space fits the training rows too closely.
#include <array>
#include <vector>

#include "quorvel/platform/numeric/linalg.hpp"
#include "quorvel/training/fit.hpp"
#include "quorvel/platform/statistics.hpp"

namespace quorvel::training {

using numeric::Index;
using numeric::Matrix;

// The q quantile of `v` as numpy computes it by default: linear between the order statistics
// around q (size - 1). `v` must not be empty.
double sample_quantile(std::vector<double> v, double q);

// T2, SPE and the combined index, in the order of platform::kStatisticKeys.
inline constexpr std::size_t kStatistics = platform::kStatisticKeys.size();
using PerStatistic = std::array<double, kStatistics>;

// Held-out rows expected above the quantile: fewer make the quantile a guess.
inline constexpr double kTailRows = 5.0;

// The rows limits from held-out rows need at `confidence`: kTailRows / (1 - confidence), rounded up.
Index held_out_rows_needed(double confidence);

// Per row of `data` (engineering units) under a fitted model, as the engine computes them:
// T2 on the eigenvalues plus 1e-5, SPE the squared residual, and the residual scores' squared
// norm (the combined index's second part).
Matrix statistics(const FittedModel& model, const Matrix& data);

struct HeldOut {
    Index rows = 0;
    // The factor on each theoretical limit: the `confidence` quantile of held-out statistic over
    // its fold's limit. The combined index weighs T2 and SPE by the limits in force, so its
    // held-out values and limits use each fold's T2 and SPE limits times their factors, and
    // its factor multiplies the full model's combined limit with those weights.
    PerStatistic factor{};
    PerStatistic theory_rate{};  // the share of held-out rows above their fold's theoretical limit
};

// The rows split into `folds` contiguous blocks; each block scored by a model fitted with K
// components on the other rows. The quantile is numpy's default (linear between order
// statistics). ValueError, saying how many rows are needed, with fewer than
// held_out_rows_needed(confidence) rows; otherwise the folds' own errors (too few rows for a
// block, K not below a fold's row count).
HeldOut held_out_limits(const Matrix& data, Index K, double confidence, Index folds);

}  // namespace quorvel::training
