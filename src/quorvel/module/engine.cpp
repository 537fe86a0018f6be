/*
 * Exposes engine::pca to Python under the name `pca`, bound through pyb::def_raw together with its
 * docstring.
 */
#include "quorvel/engine/pca_py.hpp"
#include "quorvel/module/registry.hpp"
#include "quorvel/platform/python/function.hpp"

namespace quorvel::module {

void register_engine(pybind11::module_& m) {
    pyb::def_raw(m, "pca", &engine::pca,
                 "Tests a PCA monitoring model by fault simulation on the given data.\n");
}

}  // namespace quorvel::module
