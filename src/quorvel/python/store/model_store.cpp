// The model table: a stored document read by its id, and one written under it.
#include <cmath>
#include <string>

#include "quorvel/platform/statistics.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/signatures.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/python/convert/engine_inputs.hpp"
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

// The first float of `value` that JSON cannot hold (NaN, an infinity), by its path; "" if none.
std::string non_finite_at(py::handle value, const std::string& path, int depth = 0) {
    if (depth > 200) return "";  // json's own recursion limit says the rest
    if (PyFloat_Check(value.ptr())) {
        const double v = PyFloat_AsDouble(value.ptr());
        return std::isfinite(v) ? "" : path + " is " + python::utf8_of(py::repr(value));
    }
    if (PyDict_Check(value.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            const std::string key = py::isinstance<py::str>(item.first) ? python::utf8_of(item.first)
                                                                          : python::utf8_of(py::repr(item.first));
            std::string found = non_finite_at(item.second, path.empty() ? key : path + "." + key, depth + 1);
            if (!found.empty()) return found;
        }
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
        for (std::size_t i = 0; i < seq.size(); ++i) {
            std::string found = non_finite_at(seq[i], path + "[" + std::to_string(i) + "]", depth + 1);
            if (!found.empty()) return found;
        }
    }
    return "";
}

// What the readers need of a document, checked before anything is sent: a PCA document's
// para.Model_info is a model record that score, diagnose and the monitor would take.
void check_document(py::handle document) {
    py::dict doc = py::reinterpret_borrow<py::dict>(document);
    if (doc.contains("algorithm") && !(py::isinstance<py::str>(doc["algorithm"]) &&
                                       python::utf8_of(doc["algorithm"]) == "PCA"))
        return;  // another kind of model: its readers are not ours
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    if (!doc.contains("para") || !py::isinstance(doc["para"], mapping))
        throw ValueError("the document has no para (a mapping holding the model record Model_info): no reader could "
                         "use it");
    py::object para = doc["para"];
    if (!PySequence_Contains(para.ptr(), py::str("Model_info").ptr()))
        throw ValueError("the document's para has no Model_info (the model record): no reader could use it");
    py::object record = para[py::str("Model_info")];
    if (py::isinstance<py::str>(record)) record = python::json_loads(record);
    if (!py::isinstance(record, mapping))
        throw ValueError("the document's para.Model_info is " + python::type_name(record) +
                         ", not a model record (a mapping of featValue, featVec, ...)");
    const std::string lead = "the document's para.Model_info: ";
    try {
        python::ModelMapping m(record, python::ModelRules::Checked);
        m.model_vector("featValue");
        m.model_matrix("featVec");
        m.model_vector("Train_X_mean");
        m.model_vector("Train_X_std");
        m.K();
        // each statistic's limit, by the statistics' table: the combined index's only where given
        for (const platform::StatisticKeys& s : platform::kStatisticKeys) {
            const bool optional = s.statistic == platform::Statistic::FAI;
            if (!optional || PySequence_Contains(record.ptr(), py::str(s.limit_key).ptr())) m.model_number(s.limit_key);
        }
    } catch (const KeyError& e) {
        throw KeyError(lead + e.what());
    } catch (const TypeError& e) {
        throw TypeError(lead + e.what());
    } catch (const ValueError& e) {
        throw ValueError(lead + e.what());
    }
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
    // An id is a text or an integer: None or nan would be stored under the text "None" or "nan".
    if (PyBool_Check(a[0].ptr()) || !(py::isinstance<py::str>(a[0]) || PyLong_Check(a[0].ptr())))
        throw TypeError(std::string("model_id must be a text or an integer, not ") + python::type_name(a[0]));
    if (py::isinstance<py::str>(a[0]) && py::len(a[0]) == 0) throw ValueError("model_id must not be empty");
    // Encoded before anything is sent: a value JSON cannot hold fails here, with nothing written.
    const std::string bad = non_finite_at(document, "");
    if (!bad.empty()) throw ValueError("document member " + bad + ": JSON holds no NaN or infinity");
    py::object text = py::module_::import("json").attr("dumps")(document, py::arg("ensure_ascii") = false,
                                                                 py::arg("allow_nan") = false);
    check_document(document);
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
