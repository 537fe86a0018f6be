#include "quorvel/python/convert/builtins.hpp"

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::python {

std::string utf8_of(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

bool truth(py::handle obj) {
    const int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// Looked up per call (a few per evaluation): a function-local static initialised under the
// GIL can deadlock when the import lets another thread in.
py::object json_loads(py::handle text) { return py::module_::import("json").attr("loads")(text); }

py::object list_item(py::handle seq, std::size_t i) {
    if (i >= py::len(seq)) throw IndexError("list index out of range");
    return py::reinterpret_borrow<py::object>(seq)[py::int_(i)];
}

py::object float64_array(py::handle nested) {
    py::module_ np = py::module_::import("numpy");
    return np.attr("array")(nested, py::arg("dtype") = np.attr("float64"));
}

}  // namespace quorvel::python
