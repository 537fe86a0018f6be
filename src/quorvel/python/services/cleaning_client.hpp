#pragma once
// The data-cleaning client: builds the request from the parsed evaluation request, sends
// it and decodes the answer.
#include <pybind11/pybind11.h>

#include <functional>

namespace quorvel::python::services {

namespace py = pybind11;

struct CleaningAnswer {
    py::object doc;     // the decoded answer
    py::object matrix;  // ClearData as a samples x points float64 array, or None: then take it from doc
};

// Decides whether a limited point's range pieces may be used (the request's range test).
using RangeTest = std::function<bool(py::handle pieces)>;

// points, dead, limit, uplow, periods: lists of texts as split from the request; condition:
// the rewritten condition. Reads config._CLEAN_IP now. One GET; the status is not looked at.
CleaningAnswer get_cleaning_data(py::handle points, py::handle dead, py::handle limit, py::handle uplow,
                                 py::handle condition, py::handle periods, const RangeTest& range_test);

}  // namespace quorvel::python::services
