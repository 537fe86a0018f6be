#include "quorvel/python/registry.hpp"
#include "quorvel/python/store/client.hpp"
#include "quorvel/python/store/model_lookup.hpp"
#include "quorvel/python/store/model_store.hpp"
#include "quorvel/python/store/mssql.hpp"

namespace quorvel::python {

void register_store(pybind11::module_& m) {
    store::register_client(m);
    store::register_mssql(m);
    store::register_model_lookup(m);
    store::register_model_store(m);
}

}  // namespace quorvel::python
