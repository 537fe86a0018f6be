#include "quorvel/python/store/model_store.hpp"

#include <string>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/function.hpp"
#include "quorvel/store/db_error.hpp"
#include "quorvel/python/store/mssql.hpp"

namespace quorvel::store {

namespace py = pybind11;

namespace {

// Every value is a bound parameter. The existence check takes an update lock on the id and
// holds it to the end of the transaction, so two writers of one id cannot both insert it.
const char* const kCountQuery =
    "SELECT COUNT(*) FROM [alert].[dbo].[Model_CFG] WITH (UPDLOCK, HOLDLOCK) WHERE model_id = %s";
const char* const kUpdate = "UPDATE [alert].[dbo].[Model_CFG] SET Model_info = %s WHERE model_id = %s";
const char* const kInsert = "INSERT INTO [alert].[dbo].[Model_CFG] (model_id, Model_info) VALUES (%s, %s)";

// Rolls back and closes after a failure, before the failure goes on; the table stays as it was.
void abandon(py::object& db) noexcept {
    try {
        py::object conn = db.attr("conn");
        if (conn.is_none()) return;
        try {
            conn.attr("rollback")();
        } catch (...) {
            // closing without a commit rolls back as well
        }
        conn.attr("close")();
    } catch (...) {
        // the statement's own failure is the one to report
    }
}

py::object store_model(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments("store_model", {"model_id", "document", "replace"}, 2, args, kwargs);
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    if (!py::isinstance(a[1], mapping))
        throw TypeError(std::string("document must be a mapping, not ") + Py_TYPE(a[1].ptr())->tp_name);
    py::object document = PyDict_Check(a[1].ptr()) ? a[1] : py::object(py::dict(a[1]));
    // Only a bool: a truthy "no" must not overwrite a stored model.
    if (a[2] && !PyBool_Check(a[2].ptr()))
        throw TypeError(std::string("replace must be a bool, not ") + Py_TYPE(a[2].ptr())->tp_name);
    const bool replace = a[2] && a[2].ptr() == Py_True;
    // Encoded before anything is sent: a value JSON cannot hold fails here, with nothing written.
    py::object text = py::module_::import("json").attr("dumps")(document, py::arg("ensure_ascii") = false,
                                                                 py::arg("allow_nan") = false);
    py::str id(a[0]);

    py::object db = model_store_mssql();
    try {
        py::object cur = db.attr("_MSSQL__GetConnect")();
        cur.attr("execute")(kCountQuery, py::make_tuple(id));
        py::object rows = cur.attr("fetchall")();
        const long long count = py::cast<long long>(rows[py::int_(0)][py::int_(0)]);
        if (count > 0 && !replace)
            throw DbError(DbErrorKind::Integrity,
                          "a model with id '" + py::cast<std::string>(id) +
                              "' is already stored; pass replace=True to overwrite it");
        if (count > 0)
            cur.attr("execute")(kUpdate, py::make_tuple(text, id));
        else
            cur.attr("execute")(kInsert, py::make_tuple(id, text));
        db.attr("conn").attr("commit")();
    } catch (...) {
        abandon(db);
        throw;
    }
    db.attr("conn").attr("close")();
    return py::none();
}

}  // namespace

void register_model_store(py::module_& m) {
    python::def_raw(m, "store_model", &store_model,
                 "store_model(model_id, document, replace=False)\n\n"
                 "Writes the document into the model table under the text form of model_id.\n"
                 "An id already stored is an IntegrityError unless replace is True; replace\n"
                 "must be a bool. A failure leaves the table as it was.\n");
}

}  // namespace quorvel::store
