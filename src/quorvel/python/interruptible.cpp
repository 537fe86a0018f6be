/*
 * Waits out plain C++ work on another thread and turns its ending into a Python or C++ exception.
 * Nothing is thrown inside the inner block, so the GIL is held again first.
 */
#include "quorvel/python/interruptible.hpp"

#include "quorvel/platform/watched.hpp"

namespace quorvel::python {

void run_interruptible(const std::function<void()>& work, std::atomic<bool>& stop) {
    bool interrupted = false;
    std::exception_ptr error;
    {
        py::gil_scoped_release nogil;
        error = platform::run_watched(work, [&] {
            if (interrupted) return;
            py::gil_scoped_acquire gil;
            // The handler's exception stays set until this thread raises it below.
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
                stop.store(true, std::memory_order_relaxed);
            }
        });
    }
    // Checked before error, since work told to stop may also have failed.
    if (interrupted) throw py::error_already_set();
    if (error) std::rethrow_exception(error);
}

}  // namespace quorvel::python
