#pragma once
// Argument binding for the module's functions. Callers of the module rely on the exact
// messages of argument errors, so binding is done here rather than by pybind11.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <vector>

namespace quorvel::python {

namespace py = pybind11;

// Binds args/kwargs to the parameters `names`, of which the first `nrequired` are required.
// Returns one object per parameter; an optional parameter that was not given is a null handle.
// Errors: "f() takes exactly|at least|at most N positional argument(s) (M given)",
// "f() got an unexpected keyword argument 'k'", "f() got multiple values for keyword argument 'k'".
std::vector<py::object> bind_arguments(const char* fname, std::initializer_list<const char*> names,
                                       std::size_t nrequired, const py::args& args,
                                       const py::kwargs& kwargs);

// The one-argument form: "f() takes exactly one argument (M given)", "f() takes no keyword arguments".
py::object bind_single(const char* fname, const py::args& args, const py::kwargs& kwargs);

}  // namespace quorvel::python
