#pragma once
// The SQL Server client's DB-API style error family: Error, InterfaceError, DatabaseError and
// its kinds, each carrying the server's number, message and SQLSTATE.
#include <pybind11/pybind11.h>

#include <string>

#include "quorvel/store/db_error.hpp"

namespace quorvel::python::store {

using quorvel::store::DbError;
using quorvel::store::DbErrorKind;

// Adds the family to the module; the module's one translator raises its members.
void register_db_errors(pybind11::module_& m);

// Throws the client's error of that kind, for the translator to raise.
[[noreturn]] inline void raise_db(DbErrorKind kind, const std::string& what) { throw DbError(kind, what); }

// Sets the Python error of the matching family member for e (the interpreter lock held).
void set_python_error(const DbError& e);

}  // namespace quorvel::python::store
