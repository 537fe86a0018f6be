#include "quorvel/python/interrupts.hpp"

#include "quorvel/platform/watched.hpp"
#include "quorvel/python/kept_error.hpp"

namespace quorvel::python {

namespace {

// Per thread: the check and the translator run on the thread that waits for the work. At
// the thread's end, without the lock, whatever is still kept is let go of unreleased.
struct KeptInterrupt {
    KeptError error;
    ~KeptInterrupt() { error.leak(); }
};
thread_local KeptInterrupt kept_interrupt;

}  // namespace

bool signal_raised(const std::function<void()>& on_raise) {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    if (on_raise) on_raise();
    return true;
}

void run_interruptible(const std::function<void()>& work, std::atomic<bool>& stop) {
    const platform::StopCheck asked = interrupt_check();
    bool interrupted = false;
    std::exception_ptr error;
    {
        py::gil_scoped_release nogil;
        error = platform::run_watched(work, [&] {
            if (interrupted) return;
            if (asked()) {
                interrupted = true;
                stop.store(true, std::memory_order_relaxed);
            }
        });
    }
    if (interrupted) {
        // the handler's exception, kept by the check
        restore_interrupt();
        throw py::error_already_set();
    }
    if (error) std::rethrow_exception(error);
}

platform::StopCheck interrupt_check() {
    return [] { return signal_raised([] { kept_interrupt.error = KeptError::fetch(); }); };
}

void restore_interrupt() {
    if (!kept_interrupt.error) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return;
    }
    kept_interrupt.error.restore();
    kept_interrupt.error = KeptError{};
}

}  // namespace quorvel::python
