#pragma once
#include <pybind11/pybind11.h>

namespace quorvel::python::services {

namespace py = pybind11;

// get_history_value(points, time, interval): one GET per point and period, point-major;
// a float64 array with one row per sample and one column per point.
py::object get_history_value(py::handle points, py::handle time, py::handle interval);
py::object get_history_value_raw(py::args args, py::kwargs kwargs);

}  // namespace quorvel::python::services
