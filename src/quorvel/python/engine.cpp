#include "quorvel/python/registry.hpp"

namespace quorvel::python {

void register_engine(pybind11::module_& m) {
    def_raw(m, "pca", &engine::pca_raw,
                 "Tests a PCA monitoring model by fault simulation on the given data.\n");
}

}  // namespace quorvel::python
