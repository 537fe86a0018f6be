/*
 * Hands the Python module on to training::register_training and adds no binding of its own.
 */
#include "quorvel/module/registry.hpp"
#include "quorvel/training/training_py.hpp"

namespace quorvel::module {

void register_training(pybind11::module_& m) {
    training::register_training(m);
}

}  // namespace quorvel::module
