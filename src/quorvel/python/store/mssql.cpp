#include "quorvel/python/store/mssql.hpp"

#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/store/db_error.hpp"
#include "quorvel/store/client_settings.hpp"

namespace quorvel::python::store {

using namespace quorvel::store;

namespace {

template <class Steps>
void with_connection(Mssql& self, Steps steps) {
    try {
        std::unique_ptr<CursorObject> cur = self.get_connect();
        steps(*cur);
    } catch (...) {
        // A connection left open would hold a server session and a socket until collected.
        close_after_failure(self, false);
        throw;
    }
    self.connection().close();
}

}  // namespace

std::unique_ptr<CursorObject> Mssql::get_connect() {
    if (!python::truth(db)) {
        PyErr_SetString(PyExc_NameError, "没有设置数据库信息");
        throw py::error_already_set();
    }
    conn = py::cast(connect(host, user, pwd, db));
    return connection().cursor();
}

py::list Mssql::exec_query(py::handle sql, py::handle params) {
    py::list rows;
    with_connection(*this, [&](CursorObject& cur) {
        cur.execute(sql, params);
        rows = cur.fetchall();
    });
    return rows;
}

void Mssql::exec_non_query(py::handle sql, py::handle params) {
    with_connection(*this, [&](CursorObject& cur) {
        cur.execute(sql, params);
        connection().commit();
    });
}

Mssql model_store_mssql() {
    ModelStoreSettings s = read_model_store_settings();
    // Decoded here rather than by the conversion to str, whose error would carry the bytes.
    PyObject* pwd = PyUnicode_DecodeUTF8(s.pwd.data(), static_cast<Py_ssize_t>(s.pwd.size()), "strict");
    wipe(s.pwd);
    if (!pwd) {
        PyErr_Clear();
        throw DbError(DbErrorKind::Interface,
                      "QUORVEL_DB_PASSWORD is not valid UTF-8, so the password cannot be encoded for SQL "
                      "Server; the password is not shown");
    }
    return Mssql{py::cast(s.host), py::cast(s.user), py::reinterpret_steal<py::object>(pwd), py::cast(s.database)};
}

void close_after_failure(Mssql& db, bool rollback) noexcept {
    try {
        if (db.conn.is_none()) return;
        ConnectionObject& conn = db.connection();
        try {
            if (rollback) conn.rollback();
        } catch (...) {
            // closing without a commit rolls back as well
        }
        conn.close();
    } catch (...) {
        // the statement's own failure is the one to report
    }
}

}  // namespace quorvel::python::store
