#pragma once
// The lags a model mapping records (0 for a static model), and the refusal of what is defined
// for static models only.
#include <pybind11/pybind11.h>

#include <cstdint>

namespace quorvel::training {

// model["lags"] as a count; 0 when the mapping has no such member or cannot be read by key
// (whatever reads the model next reports that). ValueError for a negative or non-integer count.
std::int64_t model_lags(pybind11::handle model);

// ValueError naming the model's lags when it has any: "<what> takes static models only; this
// model has lags = N (each row carries its N previous rows)".
void refuse_lagged(pybind11::handle model, const char* what);

}  // namespace quorvel::training
