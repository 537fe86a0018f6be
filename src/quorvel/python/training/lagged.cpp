/*
 * Stops a lagged model from reaching code defined for static ones, by reading its lag count and
 * throwing when that is positive.
 */
#include "quorvel/python/training/lagged.hpp"

#include <cstdint>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/convert/engine_inputs.hpp"

namespace quorvel::python::training {

void refuse_lagged(pybind11::handle model, const char* what) {
    const std::int64_t lags = model_lags(model);
    // A model with lags = 0 passes without effect.
    if (lags > 0)
        throw ValueError(std::string(what) + " takes static models only; this model has lags = " + std::to_string(lags) +
                         " (each row carries its " + std::to_string(lags) + " previous rows)");
}

}  // namespace quorvel::python::training
