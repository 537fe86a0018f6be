#pragma once
// The client's values between Python and the core: rows into Python objects, parameters
// into the values the server binds.
#include <pybind11/pybind11.h>

#include <vector>

#include "quorvel/store/placeholders.hpp"
#include "quorvel/store/value.hpp"

namespace quorvel::python::store {

using quorvel::store::MarkedStatement;
using quorvel::store::Value;

namespace py = pybind11;

// The Python types a row's values become, looked up once per fetch.
struct PyTypes {
    py::object decimal, date, time, datetime, timezone, timedelta, uuid;
    static PyTypes load() {
        py::module_ dt = py::module_::import("datetime");
        return {py::module_::import("decimal").attr("Decimal"), dt.attr("date"), dt.attr("time"), dt.attr("datetime"),
                dt.attr("timezone"), dt.attr("timedelta"), py::module_::import("uuid").attr("UUID")};
    }
};

// One value as its Python object.
py::object to_python(const Value& v, const PyTypes& t);

// The parameters of a marked statement (a sequence for %s/%d, a mapping for %(name)s) as values,
// with the errors callers see for a wrong count, name or type.
std::vector<Value> bind_values(const MarkedStatement& stmt, py::handle params, const PyTypes& t);

}  // namespace quorvel::python::store
