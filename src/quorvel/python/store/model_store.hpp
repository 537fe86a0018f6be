#pragma once
// Writing a model document into the model table.
#include <pybind11/pybind11.h>

namespace quorvel::store {

void register_model_store(pybind11::module_& m);

}  // namespace quorvel::store
