#pragma once
// Writing a model document into the model table.
#include <pybind11/pybind11.h>

namespace quorvel::python::store {

pybind11::object store_model_raw(pybind11::args args, pybind11::kwargs kwargs);

}  // namespace quorvel::python::store
