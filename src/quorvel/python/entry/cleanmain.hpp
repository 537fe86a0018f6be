#pragma once
#include <pybind11/pybind11.h>

namespace quorvel::python::entry {

namespace py = pybind11;

// One evaluation: model lookup, cleaned data, the engine, the result completed with the
// data's start time and counts. None when the stored model is not a PCA model. Each key is
// read at the step that needs it, so a later fault shows only after the earlier steps ran.
py::object cleanmain(py::handle info);
py::object cleanmain_raw(py::args args, py::kwargs kwargs);

}  // namespace quorvel::python::entry
