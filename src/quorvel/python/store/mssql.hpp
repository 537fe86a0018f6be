#pragma once
// The MSSQL class: the connection settings of one database, a fresh connection per statement.
#include <pybind11/pybind11.h>

namespace quorvel::python::store {

namespace py = pybind11;

void register_mssql(py::module_& m);

// The registered class, for callers inside the module. Valid after register_mssql.
py::object mssql_class();

// An MSSQL object for the model store of the QUORVEL_DB_* settings, read now.
py::object model_store_mssql();

}  // namespace quorvel::python::store
