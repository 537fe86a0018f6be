#pragma once
// The SQL Server client as Python sees it: the DB-API style error family, connection and
// cursor objects. The interpreter lock is released while the client waits on the server.
#include <pybind11/pybind11.h>

namespace quorvel::python::store {

namespace py = pybind11;

// Adds Error, DatabaseError, ..., Connection and Cursor to the module and installs the
// translation of the client's failures.
void register_client(py::module_& m);

// A new connection object (the module's Connection), as the client's connect(host=, user=,
// password=, database=, charset=) gives it. Call with the interpreter lock held.
py::object connect(py::handle host, py::handle user, py::handle password, py::handle database,
                   py::handle charset);

}  // namespace quorvel::python::store
