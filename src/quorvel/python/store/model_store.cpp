// The model table: a stored document read by its id, and one written under it.
#include <string>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/signatures.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/python/convert/numbers.hpp"
#include "quorvel/python/registry.hpp"
#include "quorvel/python/store/mssql.hpp"
#include "quorvel/store/db_error.hpp"

namespace quorvel::python::store {

using namespace quorvel::store;

namespace {

// The table is named with its database and schema, so it is used whichever database the
// connection opened. Every value is a bound parameter. The existence check takes an update
// lock on the id and holds it to the end of the transaction, so two writers of one id cannot
// both insert it.
const char* const kModelQuery = "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s";
const char* const kCountQuery =
    "SELECT COUNT(*) FROM [alert].[dbo].[Model_CFG] WITH (UPDLOCK, HOLDLOCK) WHERE model_id = %s";
const char* const kUpdate = "UPDATE [alert].[dbo].[Model_CFG] SET Model_info = %s WHERE model_id = %s";
const char* const kInsert = "INSERT INTO [alert].[dbo].[Model_CFG] (model_id, Model_info) VALUES (%s, %s)";
const char* const kIdsQuery = "SELECT model_id FROM [alert].[dbo].[Model_CFG] ORDER BY model_id";

py::object first_item(py::handle seq) {
    PyObject* item = PySequence_GetItem(seq.ptr(), 0);  // IndexError when empty
    if (!item) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// The stored document of the model, decoded.
py::object read_stored_document(py::handle model_id) {
    py::list res_list = model_store_mssql().exec_query(py::str(kModelQuery), py::make_tuple(py::str(model_id)));
    // Callers catch the index error of an id without a row; the message says which id and where.
    if (res_list.empty())
        throw IndexError("no model with id " + python::utf8_of(py::repr(py::str(model_id))) +
                         " in [alert].[dbo].[Model_CFG]");
    py::object text = first_item(first_item(res_list));
    return python::json_loads(text);
}

}  // namespace

py::object get_model_by_ID_raw(py::args args, py::kwargs kwargs) {
    return read_stored_document(python::bind_arguments(signatures::get_model_by_ID, args, kwargs)[0]);
}

py::object stored_model_ids_raw(py::args args, py::kwargs kwargs) {
    python::bind_arguments(signatures::stored_model_ids, args, kwargs);
    py::list rows = model_store_mssql().exec_query(py::str(kIdsQuery), py::none());
    py::list ids;
    for (py::handle row : rows) ids.append(py::str(first_item(row)));
    return ids;
}

py::object store_model_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments(signatures::store_model, args, kwargs);
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    if (!py::isinstance(a[1], mapping))
        throw TypeError(std::string("document must be a mapping, not ") + python::type_name(a[1]));
    py::object document = PyDict_Check(a[1].ptr()) ? a[1] : py::object(py::dict(a[1]));
    // Only a bool: a truthy "no" must not overwrite a stored model.
    if (a[2] && !PyBool_Check(a[2].ptr()))
        throw TypeError(std::string("replace must be a bool, not ") + python::type_name(a[2]));
    const bool replace = a[2] && a[2].ptr() == Py_True;
    // Encoded before anything is sent: a value JSON cannot hold fails here, with nothing written.
    py::object text = py::module_::import("json").attr("dumps")(document, py::arg("ensure_ascii") = false,
                                                                 py::arg("allow_nan") = false);
    py::str id(a[0]);

    Mssql db = model_store_mssql();
    try {
        std::unique_ptr<CursorObject> cur = db.get_connect();
        cur->execute(py::str(kCountQuery), py::make_tuple(id));
        py::list rows = cur->fetchall();
        const long long count = py::cast<long long>(rows[py::int_(0)][py::int_(0)]);
        if (count > 0 && !replace)
            throw DbError(DbErrorKind::Integrity,
                          "a model with id '" + py::cast<std::string>(id) +
                              "' is already stored; pass replace=True to overwrite it");
        if (count > 0)
            cur->execute(py::str(kUpdate), py::make_tuple(text, id));
        else
            cur->execute(py::str(kInsert), py::make_tuple(id, text));
        db.connection().commit();
    } catch (...) {
        close_after_failure(db, true);
        throw;
    }
    db.connection().close();
    return py::none();
}

}  // namespace quorvel::python::store
