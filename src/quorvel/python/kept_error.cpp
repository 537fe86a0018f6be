/*
 * Moves an exception between Python's error indicator and owned references.
 */
#include "quorvel/python/kept_error.hpp"

namespace quorvel::python {

KeptError KeptError::fetch() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    KeptError kept;
    // PyErr_Fetch hands over its references, so they are stolen without another count.
    kept.type_ = py::reinterpret_steal<py::object>(type);
    kept.value_ = py::reinterpret_steal<py::object>(value);
    kept.trace_ = py::reinterpret_steal<py::object>(trace);
    return kept;
}

void KeptError::restore() const {
    // PyErr_Restore consumes one reference to each, hence the extra counts.
    PyErr_Restore(type_.inc_ref().ptr(), value_.inc_ref().ptr(), trace_.inc_ref().ptr());
}

void KeptError::leak() noexcept {
    type_.release();
    value_.release();
    trace_.release();
}

}  // namespace quorvel::python
