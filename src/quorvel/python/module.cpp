#include <pybind11/pybind11.h>

#include "quorvel/python/registry.hpp"
#include "quorvel/python/errors.hpp"

PYBIND11_MODULE(_core, m) {
    quorvel::python::register_error_translation();
    quorvel::module::register_isolation(m);
    quorvel::module::register_engine(m);
    quorvel::module::register_store(m);
    quorvel::module::register_services(m);
    quorvel::module::register_entry(m);
    quorvel::module::register_training(m);
    m.attr("__version__") = QUORVEL_VERSION;
}
