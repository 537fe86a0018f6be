#include "quorvel/python/function.hpp"
#include "quorvel/python/registry.hpp"
#include "quorvel/python/store/client.hpp"
#include "quorvel/python/store/model_lookup.hpp"
#include "quorvel/python/store/model_store.hpp"
#include "quorvel/python/store/mssql.hpp"

namespace quorvel::python {

void register_store(pybind11::module_& m) {
    store::register_client(m);
    store::register_mssql(m);
    def_raw(m, "get_model_by_ID", &store::get_model_by_ID_raw);
    def_raw(m, "store_model", &store::store_model_raw,
            "store_model(model_id, document, replace=False)\n\n"
            "Writes the document into the model table under the text form of model_id.\n"
            "An id already stored is an IntegrityError unless replace is true; a failure\n"
            "leaves the table as it was.\n");
}

}  // namespace quorvel::python
