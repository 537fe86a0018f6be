/*
 * Adds nothing to the module; the cast to void keeps the unused parameter from raising a warning.
 */
#include "quorvel/module/registry.hpp"

namespace quorvel::module {

void register_services(pybind11::module_& m) {
    (void)m;
}

}  // namespace quorvel::module
