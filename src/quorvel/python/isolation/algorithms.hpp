#pragma once
// The isolation algorithms from Python: min_pos, Lars and the two reconstructions, each
// binding its own arguments.
#include <pybind11/pybind11.h>

namespace quorvel::python::isolation {

pybind11::object min_pos_raw(pybind11::args args, pybind11::kwargs kwargs);
pybind11::object lars_raw(pybind11::args args, pybind11::kwargs kwargs);
pybind11::object recon_r_raw(pybind11::args args, pybind11::kwargs kwargs);
pybind11::object recon_r_l_raw(pybind11::args args, pybind11::kwargs kwargs);

}  // namespace quorvel::python::isolation
