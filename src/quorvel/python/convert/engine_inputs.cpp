#include "quorvel/python/convert/engine_inputs.hpp"

#include <string>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/convert/arrays.hpp"
#include "quorvel/python/convert/numbers.hpp"

namespace quorvel::python {

using quorvel::engine::Statistic;

numeric::Vector ModelMapping::model_vector(const char* key) { return to_vector(member(key)); }
numeric::Matrix ModelMapping::model_matrix(const char* key) { return to_matrix(member(key)); }
double ModelMapping::model_number(const char* key) { return read_float(member(key), FloatRule::Float); }
std::int64_t ModelMapping::K() { return read_integer(member("K"), IntegerRule::Int); }

std::int64_t model_lags(py::handle model) {
    py::object value;
    try {
        value = model[py::str("lags")];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt and the like go on
        return 0;
    }
    if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr()))
        throw ValueError("the model's lags must be an integer, got " + py::cast<std::string>(py::repr(value)));
    const std::int64_t lags = read_integer(value, IntegerRule::Index);
    if (lags < 0) throw ValueError("the model's lags must be 0 or more, got " + std::to_string(lags));
    return lags;
}

void refuse_lagged(py::handle model, const char* what) {
    const std::int64_t lags = model_lags(model);
    if (lags > 0)
        throw ValueError(std::string(what) + " takes static models only; this model has lags = " + std::to_string(lags) +
                         " (each row carries its " + std::to_string(lags) + " previous rows)");
}

Statistic read_test_type(py::handle obj, UnknownTestType unknown) {
    if (py::isinstance<py::str>(obj))
        for (const platform::StatisticKeys& keys : platform::kStatisticKeys)
            if (PyUnicode_CompareWithASCIIString(obj.ptr(), keys.name) == 0) return keys.statistic;
    if (unknown == UnknownTestType::IsT2) return Statistic::T2;
    throw ValueError("test_type must be 'T2', 'SPE' or 'FAI', got " + py::cast<std::string>(py::repr(obj)));
}

quorvel::engine::MissingMode read_missing_mode(py::handle obj) {
    using quorvel::engine::MissingMode;
    if (!obj) return MissingMode::Estimate;
    if (py::isinstance<py::str>(obj)) {
        if (PyUnicode_CompareWithASCIIString(obj.ptr(), "estimate") == 0) return MissingMode::Estimate;
        if (PyUnicode_CompareWithASCIIString(obj.ptr(), "nan") == 0) return MissingMode::Nan;
        if (PyUnicode_CompareWithASCIIString(obj.ptr(), "raise") == 0) return MissingMode::Raise;
    }
    throw ValueError("missing must be 'estimate', 'nan' or 'raise', got " + py::cast<std::string>(py::repr(obj)));
}

}  // namespace quorvel::python
