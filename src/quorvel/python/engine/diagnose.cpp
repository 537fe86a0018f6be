#include "quorvel/python/registry.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>

#include "quorvel/engine/diagnose.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/parallel.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/arrays.hpp"
#include "quorvel/python/convert/engine_inputs.hpp"
#include "quorvel/python/convert/numbers.hpp"
#include "quorvel/python/interrupts.hpp"

namespace quorvel::python::engine {

using namespace quorvel::engine;
using numeric::Index;

namespace {

const char* limit_key(Statistic s) {
    return s == Statistic::T2 ? "T2CUL_99" : s == Statistic::SPE ? "QCUL_99" : "FAICUL_99";
}
const char* statistic_name(Statistic s) { return s == Statistic::T2 ? "T2" : s == Statistic::SPE ? "SPE" : "FAI"; }

DiagnoseMethod method_of(py::handle method) {
    if (py::isinstance<py::str>(method)) {
        if (PyUnicode_CompareWithASCIIString(method.ptr(), "engine") == 0) return DiagnoseMethod::Engine;
        if (PyUnicode_CompareWithASCIIString(method.ptr(), "rbc") == 0) return DiagnoseMethod::Rbc;
    }
    throw ValueError("method must be 'engine' or 'rbc', got " + py::cast<std::string>(py::repr(method)));
}

// A model whose rows carry earlier rows (a "lags" entry above 0) describes augmented rows, not
// the rows given here.
void refuse_lagged(py::handle model) {
    py::object lags;
    try {
        lags = model[py::str("lags")];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return;
    }
    if (lags.is_none()) return;
    bool lagged = false;
    if (PyIndex_Check(lags.ptr()) || PyFloat_Check(lags.ptr())) {
        lagged = python::float_argument(lags, "lags") > 0.0;
    } else {
        for (py::handle l : py::iter(lags)) lagged = lagged || python::float_argument(l, "lags") > 0.0;
    }
    if (lagged)
        throw ValueError("diagnose takes a static model, and this one is lagged (lags = " +
                         py::cast<std::string>(py::repr(lags)) +
                         "): its rows carry earlier rows; fit a model with lags=0 to diagnose these rows");
}

}  // namespace

py::object diagnose_raw(py::args args, py::kwargs kwargs) {
    if (args.size() > 3)
        throw py::type_error("diagnose() takes at most 3 positional arguments (" + std::to_string(args.size()) +
                             " given)");
    auto a = python::bind_arguments("diagnose", {"model", "data", "test_type", "method", "limit", "confidence"}, 2,
                                    args, kwargs);
    DiagnoseOptions options;
    options.statistic = a[2] ? python::read_test_type(a[2], python::UnknownTestType::Refused) : Statistic::FAI;
    options.method = a[3] ? method_of(a[3]) : DiagnoseMethod::Engine;
    if (a[5]) options.confidence = python::float_argument(a[5], "confidence");
    refuse_lagged(a[0]);
    python::ModelMapping model(a[0]);
    if (a[4] && !a[4].is_none()) {
        options.limit = python::float_argument(a[4], "limit");
    } else {
        const char* key = limit_key(options.statistic);
        try {
            options.limit = model.model_number(key);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            throw ValueError(std::string("the model has no ") + key + ", the control limit of " +
                             statistic_name(options.statistic) + "; pass limit= to diagnose with another");
        }
    }
    const std::int64_t K = model.K();
    const auto data = python::as_float_array(a[1]);
    if (data.ndim() != 2)
        throw ShapeError("expected a 2-dimensional array, got " + std::to_string(data.ndim()) + " dimension(s)");
    const auto N = static_cast<Index>(data.shape(0)), cols = static_cast<Index>(data.shape(1));
    // The model's members are Python objects, read with the lock held; the rows run without it.
    Diagnoser diagnoser(model, cols, K, options);
    const Index m = diagnoser.variables();

    py::array_t<double> statistic(N), reconstructed(N), rbc({N, m});
    // Zeroed storage from the start (pages the system hands out zeroed): only the alarmed rows write.
    py::module_ np = py::module_::import("numpy");
    auto fault = py::array_t<double>(np.attr("zeros")(py::make_tuple(N, m), np.attr("float64")));
    auto isolated = py::array_t<bool>(np.attr("zeros")(py::make_tuple(N, m), np.attr("bool_")));
    py::array_t<bool> alarm(N);
    DiagnosisRows rows{statistic.mutable_data(), alarm.mutable_data(),   rbc.mutable_data(),
                       isolated.mutable_data(),  fault.mutable_data(),   reconstructed.mutable_data(),
                       true};
    {
        py::gil_scoped_release release;
        platform::WorkerPool pool(platform::thread_count());
        // Ctrl-C (a signal handler that raises) ends the run between blocks of rows.
        diagnoser.run(DataView{data.data(), N, cols, cols, 1}, rows, pool,
                      [] { python::signal_raised([] { throw py::error_already_set(); }); });
    }
    py::dict out;
    out["statistic"] = statistic;
    out["limit"] = py::float_(diagnoser.limit());
    out["alarm"] = alarm;
    out["rbc"] = rbc;
    out["rbc_limit"] = python::to_numpy(diagnoser.rbc_limit());
    out["isolated"] = isolated;
    out["fault"] = fault;
    out["reconstructed"] = reconstructed;
    return out;
}

}  // namespace quorvel::python::engine
