#pragma once
// Small conversions between Python objects and the core's plain values, shared by every area.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace quorvel::python {

namespace py = pybind11;

// The UTF-8 form of a Python text (UnicodeEncodeError for lone surrogates).
std::string utf8_of(py::handle text);

// bool(obj), with Python's own error for an object without a truth value.
bool truth(py::handle obj);

// json.loads
py::object json_loads(py::handle text);

// seq[i], with the message a list gives for a position past its end.
py::object list_item(py::handle seq, std::size_t i);

// numpy.array(nested, dtype=numpy.float64)
py::object float64_array(py::handle nested);

}  // namespace quorvel::python
