#pragma once
// The SQL Server client as Python sees it: connection and cursor objects over the core's
// Connection and Statement, called directly by MSSQL and the model store. The interpreter
// lock is released while the client waits on the server.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "quorvel/store/odbc.hpp"

namespace quorvel::python::store {

namespace py = pybind11;

struct CursorObject {
    std::shared_ptr<quorvel::store::Connection> conn;
    std::unique_ptr<quorvel::store::Statement> stmt;
    bool executed = false;

    // Runs sql; with params (a sequence for %s/%d, a mapping for %(name)s; null or None: the
    // text as written) the values are bound by the server, never spliced into the text.
    void execute(py::handle sql, py::handle params);
    // Every remaining row of the current result set, as a list of tuples.
    py::list fetchall();
    // The next row as a tuple, or None after the last one.
    py::object fetchone();
    // One (name, type_code, display_size, internal_size, precision, scale, null_ok) per column.
    py::object description() const;
    long rowcount() const { return stmt ? stmt->row_count() : -1L; }
    void close() { stmt.reset(); }
};

struct ConnectionObject {
    std::shared_ptr<quorvel::store::Connection> core;
    std::string host, user, database;  // for the repr; the password is not kept here

    std::unique_ptr<CursorObject> cursor() const;
    void commit();
    void rollback();
    void close();
    bool closed() const { return !core->is_open(); }
    std::string repr() const;
};

// A new connection, speaking UTF-8. Call with the interpreter lock held.
std::unique_ptr<ConnectionObject> connect(py::handle host, py::handle user, py::handle password,
                                          py::handle database);

}  // namespace quorvel::python::store
