#include "quorvel/python/registry.hpp"
#include "quorvel/python/signatures.hpp"
#include "quorvel/python/convert/engine_inputs.hpp"

#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/python/entry/request.hpp"
#include "quorvel/python/services/cleaning_client.hpp"

namespace quorvel::python::entry {

namespace {

// The store's and the engine's functions are looked up on the public module, quorvel, at each
// call, so that a caller may replace quorvel.get_model_by_ID or quorvel.pca (a fake store in
// a test, the timing wrapper of bench/bench_cleanmain.py). This is the one place where the
// binding reaches back up to the module; everything else is called directly.
py::object public_function(const char* name) { return py::module_::import("quorvel").attr(name); }

bool is_pca(py::handle algorithm) {
    return PyUnicode_Check(algorithm.ptr()) && PyUnicode_CompareWithASCIIString(algorithm.ptr(), "PCA") == 0;
}

// Positions of pointInfo whose entry has a true `lock`; an entry that cannot tell (no
// mapping, no lock, no truth value) is simply not locked.
py::list locked_variables(py::handle point_info) {
    py::list locked;
    const std::size_t n = py::len(point_info);
    for (std::size_t i = 0; i < n; ++i) {
        try {
            py::object entry = py::reinterpret_borrow<py::object>(point_info)[py::int_(i)];
            if (python::truth(lookup(entry, "lock"))) locked.append(py::int_(i));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt and the like go on
        }
    }
    return locked;
}

}  // namespace

// One evaluation: model lookup, cleaned data, the engine, the result completed with the
// data's start time and counts. None when the stored model is not a PCA model. Each key is
// read at the step that needs it, so a later fault shows only after the earlier steps ran.
py::object cleanmain(py::handle info) {
    // The stored model, and nothing more unless it is a PCA model
    py::object model_id = lookup(info, "Model_id");
    py::object doc = public_function("get_model_by_ID")(model_id);
    if (!is_pca(lookup(doc, "algorithm"))) return py::none();

    // The request's texts taken apart: locked variables, points, periods, the model's
    // parameters, the cleaning condition and the per-point dead/limit/range settings
    py::list locked = locked_variables(lookup(doc, "pointInfo"));
    py::object test_data = lookup(info, "Test_Data");
    py::object points = split(lookup(test_data, "points"), ",");
    py::object time_text = lookup(test_data, "time");
    py::object periods = split(time_text, ";");
    py::object model = lookup(lookup(doc, "para"), "Model_info");
    python::refuse_lagged(model, "cleanmain");  // before any history is fetched for it
    py::object condition = rewrite_condition(lookup(info, "condition"));
    py::object dead = split(lookup(info, "dead"), ",");
    py::object limit = split(lookup(info, "limit"), ",");
    py::object uplow = split(lookup(info, "uplow"), ";");

    // The cleaned data, rows = samples
    services::CleaningAnswer answer = services::get_cleaning_data(
        points, dead, limit, uplow, condition, periods, [](py::handle pieces) { return isnumber(pieces); });
    py::object data = answer.matrix;
    if (data.is_none()) data = python::float64_array(lookup(answer.doc, "ClearData")).attr("T");

    // The engine's parameters, then the engine
    py::object number_sample = lookup(info, "number_sample");
    py::object limit_value = lookup(info, "Limit_Value");
    py::object number_fault_variable = lookup(info, "number_fault_variable");
    py::list low_f = float_list(lookup(info, "low_f"));
    py::list high_f = float_list(lookup(info, "high_f"));
    py::object test_type = lookup(info, "Test_Type");
    py::object k = lookup(info, "K");
    py::object result = public_function("pca")(model, locked, data, number_sample, number_fault_variable, low_f,
                                               high_f, test_type, limit_value, k);

    // The result completed with the data's start time and the cleaning's counts
    py::object start = split(time_text, ",")[py::int_(0)];
    result[py::str("time")] = start;
    result[py::str("BeforeCleanSamNum")] = lookup(answer.doc, "BeforeCleanSamNum");
    result[py::str("AfterCleanSamNum")] = lookup(answer.doc, "AfterCleanSamNum");
    result[py::str("CleanOrNot")] = py::bool_(true);
    return result;
}

py::object cleanmain_raw(py::args args, py::kwargs kwargs) {
    return cleanmain(python::bind_arguments(signatures::cleanmain, args, kwargs)[0]);
}

}  // namespace quorvel::python::entry
