#pragma once
// Integers and floats from Python objects: each rule, clamp and message written once.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace quorvel::python {

namespace py = pybind11;

// The name of obj's type as Python's own messages give it ("numpy.float64", "str").
std::string type_name(py::handle obj);

enum class IntegerRule {
    Index,  // operator.index: integers only, Python's own TypeError for another value
    Int,    // int(): "2", 2 and 2.7 are 2, int()'s own errors
};

// The integer of `obj` by the rule, clamped to the int64 range (as slicing treats a count).
std::int64_t read_integer(py::handle obj, IntegerRule rule = IntegerRule::Index);

// An integer argument: a bool or non-integer is "K must be an integer, not float"; clamped.
std::int64_t integer_argument(py::handle obj, const char* name);

// A position as numpy reads one from a list: numpy's IndexError for a non-integer or beyond int64.
std::int64_t numpy_position(py::handle obj);

enum class FloatRule {
    Float,   // float(): texts too, float()'s own errors
    Number,  // a number only (__float__ or __index__), Python's own TypeError otherwise
};

double read_float(py::handle obj, FloatRule rule);

// A float argument: a non-number is "variance must be a number, not str".
double float_argument(py::handle obj, const char* name);

}  // namespace quorvel::python
