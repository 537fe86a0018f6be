#include "quorvel/python/store/model_lookup.hpp"

#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/python/store/mssql.hpp"

namespace quorvel::python::store {

namespace py = pybind11;

namespace {

// The table is named with its database and schema, so it is read whichever database the
// connection opened. The id is always a bound parameter.
const char* const kModelQuery = "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s";

py::object first_item(py::handle seq) {
    PyObject* item = PySequence_GetItem(seq.ptr(), 0);  // IndexError when empty
    if (!item) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

}  // namespace

py::object read_stored_document(py::handle model_id) {
    py::list res_list = model_store_mssql().exec_query(py::str(kModelQuery), py::make_tuple(py::str(model_id)));
    py::object text = first_item(first_item(res_list));
    return python::json_loads(text);
}

py::object get_model_by_ID_raw(py::args args, py::kwargs kwargs) {
    return read_stored_document(python::bind_single("get_model_by_ID", args, kwargs));
}

}  // namespace quorvel::python::store
