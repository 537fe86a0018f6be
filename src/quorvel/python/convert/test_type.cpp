/*
 * Maps a Python test type to the engine's Statistic by exact, case-sensitive comparison; "t2"
 * matches none of the names. A value that is not a str skips the comparisons, and the caller's
 * UnknownTestType then decides between T2 and a ValueError.
 */
#include "quorvel/python/convert/test_type.hpp"

#include <string>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::python {

namespace py = pybind11;
using quorvel::engine::Statistic;

quorvel::engine::Statistic read_test_type(py::handle obj, UnknownTestType unknown) {
    if (py::isinstance<py::str>(obj)) {
        if (PyUnicode_CompareWithASCIIString(obj.ptr(), "T2") == 0) return Statistic::T2;
        if (PyUnicode_CompareWithASCIIString(obj.ptr(), "SPE") == 0) return Statistic::SPE;
        if (PyUnicode_CompareWithASCIIString(obj.ptr(), "FAI") == 0) return Statistic::FAI;
    }
    if (unknown == UnknownTestType::IsT2) return Statistic::T2;
    throw ValueError("test_type must be 'T2', 'SPE' or 'FAI', got " + py::cast<std::string>(py::repr(obj)));
}

}  // namespace quorvel::python
