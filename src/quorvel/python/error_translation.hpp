#pragma once
// Translation of the core's error kinds into Python exceptions, registered once.
#include <pybind11/pybind11.h>

namespace quorvel::python {

namespace py = pybind11;

// Registers the translator for the error kinds of quorvel/platform/numeric/errors.hpp.
void register_error_translation();

}  // namespace quorvel::python
