#pragma once
// Taking the evaluation request apart. The texts are Python's own and the operations are
// Python's str methods, so splitting, replacing and the digit test behave (and fail) exactly
// as the runtime's do: a number where a text belongs has no split, and so on.
#include <pybind11/pybind11.h>

namespace quorvel::python::entry {

namespace py = pybind11;

// request[key]: KeyError naming the key, TypeError for a request that is no mapping.
py::object lookup(py::handle mapping, const char* key);

// text.split(sep): every occurrence, pieces untrimmed.
py::object split(py::handle text, const char* sep);

// "=" -> "==", then ">=" -> ">", then "<=" -> "<".
py::object rewrite_condition(py::handle condition);

// True when every entry, with all "-" removed, is a non-empty run of Unicode digits.
bool isnumber(py::handle limits);

// [float(x) for x in text.split(",")]
py::list float_list(py::handle text);

}  // namespace quorvel::python::entry
