/*
 * Takes request fields apart with Python's own operations, so a failed step leaves as the Python
 * exception already set. float_list builds on split; the other helpers stand alone.
 */
#include "quorvel/python/entry/request.hpp"
#include "quorvel/python/signatures.hpp"

#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/builtins.hpp"

namespace quorvel::python::entry {

py::object lookup(py::handle mapping, const char* key) {
    return py::reinterpret_borrow<py::object>(mapping)[py::str(key)];
}

py::object split(py::handle text, const char* sep) { return text.attr("split")(sep); }

// The first step also doubles the "=" of a two-character operator, and the later two undo that:
// ">=5" becomes ">==5", then ">=5" again, while "=5" ends as "==5".
py::object rewrite_condition(py::handle condition) {
    return condition.attr("replace")("=", "==").attr("replace")(">=", ">").attr("replace")("<=", "<");
}

// "-5" passes, "1.5" fails on its point, and no entries at all gives true.
bool isnumber(py::handle limits) {
    for (py::handle entry : limits) {
        if (!python::truth(entry.attr("replace")("-", "").attr("isdigit")())) return false;
    }
    return true;
}

py::list float_list(py::handle text) {
    py::list out;
    for (py::handle entry : split(text, ",")) {
        PyObject* value = PyNumber_Float(entry.ptr());
        if (!value) throw py::error_already_set();
        out.append(py::reinterpret_steal<py::object>(value));
    }
    return out;
}

py::object isnumber_raw(py::args args, py::kwargs kwargs) {
    return py::bool_(isnumber(python::bind_arguments(signatures::isnumber, args, kwargs)[0]));
}

}  // namespace quorvel::python::entry
