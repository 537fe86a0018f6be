#include "quorvel/python/training/lagged.hpp"

#include <string>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::training {

namespace py = pybind11;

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
    const long long lags = PyLong_AsLongLong(value.ptr());
    if (lags == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (lags < 0) throw ValueError("the model's lags must be 0 or more, got " + std::to_string(lags));
    return lags;
}

void refuse_lagged(py::handle model, const char* what) {
    const std::int64_t lags = model_lags(model);
    if (lags > 0)
        throw ValueError(std::string(what) + " takes static models only; this model has lags = " + std::to_string(lags) +
                         " (each row carries its " + std::to_string(lags) + " previous rows)");
}

}  // namespace quorvel::training
