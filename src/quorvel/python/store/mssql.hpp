#pragma once
// The MSSQL class: the connection settings of one database, a fresh connection per statement.
#include <pybind11/pybind11.h>

#include "quorvel/python/store/client.hpp"

namespace quorvel::python::store {

struct Mssql {
    // As given: nothing is checked or opened until a statement runs.
    py::object host, user, pwd, db;
    py::object conn = py::none();  // the connection of the last statement

    // Opens a connection (kept in conn) and a cursor on it; NameError when no database is set.
    std::unique_ptr<CursorObject> get_connect();
    // The connection in conn.
    ConnectionObject& connection() { return conn.cast<ConnectionObject&>(); }
    // A statement's rows; the connection is closed after it, whatever happens.
    py::list exec_query(py::handle sql, py::handle params);
    // A statement committed; the connection is closed after it, whatever happens.
    void exec_non_query(py::handle sql, py::handle params);
};

// The MSSQL of the model store of the QUORVEL_DB_* settings, read now.
Mssql model_store_mssql();

// Closes the connection in db.conn after a failure, before the failure goes on, rolled back
// first when `rollback` (the model store's transaction); the failure is the one to report.
void close_after_failure(Mssql& db, bool rollback) noexcept;

}  // namespace quorvel::python::store
