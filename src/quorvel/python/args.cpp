/*
 * Binds Python call arguments to named parameters and raises TypeError with fixed wording when
 * they do not fit. bind_arguments() places positional arguments first, fills the remaining slots
 * from the keywords, and looks for a culprit among the keywords only if some were left unmatched.
 * Errors are set through the C API and thrown as error_already_set, which pybind11 hands back to
 * Python.
 */
#include "quorvel/python/args.hpp"

#include <string>

namespace quorvel::python {

namespace {

// Picks the bound that was missed. With 1 required of 3, no arguments give "at least 1 positional
// argument (0 given)" and four give "at most 3 positional arguments (4 given)".
[[noreturn]] void raise_count(const char* fname, bool exact, std::size_t nmin, std::size_t nmax,
                              std::size_t found) {
    const std::size_t expected = found < nmin ? nmin : nmax;
    const char* more_or_less = exact ? "exactly" : found < nmin ? "at least" : "at most";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname,
                 more_or_less, static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s",
                 static_cast<Py_ssize_t>(found));
    throw py::error_already_set();
}

}  // namespace

std::vector<py::object> bind_arguments(const char* fname, std::initializer_list<const char*> names_list,
                                       std::size_t nrequired, const py::args& args,
                                       const py::kwargs& kwargs) {
    const std::vector<const char*> names(names_list);
    const std::size_t nmax = names.size();
    const bool exact = nrequired == nmax;
    const std::size_t npos = args.size();
    std::vector<py::object> values(nmax);

    // Must come before the copy, which would otherwise write past the end of values.
    if (npos > nmax) raise_count(fname, exact, nrequired, nmax, npos);
    for (std::size_t i = 0; i < npos; ++i) values[i] = args[i];

    if (kwargs.empty()) {
        if (npos < nrequired) raise_count(fname, exact, nrequired, nmax, npos);
        return values;
    }

    // Counts down as keywords find a parameter; zero at the end proves that none was unknown or
    // repeated a positional one, so the slower scan is skipped.
    std::size_t kw_left = kwargs.size();
    for (std::size_t i = npos; i < nmax; ++i) {
        PyObject* v = PyDict_GetItemString(kwargs.ptr(), names[i]);  // borrowed
        if (v) {
            // Takes a reference of its own, so the value outlives the dictionary's entry.
            values[i] = py::reinterpret_borrow<py::object>(v);
            --kw_left;
        } else if (i < nrequired) {
            // i is the number of parameters filled so far, keywords included: f(a, b) called with
            // just a=1 reports 1 given. This is raised before unknown keywords are looked at, so a
            // missing argument wins over a misspelt one.
            raise_count(fname, exact, nrequired, nmax, i);
        }
    }
    if (kw_left == 0) return values;

    // Some keyword matched no free parameter: report the first such, in the caller's order.
    for (auto item : kwargs) {
        PyObject* key = item.first.ptr();
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
            throw py::error_already_set();
        }
        bool free_param = false;
        bool positional = false;
        for (std::size_t i = 0; i < nmax; ++i) {
            // A name below npos already has its value from a positional argument, which makes the
            // keyword a duplicate rather than an unknown one.
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                (i < npos ? positional : free_param) = true;
                break;
            }
        }
        if (free_param) continue;
        if (positional)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname, key);
        else
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        throw py::error_already_set();
    }
    return values;
}

py::object bind_single(const char* fname, const py::args& args, const py::kwargs& kwargs) {
    // Tested before the count, so a call wrong in both ways gets the keyword message.
    if (!kwargs.empty()) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", fname);
        throw py::error_already_set();
    }
    if (args.size() != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", fname,
                     static_cast<Py_ssize_t>(args.size()));
        throw py::error_already_set();
    }
    return args[0];
}

}  // namespace quorvel::python
