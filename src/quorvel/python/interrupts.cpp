#include "quorvel/python/interrupts.hpp"

#include "quorvel/platform/watched.hpp"
#include "quorvel/python/kept_error.hpp"

namespace quorvel::python {

namespace {

// Per thread: the check and the translator run on the thread that waits for the server. At
// the thread's end, without the lock, whatever is still kept is let go of unreleased.
struct StoreInterrupt {
    KeptError error;
    ~StoreInterrupt() { error.leak(); }
};
thread_local StoreInterrupt store_interrupt;

}  // namespace

bool signal_raised(const std::function<void()>& on_raise) {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    if (on_raise) on_raise();
    return true;
}

void run_interruptible(const std::function<void()>& work, std::atomic<bool>& stop) {
    bool interrupted = false;
    std::exception_ptr error;
    {
        py::gil_scoped_release nogil;
        error = platform::run_watched(work, [&] {
            if (interrupted) return;
            // The handler's exception stays set until this thread raises it below.
            if (signal_raised()) {
                interrupted = true;
                stop.store(true, std::memory_order_relaxed);
            }
        });
    }
    if (interrupted) throw py::error_already_set();
    if (error) std::rethrow_exception(error);
}

platform::StopCheck store_interrupt_check() {
    return [] { return signal_raised([] { store_interrupt.error = KeptError::fetch(); }); };
}

void restore_store_interrupt() {
    if (!store_interrupt.error) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return;
    }
    store_interrupt.error.restore();
    store_interrupt.error = KeptError{};
}

}  // namespace quorvel::python
