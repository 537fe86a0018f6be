/*
 * Turns a model into state that many scoring and diagnosis calls can reuse. The constructor copies
 * the model and builds one setup and form per statistic; score() then points the stored setup at
 * the caller's rows and runs it, while diagnosis() looks through the preparations already kept
 * before building another. Both use the same pool object. prepare_raw creates the object for
 * Python, and prepared_model gets it back from a handle.
 */
#include "quorvel/python/engine/prepared_model.hpp"

#include <cstring>
#include <mutex>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/engine_inputs.hpp"
#include "quorvel/python/registry.hpp"
#include "quorvel/python/signatures.hpp"

namespace quorvel::python::engine {

using namespace quorvel::engine;
using numeric::Index;

namespace {

// Bitwise rather than ==, so a NaN option matches an identical NaN and its kept diagnosis is found
// again, while 0.0 and -0.0 count as different.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

PreparedModel::PreparedModel(py::handle model) {
    // A copy of the model as it is now, so that every preparation made from it later, on first
    // use, reads the same model as the scoring forms made here.
    model_ = py::module_::import("copy").attr("deepcopy")(model);
    python::ModelMapping mapping(model_, python::ModelRules::Checked);
    const std::int64_t k = K_ = mapping.K();
    lags_ = python::model_lags(model_);
    variables_ = mapping.model_vector("featValue").size();
    for (const Statistic s : {Statistic::T2, Statistic::SPE, Statistic::FAI}) {
        Scoring& sc = scoring_[static_cast<std::size_t>(s)];
        const Index m = variables_;
        // There are no rows yet: the view is empty and gives just the column count, and score()
        // fills in the real view and row count.
        sc.setup = prepare_score(mapping, DataView{nullptr, 0, m, m, 1}, s, k, Factors::None);
        sc.form = prepare_form(sc.setup, false);
    }
}

void PreparedModel::score(const DataView& view, Statistic statistic, double* out, MissingMode mode,
                          MissingReport& report) {
    Scoring& sc = scoring_[static_cast<std::size_t>(statistic)];
    const Index m = sc.setup.numbel_variable;
    if (view.cols != m)
        throw ShapeError("data has " + std::to_string(view.cols) + " columns and the model " + std::to_string(m) +
                         " variables");
    // Released before the mutex is taken, so a thread waiting its turn does not hold up the
    // interpreter. The mutex also guards the stored setup, whose origin and N each call
    // overwrites.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(pool_->mu);
    sc.setup.origin = view;
    sc.setup.N = view.rows;
    platform::WorkerPool& pool = pool_->for_this_call();
    score_rows(sc.setup, *sc.form, pool, out);
    score_missing(sc.setup, pool, out, mode, report);
}

std::shared_ptr<PreparedDiagnosis> PreparedModel::diagnosis(py::handle test_type, py::handle method, py::handle limit,
                                                            py::handle confidence, py::handle missing) {
    if (lags_ == 0) {
        python::ModelMapping mapping(model_, python::ModelRules::Checked);
        const DiagnoseOptions o = read_diagnose_options(mapping, test_type, method, limit, confidence, missing);
        for (const Kept& k : diagnoses_)
            if (k.statistic == o.statistic && k.method == o.method && k.missing == o.missing &&
                same_bits(k.limit, o.limit) &&
                same_bits(k.confidence, o.confidence))
                return k.prepared;
    }
    // (a lagged model is refused here, as diagnose refuses it)
    auto fresh = std::make_shared<PreparedDiagnosis>(model_, test_type, method, limit, confidence, missing, pool_);
    // Prepared before it is stored, so an exception here leaves no unfinished entry for later
    // calls to find.
    fresh->prepare({});
    const DiagnoseOptions& o = fresh->options();
    diagnoses_.push_back(Kept{o.statistic, o.method, o.missing, o.limit, o.confidence, fresh});
    return fresh;
}

py::object prepare_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments(signatures::prepare, args, kwargs);
    return py::cast(std::make_unique<PreparedModel>(a[0]));
}

// The pointer is borrowed: it is valid only while the Python object behind obj lives.
PreparedModel* prepared_model(py::handle obj) {
    if (!py::isinstance<PreparedModel>(obj)) return nullptr;
    return &py::cast<PreparedModel&>(obj);
}

}  // namespace quorvel::python::engine
