#pragma once
// Model building from Python: fit_model, score and model_document.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "quorvel/engine/pca_inputs.hpp"

namespace quorvel::training {

namespace py = pybind11;
using numeric::Matrix;
using numeric::Vector;

// A model mapping read member by member, as the engine reads it.
class PyModel final : public engine::ModelSource {
public:
    explicit PyModel(py::handle model);
    Vector model_vector(const char* key) override;
    Matrix model_matrix(const char* key) override;
    double model_number(const char* key) override;
    // The record's own K, by the runtime's integer conversion ("2", 2 and 2.7 are 2).
    std::int64_t K();

private:
    py::object model_;
};

// float(obj); TypeError naming the argument `name` when it is not a number.
double as_double(py::handle obj, const char* name);

// test_type "T2", "SPE" or "FAI" exactly; ValueError naming them otherwise.
engine::Statistic statistic_of(py::handle test_type);

void register_training(pybind11::module_& m);

}  // namespace quorvel::training
