#pragma once
// One registration function per layer; module.cpp calls them in order.
#include <pybind11/pybind11.h>

namespace quorvel::python {

void register_isolation(pybind11::module_& m);
void register_engine(pybind11::module_& m);
void register_store(pybind11::module_& m);
void register_services(pybind11::module_& m);
void register_entry(pybind11::module_& m);
void register_training(pybind11::module_& m);

}  // namespace quorvel::python
