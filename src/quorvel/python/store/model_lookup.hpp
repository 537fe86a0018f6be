#pragma once
// The model lookup: the stored configuration document of one model, decoded.
#include <pybind11/pybind11.h>

namespace quorvel::store {

// get_model_by_ID for callers inside the module; call with the interpreter lock held.
// Settings come from the environment at each call (QUORVEL_DB_HOST, QUORVEL_DB_USER,
// QUORVEL_DB_PASSWORD, QUORVEL_DB_NAME). Failures are thrown as py::error_already_set or
// as store::DbError, which the module's translator turns into the matching Python error.
pybind11::object get_model_by_id(pybind11::handle model_id);

void register_model_lookup(pybind11::module_& m);

}  // namespace quorvel::store
