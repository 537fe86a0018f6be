#pragma once
// Model building from Python: fit_model, score and model_document, each binding its own
// arguments.
#include <pybind11/pybind11.h>

namespace quorvel::python::training {

pybind11::object fit_model_raw(pybind11::args args, pybind11::kwargs kwargs);
pybind11::object score_raw(pybind11::args args, pybind11::kwargs kwargs);
// The stored document of a model, built from its record and its points.
pybind11::object build_document_raw(pybind11::args args, pybind11::kwargs kwargs);

}  // namespace quorvel::python::training
