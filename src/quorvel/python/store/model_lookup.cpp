#include "quorvel/python/store/model_lookup.hpp"

#include "quorvel/python/args.hpp"
#include "quorvel/python/convert.hpp"
#include "quorvel/python/function.hpp"
#include "quorvel/python/store/mssql.hpp"
#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::store {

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

py::object get_model_by_ID_raw(py::args args, py::kwargs kwargs) {
    return model_document(python::bind_single("get_model_by_ID", args, kwargs));
}

}  // namespace

py::object model_document(py::handle model_id) {
    py::object db = model_store_mssql();
    py::object res_list = db.attr("ExecQuery")(kModelQuery, py::make_tuple(py::str(model_id)));
    // Callers catch the index error of an id without a row; the message says which id and where.
    if (py::len(res_list) == 0)
        throw IndexError("no model with id " + python::utf8_of(py::repr(py::str(model_id))) +
                         " in [alert].[dbo].[Model_CFG]");
    py::object text = first_item(first_item(res_list));
    return python::json_loads(text);
}

void register_model_lookup(py::module_& m) {
    python::def_raw(m, "get_model_by_ID", &get_model_by_ID_raw);
}

}  // namespace quorvel::store
