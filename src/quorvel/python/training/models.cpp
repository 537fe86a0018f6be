#include "quorvel/python/registry.hpp"
#include "quorvel/python/signatures.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/platform/stop.hpp"
#include "quorvel/platform/parallel.hpp"
#include "quorvel/engine/missing.hpp"
#include "quorvel/platform/statistics.hpp"
#include "quorvel/engine/score.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/engine_inputs.hpp"
#include "quorvel/python/convert/numbers.hpp"
#include "quorvel/python/convert/arrays.hpp"
#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/python/engine/prepared_model.hpp"
#include "quorvel/python/interrupts.hpp"
#include "quorvel/training/fit.hpp"
#include "quorvel/training/impute.hpp"
#include "quorvel/training/folds.hpp"
#include "quorvel/training/heldout.hpp"
#include "quorvel/training/lags.hpp"
#include "quorvel/training/model_rules.hpp"
#include "quorvel/training/select.hpp"

namespace quorvel::python::training {

using namespace quorvel::training;

using numeric::Index;
using numeric::Matrix;
using numeric::Vector;

namespace {

// Training's long work without the GIL, Ctrl-C looked for meanwhile: the work sees the stop at its
// next look (platform/stop.hpp: before each block of the fit, every few thousand rows of the
// choice of K) and the handler's exception is raised here.
template <class Work>
void interruptible(Work&& work) {
    std::atomic<bool> stop{false};
    python::run_interruptible([&] {
        const platform::StopScope scope(stop);
        work();
    }, stop);
}

// The members as plain lists of floats, rows first, made straight from the doubles.
py::list floats_of(const double* v, Index n, Index step) {
    py::list out(static_cast<std::size_t>(n));
    for (Index i = 0; i < n; ++i) {
        PyObject* f = PyFloat_FromDouble(v[i * step]);
        if (!f) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), i, f);
    }
    return out;
}
py::object list_of(const Vector& v) { return floats_of(v.data(), v.size(), 1); }
py::object rows_of(const Matrix& a) {
    py::list out(static_cast<std::size_t>(a.rows()));
    for (Index i = 0; i < a.rows(); ++i)
        PyList_SET_ITEM(out.ptr(), i, floats_of(a.data() + i, a.cols(), a.rows()).release().ptr());
    return out;
}

py::list names_list(const std::vector<std::string>& names) {
    py::list out;
    for (const std::string& name : names) out.append(py::str(name));
    return out;
}

// The columns of data without point names: x0, x1, ...
std::vector<std::string> position_names(Index m) {
    std::vector<std::string> out;
    for (Index j = 0; j < m; ++j) out.push_back("x" + std::to_string(j));
    return out;
}

// The type test comes first because the comparison is valid for str objects only. Case counts:
// 'CV' is not 'cv'.
bool is_text(py::handle obj, const char* text) {
    return py::isinstance<py::str>(obj) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

std::string repr_of(py::handle obj) { return py::cast<std::string>(py::repr(obj)); }

void parse_K(py::handle K, RuleOptions& o) {
    if (!K || K.is_none()) {
        o.k_rule = KRule::Variance;
    } else if (is_text(K, "parallel")) {
        o.k_rule = KRule::Parallel;
    } else if (is_text(K, "cv")) {
        o.k_rule = KRule::CrossValidation;
    } else if (py::isinstance<py::str>(K)) {
        throw ArgumentError("K", "K must be an integer, None, 'parallel' or 'cv', got " + repr_of(K));
    } else {
        o.k_rule = KRule::Given;
        o.fit.K = python::integer_argument(K, "K");
    }
}

void parse_limits(py::handle limits, RuleOptions& o) {
    if (!limits || is_text(limits, "theory")) return;
    if (is_text(limits, "cv")) {
        o.limits = LimitRule::HeldOut;
        return;
    }
    throw ArgumentError("limits", "limits must be 'theory' or 'cv', got " + repr_of(limits));
}

void parse_lags(py::handle lags, RuleOptions& o) {
    if (!lags) return;
    if (is_text(lags, "auto")) {
        o.auto_lags = true;
    } else if (py::isinstance<py::str>(lags)) {
        throw ArgumentError("lags", "lags must be an integer or 'auto', got " + repr_of(lags));
    } else {
        o.lags = python::integer_argument(lags, "lags");
    }
}

// One value per statistic, by the names score takes.
template <class F>
py::dict per_statistic(F value) {
    py::dict out;
    for (const platform::StatisticKeys& keys : platform::kStatisticKeys)
        out[keys.name] = value(static_cast<std::size_t>(keys.statistic));
    return out;
}

py::dict rate_range(const RateRange& r) {
    py::dict out;
    out["rate"] = py::float_(r.rate);
    out["low"] = py::float_(r.low);
    out["high"] = py::float_(r.high);
    return out;
}

// The record the engine reads, as every fit returns it.
py::dict model_record(const FittedModel& f) {
    py::dict out;
    out["Train_X_mean"] = list_of(f.Train_X_mean);
    out["Train_X_std"] = list_of(f.Train_X_std);
    out["featValue"] = list_of(f.featValue);
    out["featVec"] = rows_of(f.featVec);
    const double limits[] = {f.T2CUL_99, f.QCUL_99, f.FAICUL_99};  // in the order of kStatisticKeys
    for (const platform::StatisticKeys& keys : platform::kStatisticKeys)
        out[keys.limit_key] = py::float_(limits[static_cast<std::size_t>(keys.statistic)]);
    out["K"] = py::int_(f.K);
    return out;
}

}  // namespace

namespace {

// fit_model's options, its arguments 1 .. 8 read in order.
RuleOptions fit_options(const std::vector<py::object>& a) {
    RuleOptions options;
    parse_K(a[1], options);
    if (a[2]) options.fit.variance = python::float_argument(a[2], "variance");
    if (a[3]) options.fit.confidence = python::float_argument(a[3], "confidence");
    parse_limits(a[4], options);
    if (a[5]) options.folds = python::integer_argument(a[5], "folds");
    parse_lags(a[6], options);
    if (a[7] && !a[7].is_none()) options.level = python::float_argument(a[7], "level");
    if (a[8] && !a[8].is_none()) options.filter = python::float_argument(a[8], "filter");
    return options;
}

// What a fit by rules adds to the record: the rules, the theoretical limits, the held-out and
// filtered limits' figures, the lag search; its warnings said.
void record_rules(py::dict& out, const RuledModel& r, const RuleOptions& options, Index width) {
    out["K_rule"] = py::str(k_rule_name(options.k_rule));
    out["limits"] = py::str(limit_rule_name(options.limits));
    out["confidence"] = py::float_(options.fit.confidence);
    if (options.k_rule == KRule::CrossValidation || options.limits == LimitRule::HeldOut || r.held_out)
        out["folds"] = py::int_(options.folds);
    out["lags"] = py::int_(r.lags);
    out["columns"] = names_list(augmented_names(position_names(width), r.lags));
    for (const platform::StatisticKeys& keys : platform::kStatisticKeys)
        out[keys.theory_key] = py::float_(r.theory[static_cast<std::size_t>(keys.statistic)]);
    if (r.held_out) {
        const HeldOut& h = *r.held_out;
        out["heldout_theory_alarm_rate"] = per_statistic([&](std::size_t k) { return py::float_(h.theory_rate[k]); });
        out["level"] = py::float_(options.level);
        out["heldout_effective_rows"] =
            per_statistic([&](std::size_t k) { return py::float_(h.row[k].effective_rows); });
        out["expected_alarm_rate"] = per_statistic([&](std::size_t k) { return rate_range(h.row[k].expected); });
        if (h.filtered) {
            out["filter"] = py::float_(options.filter);
            out["filter_start"] = per_statistic([&](std::size_t k) { return py::float_(h.filter_start[k]); });
            out["filter_limits"] = per_statistic([&](std::size_t k) { return py::float_(r.filter_limits[k]); });
            out["filter_row_limits"] =
                per_statistic([&](std::size_t k) { return py::float_(r.filter_row_limits[k]); });
            out["filter_effective_rows"] =
                per_statistic([&](std::size_t k) { return py::float_(h.filter[k].effective_rows); });
            out["filter_expected_alarm_rate"] =
                per_statistic([&](std::size_t k) { return rate_range(h.filter[k].expected); });
        }
    }
    for (const std::string& w : r.warnings)
        if (PyErr_WarnEx(PyExc_UserWarning, w.c_str(), 1) < 0) throw py::error_already_set();
    if (r.lag_search) {
        py::list rel, fresh;
        for (Index v : r.lag_search->relations) rel.append(py::int_(v));
        for (Index v : r.lag_search->new_relations) fresh.append(py::int_(v));
        out["lag_relations"] = rel;
        out["lag_new_relations"] = fresh;
    }
}

// History's rows with missing (NaN) cells as `mode` asks of a fit: kept, for the fit to fill in
// (Estimate); refused at the first cell that is not finite in row order (Raise, as score refuses
// it); or left out (Nan), said in a RuntimeWarning, the fit being that of the complete rows (an
// infinite cell is refused here, where its row is still the caller's). Lagged rows are
// consecutive samples: leaving rows out would join samples that are not. Returns the rows left out.
Index rows_as_asked(py::array_t<double, py::array::c_style>& rows, quorvel::engine::MissingMode mode, bool lagged) {
    using quorvel::engine::MissingMode;
    if (mode == MissingMode::Estimate || rows.ndim() != 2) return 0;
    const Index n = static_cast<Index>(rows.shape(0)), m = static_cast<Index>(rows.shape(1));
    const double* v = rows.data();
    std::vector<char> keep(static_cast<std::size_t>(n), 1);
    for (Index i = 0; i < n; ++i)
        for (Index j = 0; j < m; ++j) {
            const double x = v[i * m + j];
            if (std::isfinite(x)) continue;
            if (!std::isnan(x) || mode == MissingMode::Raise)
                throw ValueError("row " + std::to_string(i) + " of the data has a value that is not finite in column " +
                                 std::to_string(j));
            keep[static_cast<std::size_t>(i)] = 0;
        }
    const Index used = static_cast<Index>(std::count(keep.begin(), keep.end(), 1)), left = n - used;
    if (left == 0) return 0;
    if (lagged)
        throw ArgumentError("missing", "missing='nan' leaves the rows with missing values out, and a lagged model's "
                                       "rows must follow one another: fit it with missing='estimate'");
    if (used == 0)
        throw ValueError("every one of the " + std::to_string(n) +
                         " rows of the data has a missing value (NaN): no row is left to fit");
    py::array_t<double, py::array::c_style> complete({static_cast<py::ssize_t>(used), static_cast<py::ssize_t>(m)});
    double* out = complete.mutable_data();
    for (Index i = 0; i < n; ++i)
        if (keep[static_cast<std::size_t>(i)]) out = std::copy(v + i * m, v + (i + 1) * m, out);
    rows = std::move(complete);
    const std::string said = std::to_string(left) + " of " + std::to_string(n) +
                             " rows of the data were left out of the fit: they have missing values (NaN); " +
                             std::to_string(used) + " rows were used";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, said.c_str(), 1) < 0) throw py::error_already_set();
    return left;
}

// What a fit of complete rows left out says in its record.
void record_left_out(py::dict& out, Index left, Index used) {
    if (left == 0) return;
    out["rows_used"] = py::int_(used);
    out["rows_missing"] = py::int_(left);
}

}  // namespace

// Kept whole: its plain path and its rules' path share the rows, the imputation and the record's
// missing-cell members (the lambdas), which read best beside both.
py::object fit_model_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments(signatures::fit_model, args, kwargs);
    const RuleOptions options = fit_options(a);
    // A model made the way it always was keeps the record it always had.
    const bool plain = options.k_rule != KRule::Parallel && options.k_rule != KRule::CrossValidation &&
                       options.limits == LimitRule::Theory && !options.auto_lags && options.lags == 0 &&
                       options.filter == 1.0 && options.level > 0.0 && options.level < 1.0;
    // Missing cells (NaN) are filled in through the model first; the fit then runs on the result.
    std::optional<Imputed> imputed;
    std::optional<Matrix> given;  // the rows with their holes, for the rules' held-out rows
    auto rows = python::as_float_rows(a[0]);
    const Index left = rows_as_asked(rows, python::read_missing_mode(a[9]), options.auto_lags || options.lags > 0);
    const Index used = rows.ndim() == 2 ? static_cast<Index>(rows.shape(0)) : 0;
    const auto has_missing = [&] {
        const double* v = rows.data();
        return std::any_of(v, v + static_cast<std::size_t>(rows.size()), [](double x) { return std::isnan(x); });
    };
    const auto impute = [&] {
        given = python::to_matrix(rows);
        interruptible([&] { imputed = impute_missing(*given, options.fit); });
    };
    const auto recorded = [&](py::dict out) {
        record_left_out(out, left, used);
        if (imputed) {
            py::list counts;
            for (Index c : imputed->missing) counts.append(py::int_(c));
            out["missing_cells"] = counts;
            out["imputation_refits"] = py::int_(imputed->iterations);
        }
        return out;
    };
    if (plain && options.folds >= 2) {
        // No rule to apply: the core fit reads the caller's rows in place (it checks them itself).
        // Missing cells fail its check of the values, and only then are they looked for, so that
        // complete rows are read once.
        const HistoryView view{rows.data(), static_cast<Index>(rows.shape(0)), static_cast<Index>(rows.shape(1)),
                               static_cast<Index>(rows.shape(1)), 1};
        FittedModel f;
        try {
            interruptible([&] { f = quorvel::training::fit_model(view, options.fit); });
            return recorded(model_record(f));
        } catch (const ValueError&) {
            if (!has_missing()) throw;
        }
        impute();
        interruptible([&] {
            f = fit_filled(imputed->data, *given, options.fit);
        });
        return recorded(model_record(f));
    }
    if (has_missing()) impute();
    Matrix data = imputed ? std::move(imputed->data) : python::to_matrix(rows);
    const Index width = data.cols();

    RuledModel r;
    interruptible([&] {
        r = fit_with_rules(std::move(data), options, given ? &*given : nullptr);
    });
    py::dict out = recorded(model_record(r.model));
    if (!plain) record_rules(out, r, options, width);
    return out;
}

namespace {

// select_k's three rules, each writing its figures and its K into `out`; `holes` the rows with
// their missing cells where `data` has them filled in.
void parallel_choice(py::dict& out, const Matrix& data, std::optional<std::int64_t> max_k, const Matrix* holes) {
    ParallelAnalysis p;
    interruptible([&] { p = parallel_analysis(data, max_k ? *max_k : largest_k(data.rows(), data.cols()), holes); });
    out["eigenvalues"] = list_of(p.eigenvalues);
    out["random"] = list_of(p.random);
    out["K"] = py::int_(p.K);
}

void cv_choice(py::dict& out, const Matrix& data, std::optional<std::int64_t> max_k, std::int64_t folds,
               const Matrix* holes) {
    CrossValidation c;
    interruptible([&] {
        if (data.rows() >= 2 && data.cols() >= 2) check_values(data);
        const Folds split(data.rows(), folds, "K='cv'");
        c = cross_validate_k(data, max_k ? *max_k : largest_k(split.smallest_training(), data.cols()), folds, holes);
    });
    out["press"] = list_of(c.press);
    out["K"] = py::int_(c.K);
}

void variance_choice(py::dict& out, Matrix data, std::optional<std::int64_t> max_k, Index rows, const Matrix* holes) {
    FitOptions options;
    FittedModel f;
    // The eigenvalues the variance rule reads: with holes, before the fit gives its residual
    // part back the spread the filled cells lack.
    interruptible([&] {
        f = holes ? fit_filled(data, *holes, options, false) : quorvel::training::fit_model(std::move(data), options);
    });
    if (max_k) check_max_k(*max_k, largest_k(rows, static_cast<Index>(f.featValue.size())));
    out["eigenvalues"] = list_of(f.featValue);
    out["explained"] = list_of(explained_shares(f.featValue));
    out["K"] = py::int_(max_k ? std::min<std::int64_t>(f.K, *max_k) : f.K);
}

}  // namespace

py::object select_k_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments(signatures::select_k, args, kwargs);
    const py::handle method = a[1];
    const int which = !method || is_text(method, "parallel") ? 0 : is_text(method, "cv") ? 1
                      : is_text(method, "variance")          ? 2
                                                             : -1;
    if (which < 0) throw ArgumentError("method", "method must be 'parallel', 'cv' or 'variance', got " + repr_of(method));
    std::optional<std::int64_t> max_k;
    if (a[2] && !a[2].is_none()) max_k = python::integer_argument(a[2], "max_k");
    const std::int64_t folds = a[3] ? python::integer_argument(a[3], "folds") : 5;
    auto given_rows = python::as_float_rows(a[0]);
    const Index left = rows_as_asked(given_rows, python::read_missing_mode(a[4]), false);
    Matrix data = python::to_matrix(given_rows);
    const Index rows = data.rows();
    // Missing cells filled in through the model (the variance rule's), and the columns scaled by
    // their observed cells' spread, as fit_model does with them, so that both choose one K.
    std::optional<Matrix> given;
    if (std::any_of(data.data(), data.data() + data.size(), [](double x) { return std::isnan(x); })) {
        given = data;
        interruptible([&] { data = impute_missing(*given, FitOptions{}).data; });
    }
    const Matrix* holes = given ? &*given : nullptr;

    py::dict out;
    out["method"] = py::str(which == 0 ? "parallel" : which == 1 ? "cv" : "variance");
    if (which == 0)
        parallel_choice(out, data, max_k, holes);
    else if (which == 1)
        cv_choice(out, data, max_k, folds, holes);
    else
        variance_choice(out, std::move(data), max_k, rows, holes);
    record_left_out(out, left, rows);
    return out;
}

py::object lagged_rows_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments(signatures::lagged_rows, args, kwargs);
    const std::int64_t lags = python::integer_argument(a[1], "lags");
    Matrix data = python::to_matrix(a[0]);
    if (lags == 0) return python::to_numpy(data);
    return python::to_numpy(augment(data, lags));
}

py::object model_lags_raw(py::args args, py::kwargs kwargs) {
    return py::int_(python::model_lags(python::bind_arguments(signatures::model_lags, args, kwargs)[0]));
}

namespace {

// The statistic of every row of `view` into out: on the prepared model when there is one, else on
// the model's members, read with the lock held (the rows run without it). Rows with missing cells
// are scored (or not) by `mode`, their counts into `report`.
void score_view(py::handle model, engine::PreparedModel* prepared, const quorvel::engine::DataView& view,
                quorvel::engine::Statistic statistic, quorvel::engine::MissingMode mode,
                quorvel::engine::MissingReport& report, double* out) {
    if (prepared) return prepared->score(view, statistic, out, mode, report);
    python::ModelMapping mapping(model, python::ModelRules::Checked);
    const std::int64_t k = mapping.K();
    const quorvel::engine::TestSetup setup =
        quorvel::engine::prepare_score(mapping, view, statistic, k, quorvel::engine::Factors::None);
    py::gil_scoped_release release;
    const platform::LentPool lent(platform::thread_count());
    platform::WorkerPool& pool = *lent;
    quorvel::engine::score_rows(setup, pool, out);
    quorvel::engine::score_missing(setup, pool, out, mode, report);
}

// Rows left unscored are said, never passed over in silence.
void warn_unscored(const quorvel::engine::MissingReport& report, Index rows, quorvel::engine::MissingMode mode,
                   std::int64_t k) {
    if (report.unscored == 0) return;
    const std::string why = mode == quorvel::engine::MissingMode::Nan
                                ? std::string("they have missing values and missing='nan'")
                                : "fewer than K + 1 = " + std::to_string(k + 1) + " of their values are observed";
    const std::string message = std::to_string(report.unscored) + " of " + std::to_string(rows) +
                                " rows were not scored (their statistic is NaN): " + why;
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

// A model's filter weight, read and checked by the one rule: none without a filter or with 1.
std::optional<double> model_filter(py::handle model) {
    const py::str key("filter");
    if (!PyMapping_Check(model.ptr()) || !py::reinterpret_borrow<py::object>(model).contains(key)) return {};
    const double lambda = python::float_argument(model[key], "the model's filter");
    if (!filter_weight_allowed(lambda)) throw ValueError(filter_weight_refusal("the model's filter", lambda));
    if (lambda == 1.0) return {};
    return lambda;
}

}  // namespace

py::object alarmed_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments(signatures::alarmed, args, kwargs);
    const auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a[0]);
    if (!values) throw py::error_already_set();
    const double limit = python::float_argument(a[1], "limit");
    py::array_t<bool> out(std::vector<py::ssize_t>(values.shape(), values.shape() + values.ndim()));
    const double* v = values.data();
    bool* o = out.mutable_data();
    for (py::ssize_t i = 0; i < values.size(); ++i) o[i] = platform::alarmed(v[i], limit);
    return std::move(out);
}

py::object model_filter_raw(py::args args, py::kwargs kwargs) {
    const std::optional<double> lambda = model_filter(python::bind_arguments(signatures::model_filter, args, kwargs)[0]);
    return lambda ? py::object(py::float_(*lambda)) : py::object(py::none());
}

// A filtered model's statistic is the moving average of the rows' own, started where the model
// says; a model without a filter (or with filter 1) scores as it always did.
void filter_in_place(py::handle model, py::handle test_type, double* v, Index n) {
    const std::optional<double> filter = model_filter(model);
    if (!filter) return;
    const double lambda = *filter;
    const double start = python::float_argument(model[py::str("filter_start")][test_type], "the model's filter_start");
    const std::vector<double> f = ewma(std::vector<double>(v, v + n), lambda, start);
    std::copy(f.begin(), f.end(), v);
}

py::object score_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments(signatures::score, args, kwargs);
    const quorvel::engine::Statistic statistic = python::read_test_type(a[2], python::UnknownTestType::Refused);
    const quorvel::engine::MissingMode mode = python::read_missing_mode(a[3]);
    const bool return_missing = a[4] && a[4].cast<bool>();
    engine::PreparedModel* prepared = engine::prepared_model(a[0]);
    const py::handle model = prepared ? py::handle(prepared->model()) : a[0];
    const std::int64_t k = prepared ? prepared->K() : python::ModelMapping(model, python::ModelRules::Checked).K();
    const std::int64_t lags = prepared ? prepared->lags() : python::model_lags(model);
    // float64 C order, read in place when it already is
    const auto data = python::as_float_rows(a[1]);
    const auto rows = static_cast<Index>(data.shape(0)), cols = static_cast<Index>(data.shape(1));
    py::array_t<std::int32_t> counts(rows);
    std::fill(counts.mutable_data(), counts.mutable_data() + rows, 0);
    quorvel::engine::MissingReport report;
    py::array_t<double> out(rows);
    const auto finish = [&]() -> py::object {
        warn_unscored(report, rows, mode, k);
        if (!return_missing) return out;
        return py::make_tuple(out, counts);
    };
    if (lags == 0) {
        report.count = counts.mutable_data();
        score_view(model, prepared, quorvel::engine::DataView{data.data(), rows, cols, cols, 1}, statistic, mode, report,
                   out.mutable_data());
        filter_in_place(model, a[2], out.mutable_data(), rows);
        return finish();
    }
    // A lagged model scores each row with its previous rows; the first rows have none.
    const auto width = static_cast<Index>(py::len(model[py::str("featValue")]));
    if (cols * (lags + 1) != width)
        throw ShapeError("data has " + std::to_string(cols) + " columns and the model " + std::to_string(width) +
                         " variables, " + std::to_string(width / (lags + 1)) + " points with lags = " +
                         std::to_string(lags));
    std::fill(out.mutable_data(), out.mutable_data() + rows, std::numeric_limits<double>::quiet_NaN());
    if (rows > lags) {
        const Matrix augmented =
            augment(Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
                        data.data(), rows, cols),
                    lags);
        const quorvel::engine::DataView view{augmented.data(), augmented.rows(), augmented.cols(), 1,
                                             augmented.rows()};
        report.count = counts.mutable_data() + lags;
        score_view(model, prepared, view, statistic, mode, report, out.mutable_data() + lags);
    }
    filter_in_place(model, a[2], out.mutable_data(), rows);
    return finish();
}

py::object augmented_names_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments(signatures::augmented_names, args, kwargs);
    std::vector<std::string> names;
    for (py::handle p : py::iter(a[0])) names.push_back(python::utf8_of(p));
    return names_list(augmented_names(names, python::integer_argument(a[1], "lags")));
}

py::object type_name_raw(py::args args, py::kwargs kwargs) {
    return py::str(python::type_name(python::bind_arguments(signatures::type_name, args, kwargs)[0]));
}

}  // namespace quorvel::python::training
