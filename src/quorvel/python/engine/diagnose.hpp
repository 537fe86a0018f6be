#pragma once
// The Python side of the diagnosis of real rows: `diagnose(model, data, test_type="FAI", *,
// method="engine", limit=None, confidence=0.99)`, returning a dict of numpy arrays.
#include <pybind11/pybind11.h>

namespace quorvel::engine {

pybind11::object diagnose(pybind11::args args, pybind11::kwargs kwargs);

}  // namespace quorvel::engine
