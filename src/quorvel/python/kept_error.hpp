#pragma once
// A Python exception taken off the thread that raised it, to be raised again later, where
// and when the caller chooses. Made, raised and let go with the interpreter lock held.
#include <pybind11/pybind11.h>

namespace quorvel::python {

namespace py = pybind11;

class KeptError {
public:
    KeptError() = default;
    // The exception e carries.
    explicit KeptError(const py::error_already_set& e) : type_(e.type()), value_(e.value()), trace_(e.trace()) {}
    // The exception set on this thread now, which leaves it clear.
    static KeptError fetch() {
        KeptError kept;
        PyErr_Fetch(&kept.type_.ptr(), &kept.value_.ptr(), &kept.trace_.ptr());
        return kept;
    }

    explicit operator bool() const { return static_cast<bool>(type_); }
    // Sets it as this thread's exception again (it stays kept as well).
    void restore() const { PyErr_Restore(type_.inc_ref().ptr(), value_.inc_ref().ptr(), trace_.inc_ref().ptr()); }
    [[noreturn]] void raise() const {
        restore();
        throw py::error_already_set();
    }
    // Lets go of the references without the lock, for a holder that outlives it.
    void leak() noexcept {
        type_.release();
        value_.release();
        trace_.release();
    }

private:
    py::object type_, value_, trace_;
};

}  // namespace quorvel::python
