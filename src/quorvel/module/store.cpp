#include "quorvel/module/registry.hpp"

namespace quorvel::module {

void register_store(pybind11::module_& m) {
    (void)m;
}

}  // namespace quorvel::module
