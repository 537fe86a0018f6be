#include "quorvel/python/registry.hpp"
#include "quorvel/python/training/training.hpp"

namespace quorvel::python {

void register_training(pybind11::module_& m) {
    training::register_training(m);
}

}  // namespace quorvel::python
