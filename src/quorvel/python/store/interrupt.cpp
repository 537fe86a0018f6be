#include "quorvel/python/store/interrupt.hpp"

namespace quorvel::python::store {

using namespace quorvel::store;

namespace {

// Per thread: the check and the translator run on the thread that waits for the server.
struct Kept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
};
thread_local Kept kept;

}  // namespace

InterruptCheck signal_check() {
    return [] {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() == 0) return false;
        Py_XDECREF(kept.type);
        Py_XDECREF(kept.value);
        Py_XDECREF(kept.trace);
        PyErr_Fetch(&kept.type, &kept.value, &kept.trace);
        return true;
    };
}

void restore_interrupt() {
    if (!kept.type) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return;
    }
    PyErr_Restore(kept.type, kept.value, kept.trace);
    kept = Kept{};
}

}  // namespace quorvel::python::store
