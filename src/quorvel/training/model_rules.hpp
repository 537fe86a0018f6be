#pragma once
// A model fitted by the rules a user picks: K given, by variance, by parallel analysis or by
// cross-validation; theoretical limits or limits from held-out rows; lagged rows, given or
// by search. The core fit is called with the K the rule chose, on the (augmented) rows.
#include <optional>
#include <string>
#include <vector>

#include "quorvel/training/fit.hpp"
#include "quorvel/training/heldout.hpp"
#include "quorvel/training/lags.hpp"

namespace quorvel::training {

enum class KRule { Given, Variance, Parallel, CrossValidation };
enum class LimitRule { Theory, HeldOut };

const char* k_rule_name(KRule rule);      // "given", "variance", "parallel", "cv"
const char* limit_rule_name(LimitRule rule);  // "theory", "cv"

struct RuleOptions {
    FitOptions fit;  // its K is used with KRule::Given only
    KRule k_rule = KRule::Variance;
    LimitRule limits = LimitRule::Theory;
    Index folds = 5;  // of cross-validation and of the held-out limits
    Index lags = 0;
    bool auto_lags = false;  // lags by choose_lags instead
    double level = kDefaultLevel;  // of the held-out quantile's upper bound
    double filter = 1.0;           // weight of the newest row in the filtered statistic; 1: none
};

struct RuledModel {
    FittedModel model;       // its limits are the ones in force
    PerStatistic theory{};   // the full model's theoretical limits: T2, SPE, combined
    Index lags = 0;
    std::optional<LagSearch> lag_search;
    // With LimitRule::HeldOut, a filter or lags: what the held-out rows say.
    std::optional<HeldOut> held_out;
    PerStatistic filter_limits{};  // the filtered statistics' limits, with a filter
    PerStatistic filter_row_limits{};  // and those of the filtered row's statistics, which name variables
    std::vector<std::string> warnings;  // for the caller to show: limits the rows cannot vouch for
};

// ValueError for folds below 2, negative lags, a level outside (0, 1) or a filter outside (0, 1], and the errors of each step; the data's own
// faults (a value that is not finite, a column with no spread) name the row and column of
// `data` as given, before any augmentation.
// `given`, for history with missing cells: the rows as given (NaN where missing), `data` being
// them filled in. The model (and each held-out fold's) is then fitted by fit_filled, and held-out
// rows with a missing cell are scored from their observed cells, as score scores them.
RuledModel fit_with_rules(Matrix data, const RuleOptions& options, const Matrix* given = nullptr);

}  // namespace quorvel::training
