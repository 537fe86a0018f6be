#pragma once
// The Python side of the model test engine: `pca(...)` with its arguments bound by position
// or keyword, returning the result record as a dict of plain lists.
#include <pybind11/pybind11.h>

namespace quorvel::python::engine {

pybind11::object pca_raw(pybind11::args args, pybind11::kwargs kwargs);

}  // namespace quorvel::python::engine
