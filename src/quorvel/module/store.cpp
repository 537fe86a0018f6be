/*
 * Puts the store bindings into the Python module by passing it to the client, mssql, model lookup
 * and model store registrations in turn.
 */
#include "quorvel/module/registry.hpp"
#include "quorvel/store/client_py.hpp"
#include "quorvel/store/model_lookup_py.hpp"
#include "quorvel/store/model_store_py.hpp"
#include "quorvel/store/mssql_py.hpp"

namespace quorvel::module {

void register_store(pybind11::module_& m) {
    store::register_client(m);
    store::register_mssql(m);
    store::register_model_lookup(m);
    store::register_model_store(m);
}

}  // namespace quorvel::module
