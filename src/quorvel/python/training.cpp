/*
 * Fills the Python module with the training and scoring functions and a table of the monitoring
 * statistics. Each function entry joins a signature, a raw handler and the help text Python shows;
 * the work itself is done in the training handlers. The last step turns the platform's statistics
 * table into a tuple attribute, so Python code can read the record's limit keys from the same
 * source as the C++ side.
 */
#include "quorvel/python/registry.hpp"

#include "quorvel/platform/statistics.hpp"

namespace quorvel::python {

// One table of the training bindings, kept whole: it reads as a list, one entry after another.
void register_training(pybind11::module_& m) {
    // The signature and the handler are paired by hand and must be changed together. The help is
    // one string joined from adjacent literals, so its lines break only where a \n is written.
    // Figures in it, such as the 95th percentile or 1 %, are plain prose that nothing here ties to
    // the handler.
    def_raw(m, signatures::fit_model, &training::fit_model_raw,
            "Fits a PCA monitoring model to history (rows samples, columns variables) and\n"
            "returns the model record the engine reads, with its control limits.\n\n"
            "K: an integer; None, the fewest components reaching `variance`; 'parallel',\n"
            "Horn's parallel analysis (eigenvalues of the correlation matrix above the 95th\n"
            "percentile of those of 100 draws of normal data of the same shape, from a fixed\n"
            "seed); 'cv', element-wise cross-validation over `folds` contiguous blocks: the\n"
            "first K whose next component lowers PRESS by less than 1 %.\n"
            "limits: 'theory', the distributions' limits; 'cv', each limit the theoretical one\n"
            "times an upper bound at `level` of the `confidence` quantile of held-out statistic /\n"
            "its fold's theoretical limit (T2, SPE and the combined index), over `folds`\n"
            "contiguous blocks: the binomial order statistic of the rows' effective number;\n"
            "with too few, the largest held-out value and a warning. The limits in force are\n"
            "T2CUL_99, QCUL_99, FAICUL_99; the theoretical ones T2CUL_theory, QCUL_theory,\n"
            "FAICUL_theory; expected_alarm_rate their held-out rates with a range.\n"
            "lags: each row followed by its `lags` previous rows; 'auto', the count after which\n"
            "no new linear relation (eigenvalue below 1 % of the average) appears; a lagged model\n"
            "with theoretical limits warns with their held-out rates.\n"
            "filter: 0 < filter <= 1, alarms on each statistic's exponentially weighted moving\n"
            "average (filter_start, filter_limits: from held-out rows filtered the same way).\n"
            "With any of these options the record also says how it was made: K_rule, limits,\n"
            "confidence, lags and its columns.\n"
            "missing: a NaN cell is missing; 'estimate' fills it in through the model (the record\n"
            "gains missing_cells and imputation_refits), 'nan' leaves its row out (said in a\n"
            "RuntimeWarning, the record gains rows_used and rows_missing; not with lags), 'raise'\n"
            "refuses it.\n");
    // The 'cv' curve starts at K = 0, so max_k = 5 means six PRESS values and the index into the
    // curve is K itself.
    def_raw(m, signatures::select_k, &training::select_k_raw,
            "The number of components by 'parallel' (eigenvalues and the random 95th\n"
            "percentiles), 'cv' (PRESS for K = 0 .. max_k) or 'variance' (cumulative share\n"
            "against 0.85), with the curve behind it; a dict with 'method', the curve and 'K'.\n"
            "missing: as fit_model's, each rule reading the history as fit_model fits it.\n");
    // The K + 1 rule in numbers: with K = 3 a row needs 4 observed cells, so a row of 6 with 3
    // missing scores NaN.
    def_raw(m, signatures::score, &training::score_raw,
            "The statistic 'T2', 'SPE' or 'FAI' of every row of data under the model, with\n"
            "the model's own K retained components; one value per row. A NaN cell is missing:\n"
            "'estimate' scores the row from its observed cells (on the complete statistic's\n"
            "scale, so the model's limits apply), 'nan' gives it NaN, 'raise' refuses it; a row\n"
            "with fewer than K + 1 observed cells is NaN and said in a RuntimeWarning.\n"
            "return_missing: also each row's count of missing cells.\n");
    // The first lags rows have no full past and drop out: 10 rows with lags 2 give 8 rows, each
    // three times as wide.
    def_raw(m, signatures::lagged_rows, &training::lagged_rows_raw,
            "Rows lags .. n-1 of data, each followed by its `lags` previous rows, as a lagged model\n"
            "sees them.");
    def_raw(m, signatures::model_lags, &training::model_lags_raw,
            "The previous rows each row of the model carries: its 'lags', 0 without one.");
    // Equality counts: 5.0 against a limit of 5.0 is an alarm. A caller comparing with a plain
    // greater-than would disagree at that boundary.
    def_raw(m, signatures::alarmed, &training::alarmed_raw,
            "Whether each of values is an alarm against limit: at or above it (the one alarm rule).");
    def_raw(m, signatures::model_filter, &training::model_filter_raw,
            "The weight of the model's filter: None without one (or with 1); refused unless above 0\n"
            "and at most 1.");
    // Two names with lags 2 give six, matching the width of the rows lagged_rows builds.
    def_raw(m, signatures::augmented_names, &training::augmented_names_raw,
            "A lagged model's column names: the names, then each with \"(t-1)\", ... \"(t-lags)\".");
    def_raw(m, signatures::type_name, &training::type_name_raw,
            "The name of obj's type as Python's own messages give it (\"numpy.float64\", \"str\").");
    // The statistics with the record's keys of their limits: (name, limit key, theoretical key).
    py::tuple statistics(platform::kStatisticKeys.size());
    // Places each entry by its enumerator's value, not its position in the table, so the
    // enumerators must run from 0 without gaps or repeats. A gap would leave a null slot in the
    // tuple, and a value past the end would raise.
    for (const platform::StatisticKeys& keys : platform::kStatisticKeys)
        statistics[static_cast<std::size_t>(keys.statistic)] =
            py::make_tuple(keys.name, keys.limit_key, keys.theory_key);
    // Attached only once every entry is set. The model store's check_document walks the same
    // table, so a row added there also becomes a limit that stored PCA documents must carry,
    // unless it is exempted as FAI is.
    m.attr("_statistics") = statistics;
}

}  // namespace quorvel::python
