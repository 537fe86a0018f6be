#pragma once
// The refusal of a lagged model by what is defined for static models only.
#include <pybind11/pybind11.h>

namespace quorvel::python::training {

// ValueError naming the model's lags when it has any: "<what> takes static models only; this
// model has lags = N (each row carries its N previous rows)".
void refuse_lagged(pybind11::handle model, const char* what);

}  // namespace quorvel::python::training
