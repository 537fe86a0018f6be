#pragma once
// Long plain-C++ work that Ctrl-C can end.
#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>

namespace quorvel::python {

namespace py = pybind11;

// Runs `work` (no Python inside) on a worker thread while this thread, the GIL released,
// runs pending signal handlers about every 50 ms. When a handler raises, `stop` is set for
// the work to see, the worker is joined and the handler's exception raised here; otherwise
// the work's own exception, if any, is rethrown. Call with the GIL held.
void run_interruptible(const std::function<void()>& work, std::atomic<bool>& stop);

}  // namespace quorvel::python
