/*
 * Builds the _core extension: on import it registers the exception translator, then each area's
 * functions, and last sets the version from the build's QUORVEL_VERSION.
 */
#include <pybind11/pybind11.h>

#include "quorvel/python/registry.hpp"
#include "quorvel/python/error_translation.hpp"

PYBIND11_MODULE(_core, m) {
    quorvel::python::register_error_translation();
    quorvel::python::register_isolation(m);
    quorvel::python::register_engine(m);
    quorvel::python::register_store(m);
    quorvel::python::register_services(m);
    quorvel::python::register_entry(m);
    quorvel::python::register_training(m);
    quorvel::python::register_numeric(m);
    m.attr("__version__") = QUORVEL_VERSION;
}
