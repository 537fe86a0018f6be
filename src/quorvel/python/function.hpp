#pragma once
// Registers a module function that takes (*args, **kwargs) and binds them itself, with a
// documentation string exactly as given (no generated signature line).
#include <pybind11/pybind11.h>

namespace quorvel::python {

namespace py = pybind11;

using RawFunction = py::object (*)(py::args, py::kwargs);

inline void def_raw(py::module_& m, const char* name, RawFunction fn, const char* doc = nullptr) {
    py::options opts;
    opts.disable_function_signatures();
    if (doc)
        m.def(name, fn, doc);
    else
        m.def(name, fn);
}

}  // namespace quorvel::python
