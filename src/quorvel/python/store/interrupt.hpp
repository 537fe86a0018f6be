#pragma once
// Ctrl-C for the SQL Server client: the check its waits poll, and the exception it leaves.
#include <pybind11/pybind11.h>

#include "quorvel/store/watchdog.hpp"

namespace quorvel::python::store {

using quorvel::store::InterruptCheck;

namespace py = pybind11;

// Takes the GIL and runs pending signal handlers. When one raises (KeyboardInterrupt), its
// exception is kept aside, the error indicator left clear, and the check says stop.
InterruptCheck signal_check();

// Raises the exception kept by signal_check() on this thread (KeyboardInterrupt if none).
// For the translator of store::Interrupted; the GIL is held.
void restore_interrupt();

}  // namespace quorvel::python::store
