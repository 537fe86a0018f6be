#include "quorvel/training/model_rules.hpp"

#include <string>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/training/folds.hpp"
#include "quorvel/training/limits.hpp"
#include "quorvel/training/select.hpp"

namespace quorvel::training {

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

RuledModel fit_with_rules(Matrix data, const RuleOptions& options) {
    if (options.folds < 2) throw ArgumentError("folds", "folds must be 2 or more, got " + std::to_string(options.folds));
    if (!options.auto_lags && options.lags < 0)
        throw ArgumentError("lags", "lags must be 0 or more, or 'auto', got " + std::to_string(options.lags));
    // The core fit names what is missing from data too small for any rule.
    const bool enough = data.rows() >= 2 && data.cols() >= 2;
    if (enough) check_values(data);

    RuledModel out;
    out.lags = options.lags;
    if (options.auto_lags && enough) {
        out.lag_search = choose_lags(data);
        out.lags = out.lag_search->lags;
    }
    if (out.lags > 0) data = augment(data, out.lags);

    FitOptions fit = options.fit;
    if (options.k_rule != KRule::Given) fit.K.reset();
    if (options.k_rule == KRule::Parallel || options.k_rule == KRule::CrossValidation) {
        const Index rows = data.rows(), cols = data.cols();
        if (rows < 2 || cols < 2) {
            fit.K = 1;  // the core fit says what is missing
        } else if (options.k_rule == KRule::Parallel) {
            fit.K = parallel_analysis(data, largest_k(rows, cols)).K;
        } else {
            const Folds split(rows, options.folds, "K='cv'");
            fit.K = cross_validate_k(data, largest_k(split.smallest_training(), cols), options.folds).K;
        }
    }
    const bool held_out = options.limits == LimitRule::HeldOut;
    out.model = held_out ? fit_model(data, fit) : fit_model(std::move(data), fit);
    out.theory = {out.model.T2CUL_99, out.model.QCUL_99, out.model.FAICUL_99};
    if (held_out) {
        out.held_out = held_out_limits(data, out.model.K, fit.confidence, options.folds);
        const HeldOut& h = *out.held_out;
        out.model.T2CUL_99 = out.theory[0] * h.factor[0];
        out.model.QCUL_99 = out.theory[1] * h.factor[1];
        out.model.FAICUL_99 = combined_limit(out.model.K, out.model.T2CUL_99, out.model.QCUL_99,
                                             residual_moments(out.model.featValue, out.model.K), fit.confidence) *
                              h.factor[2];
    }
    return out;
}

}  // namespace quorvel::training
