#pragma once
// Model building from Python: fit_model, score and model_document.
#include <pybind11/pybind11.h>

namespace quorvel::training {

void register_training(pybind11::module_& m);

}  // namespace quorvel::training
