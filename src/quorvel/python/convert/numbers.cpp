/*
 * Converts Python numbers to int64 and double through CPython's number protocol, with variants
 * that differ in what they accept, how they treat overflow and which error they raise. The C calls
 * report failure by returning -1, which is also a valid result, so each such check asks
 * PyErr_Occurred as well.
 */
#include "quorvel/python/convert/numbers.hpp"

#include <limits>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::python {

namespace {

// An int object's value, clamped to the int64 range.
std::int64_t clamped(py::handle as_int) {
    int overflow = 0;
    // On overflow this returns -1 with no Python error set, so the flag alone tells which end to
    // clamp to: 2**63 gives 2**63 - 1.
    const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return v;
}

}  // namespace

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

std::int64_t read_integer(py::handle obj, IntegerRule rule) {
    // Index goes by __index__ and refuses a float, while the other rule converts as int() does,
    // cutting -1.9 to -1. Both calls return a new reference, which as_int takes over.
    auto as_int = py::reinterpret_steal<py::object>(rule == IntegerRule::Index ? PyNumber_Index(obj.ptr())
                                                                                : PyNumber_Long(obj.ptr()));
    if (!as_int) throw py::error_already_set();
    return clamped(as_int);
}

std::int64_t integer_argument(py::handle obj, const char* name) {
    // Tested up front so that the error can name the argument; bool would otherwise pass, since it
    // has __index__.
    if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
        throw TypeError(std::string(name) + " must be an integer, not " + type_name(obj));
    return read_integer(obj, IntegerRule::Index);
}

std::int64_t numpy_position(py::handle obj) {
    auto as_int = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!as_int) {
        // The pending Python error is cleared before a C++ exception replaces it, so the two are
        // never active together.
        PyErr_Clear();
        throw IndexError(
            "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays "
            "are valid indices");
    }
    // Unlike read_integer, this doesn't clamp: 2**63 ends in the IndexError below.
    const long long v = PyLong_AsLongLong(as_int.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw IndexError("cannot fit 'int' into an index-sized integer");
    }
    return v;
}

double read_float(py::handle obj, FloatRule rule) {
    // float() also parses text such as "1.5"; PyFloat_AsDouble below refuses it.
    if (rule == FloatRule::Float) return py::float_(py::reinterpret_borrow<py::object>(obj)).cast<double>();
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

double float_argument(py::handle obj, const char* name) {
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw TypeError(std::string(name) + " must be a number, not " + type_name(obj));
    }
    return v;
}

}  // namespace quorvel::python
