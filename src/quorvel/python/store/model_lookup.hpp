#pragma once
// The model lookup: the stored configuration document of one model, decoded.
#include <pybind11/pybind11.h>

namespace quorvel::python::store {

// The document get_model_by_ID(model_id) returns, for callers inside the module; call with
// the interpreter lock held.
// Settings come from the environment at each call (QUORVEL_DB_HOST, QUORVEL_DB_USER,
// QUORVEL_DB_PASSWORD, QUORVEL_DB_NAME). Failures are thrown as py::error_already_set or
// as store::DbError, which the module's translator turns into the matching Python error.
pybind11::object read_stored_document(pybind11::handle model_id);
pybind11::object get_model_by_ID_raw(pybind11::args args, pybind11::kwargs kwargs);

}  // namespace quorvel::python::store
