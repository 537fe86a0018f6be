#pragma once
// Ctrl-C while the module waits or computes without the interpreter lock: the one check of
// pending signal handlers, the long plain-C++ work it can end, and the store's waits.
#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>

#include "quorvel/store/watchdog.hpp"
#include "quorvel/platform/stop.hpp"

namespace quorvel::python {

namespace py = pybind11;

// Takes the interpreter lock and runs pending signal handlers. When one raised, `on_raise`
// runs with the lock still held and the handler's exception set (it may take it or throw
// it), and the answer is true. Call without the lock.
bool signal_raised(const std::function<void()>& on_raise = {});

// Runs `work` (no Python inside) on a worker thread while this thread, the GIL released, asks
// interrupt_check() about every 50 ms. When it says stop, `stop` is set for the work to see (run
// it in a platform::StopScope of that flag), the worker is joined and the handler's exception
// raised here; else the work's own is rethrown.
void run_interruptible(const std::function<void()>& work, std::atomic<bool>& stop);

// The stop check (platform/stop.hpp) of waits and loops run without the GIL: the SQL Server
// client's waits and the worker pool's watched runs (pca, diagnose). When a handler raises
// (KeyboardInterrupt), its exception is kept aside for this thread, the error indicator left
// clear, and it says stop. Ask it on the thread that called in, as those do.
platform::StopCheck interrupt_check();

// Raises the exception kept by that check on this thread (KeyboardInterrupt if none). For the
// translator of platform::Stopped; the GIL is held.
void restore_interrupt();

}  // namespace quorvel::python
