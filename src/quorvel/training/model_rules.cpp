/*
 * Fits a model whose lag count, number of components and control limits are each picked by the
 * rule the options name. The order matters: lags come first because augmenting changes the rows
 * and columns K is chosen on, and the theoretical limits are saved before held-out factors replace
 * those in force. Held-out rows serve to set the rows' limits, to set a filter's, or only to
 * report how a lagged model's theoretical limits fare. Rows with missing cells travel beside the
 * filled ones through the choice of K, the fit and the held-out scoring.
 */
#include "quorvel/training/model_rules.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/training/folds.hpp"
#include "quorvel/training/impute.hpp"
#include "quorvel/training/limits.hpp"
#include "quorvel/training/select.hpp"

namespace quorvel::training {

// There is no default case, so a compiler that checks enum switches can point out a KRule added
// without a name; a value outside the enumerators gives an empty string.
const char* k_rule_name(KRule rule) {
    switch (rule) {
        case KRule::Given: return "given";
        case KRule::Variance: return "variance";
        case KRule::Parallel: return "parallel";
        case KRule::CrossValidation: return "cv";
    }
    return "";
}

const char* limit_rule_name(LimitRule rule) { return rule == LimitRule::HeldOut ? "cv" : "theory"; }

namespace {

// Indexed in step with theory, row, filter and theory_rate (0 is T2, 1 SPE, 2 the combined index);
// another order would mislabel the warnings.
const char* const kNames[kStatistics] = {"T2", "SPE", "FAI"};

std::string percent(double share) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f %%", 100.0 * share);
    return buf;
}

std::string number(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", x);
    return buf;
}

// Statistics whose bound fell back to the largest held-out value, as one warning.
void warn_fallback(const std::array<HeldOutLimit, kStatistics>& limits, const char* what, const RuleOptions& o,
                   std::vector<std::string>& warnings) {
    std::string names, rows;
    for (std::size_t k = 0; k < kStatistics; ++k) {
        if (!limits[k].fell_back) continue;
        names += (names.empty() ? "" : ", ") + std::string(kNames[k]);
        // Rounded down, so that 229.7 effective rows read 229, visibly short of a needed 230.
        rows += (rows.empty() ? "" : ", ") + std::string(kNames[k]) + " " + number(std::floor(limits[k].effective_rows));
    }
    if (names.empty()) return;
    warnings.push_back(std::string(what) + ": the held-out rows count as too few independent rows (" + rows +
                       ") for an upper bound of the " + number(o.fit.confidence) + " quantile at level " +
                       number(o.level) + ", which needs " +
                       std::to_string(held_out_rows_needed(o.fit.confidence, o.level)) +
                       "; the limit of " + names + " is the largest held-out value");
}

void check_rule_options(const RuleOptions& options) {
    if (options.folds < 2) throw ArgumentError("folds", "folds must be 2 or more, got " + std::to_string(options.folds));
    if (!options.auto_lags && options.lags < 0)
        throw ArgumentError("lags", "lags must be 0 or more, or 'auto', got " + std::to_string(options.lags));
    // Written as a negation so that a NaN level, for which both comparisons are false, is refused
    // too.
    if (!(options.level > 0.0 && options.level < 1.0))
        throw ArgumentError("level", "level must be between 0 and 1 (exclusive), got " + number(options.level));
    if (!filter_weight_allowed(options.filter))
        throw ArgumentError("filter", filter_weight_refusal("filter", options.filter));
}

// K by the rule asked for: given, by parallel analysis or by cross-validation (none: by the
// variance share, in the fit). `holes`: the rows as given, when `data` is them filled in.
void choose_k(const Matrix& data, const RuleOptions& options, FitOptions& fit, const Matrix* holes) {
    // A K left over in the fit options would override the rule asked for; unset, it leaves the
    // variance rule to the fit.
    if (options.k_rule != KRule::Given) fit.K.reset();
    if (options.k_rule != KRule::Parallel && options.k_rule != KRule::CrossValidation) return;
    const Index rows = data.rows(), cols = data.cols();
    if (rows < 2 || cols < 2) {
        fit.K = 1;  // the core fit says what is missing
    } else if (options.k_rule == KRule::Parallel) {
        fit.K = parallel_analysis(data, largest_k(rows, cols), holes).K;
    } else {
        // The ceiling on K comes from the smallest training set of the folds, not from all the
        // rows, because every fold's model has to be fitted with fewer.
        const Folds split(rows, options.folds, "K='cv'");
        fit.K = cross_validate_k(data, largest_k(split.smallest_training(), cols), options.folds, holes).K;
    }
}

// A lagged model's theoretical limits checked on held-out rows, the result said in a warning.
void check_lagged_limits(const Matrix& data, const HeldOutOptions& ho, const FitOptions& fit, RuledModel& out) {
    try {
        // If this throws, the assignment never happens and held_out stays empty, which the message
        // below tests.
        out.held_out = held_out_limits(data, out.model, ho);
    } catch (const ValueError&) {
        // Too few rows for the folds: the check is left out, the warning stays.
    }
    std::string rates;
    if (out.held_out)
        for (std::size_t k = 0; k < kStatistics; ++k)
            rates += std::string(k ? ", " : "") + kNames[k] + " " + percent(out.held_out->theory_rate[k]);
    out.warnings.push_back("a lagged model's theoretical limits assume independent rows, and its rows are not: " +
                           (rates.empty() ? std::string("too few rows to check them on held-out rows")
                                          : "on held-out rows they raised " + rates + " false alarms") +
                           " at a nominal " + percent(1.0 - fit.confidence) + "; limits='cv' takes them from held-out rows");
}

// The limits from held-out rows put in force: the rows' own (limits='cv') and the filter's.
void held_out_in_force(const RuleOptions& options, const FitOptions& fit, bool bound_rows, bool filtered,
                       RuledModel& out) {
    // held_out and theory must be filled in before this runs. T2 and SPE factors multiply the
    // saved theoretical limits: a limit of 12 with a factor of 1.25 becomes 15.
    const HeldOut& h = *out.held_out;
    const ResidualMoments moments = residual_moments(out.model.featValue, out.model.K);
    if (bound_rows) {
        warn_fallback(h.row, "limits='cv'", options, out.warnings);
        out.model.T2CUL_99 = out.theory[0] * h.row[0].factor;
        out.model.QCUL_99 = out.theory[1] * h.row[1].factor;
        // Comes after the T2 and SPE lines because it weighs both statistics by the limits they
        // have just put in force, the weights its factor was measured with.
        out.model.FAICUL_99 =
            combined_limit(out.model.K, out.model.T2CUL_99, out.model.QCUL_99, moments, fit.confidence) * h.row[2].factor;
    }
    if (filtered) {
        warn_fallback(h.filter, ("filter=" + number(options.filter)).c_str(), options, out.warnings);
        out.filter_limits[0] = out.theory[0] * h.filter[0].factor;
        out.filter_limits[1] = out.theory[1] * h.filter[1].factor;
        // The weights are the limits in force: the held-out ones if bound_rows has just set them,
        // the theoretical ones if only the filter was asked for.
        out.filter_limits[2] =
            combined_limit(out.model.K, out.model.T2CUL_99, out.model.QCUL_99, moments, fit.confidence) * h.filter[2].factor;
        // T2 and SPE are quadratic in the row, so scoring an averaged row differs from averaging
        // the scores, and these limits need factors of their own.
        out.filter_row_limits[0] = out.theory[0] * h.filter_row[0].factor;
        out.filter_row_limits[1] = out.theory[1] * h.filter_row[1].factor;
        out.filter_row_limits[2] = combined_limit(out.model.K, out.model.T2CUL_99, out.model.QCUL_99, moments,
                                                  fit.confidence) *
                                   h.filter_row[2].factor;
    }
}

}  // namespace

// `data` is taken by value because augmenting replaces it and the fit may take it over. `given`,
// when not null, must match it cell for cell, with NaN where a cell was filled in.
RuledModel fit_with_rules(Matrix data, const RuleOptions& options, const Matrix* given) {
    check_rule_options(options);
    // The core fit names what is missing from data too small for any rule.
    const bool enough = data.rows() >= 2 && data.cols() >= 2;
    if (enough) check_values(data);

    RuledModel out;
    out.lags = options.lags;
    if (options.auto_lags && enough) {
        out.lag_search = choose_lags(data);
        out.lags = out.lag_search->lags;
    }
    // From here on the rules see lagged rows only: 1000 rows of 8 variables with 2 lags become 998
    // rows of 24 columns.
    if (out.lags > 0) data = augment(data, out.lags);
    // the rows as given, laid out as data is
    std::optional<Matrix> holes;
    if (given) holes = out.lags > 0 ? augment(*given, out.lags) : *given;

    FitOptions fit = options.fit;
    choose_k(data, options, fit, holes ? &*holes : nullptr);
    const bool bound_rows = options.limits == LimitRule::HeldOut, filtered = options.filter < 1.0;
    // A lagged model's rows are autocorrelated by construction: its theoretical limits are
    // checked on held-out rows even when they stay in force.
    const bool check_lagged = !bound_rows && !filtered && out.lags > 0;
    const bool held_out = bound_rows || filtered || check_lagged;
    // The rows are moved into the fit only when no held-out pass will read them again.
    out.model = holes ? fit_filled(data, *holes, fit, out.lags == 0) : held_out ? fit_model(data, fit) : fit_model(std::move(data), fit);
    out.theory = {out.model.T2CUL_99, out.model.QCUL_99, out.model.FAICUL_99};
    if (!held_out) return out;

    HeldOutOptions ho;
    ho.confidence = fit.confidence;
    ho.level = options.level;
    ho.folds = options.folds;
    ho.bound_rows = bound_rows;
    ho.filter = options.filter;
    if (holes) ho.given = &*holes;
    // Must agree with the restore argument given to fit_filled above, or the folds' limits would
    // come from models fitted differently from the full one.
    ho.restore_spread = out.lags == 0;
    if (check_lagged) {
        check_lagged_limits(data, ho, fit, out);
        return out;
    }
    // Unlike in the lagged check, a ValueError reaches the caller: these limits were asked for,
    // and without them there is nothing to put in force.
    out.held_out = held_out_limits(data, out.model, ho);
    held_out_in_force(options, fit, bound_rows, filtered, out);
    return out;
}

}  // namespace quorvel::training
