#pragma once
// History with missing cells (NaN) made whole for fitting: each missing cell replaced by the
// model's own estimate of it from the row's observed cells (regressed on the row's trimmed
// scores under the filled history's covariance), the model refitted on the filled history,
// until the estimates settle (iterative imputation through the model). Filling by the model's
// projection of the filled row, and NIPALS with missing data, came out further from the
// complete data's fit.
#include <vector>

#include "quorvel/training/fit.hpp"

namespace quorvel::training {

// A column missing in more than this share of its rows is refused: too little of it is seen.
inline constexpr double kMostMissing = 0.5;

struct Imputed {
    Matrix data;                 // the history with every missing cell filled in
    std::vector<Index> missing;  // missing cells per column
    std::vector<Index> row_missing;  // missing cells per row
    Index iterations = 0;        // refits until the estimates settled
    bool any() const;
};

// `data` with its NaN cells filled in through a model fitted with `options` (its K, or the
// variance rule on each refit). Nothing to do (a copy, no missing cell) when none is NaN.
// ValueError naming the column missing in more than kMostMissing of the rows; an infinite
// value is left for the fit to name.
Imputed impute_missing(const Matrix& data, const FitOptions& options);

// A model fitted on filled-in history underrates its residual spread: a filled cell lies on
// the model (no residual), and a row's scores fitted to fewer cells leave less in the others.
// Each row leaves m - K residual degrees of freedom when complete and m_O - K with m_O cells
// observed; the residual eigenvalues are scaled by the ratio of their sums, and the SPE and
// combined limits taken again from them at `confidence`.
void restore_residual_spread(FittedModel& f, const Imputed& imputed, double confidence);
// The same for a model fitted on rows with `row_missing` cells filled in, one count a row.
void restore_residual_spread(FittedModel& f, const std::vector<Index>& row_missing, double confidence);

// The missing (NaN) cells of each row.
std::vector<Index> missing_per_row(const Matrix& data);

// Each column's standard deviation over its observed cells (n - 1 in the denominator); the
// filled column's where fewer than two are observed or they have no spread.
Vector observed_spread(const Matrix& given, const Matrix& filled);

// The model of history with missing cells (`given`, NaN where missing) from the same rows filled
// in: each column scaled by its observed cells' spread (a filled cell lies on the model, with
// less spread than a measured one), and the residual spread restored unless `restore` is false.
// Lagged rows are not restored: a filled cell enters several of them, filled by the model of
// the rows without lags, whose lagged residual it does not lack, so the count of residual
// degrees of freedom lost overstates what was (measured on a lagged plant: the SPE limit 11 %
// high restored, 3 % low as it is).
FittedModel fit_filled(const Matrix& filled, const Matrix& given, const FitOptions& options, bool restore = true);

}  // namespace quorvel::training
