#pragma once
// The module's names. module.cpp calls one register_<area> per area, defined in
// python/<area>.cpp, which registers each of the area's names with its documentation; a
// function is a raw one of python/<area>/, declared here, that binds its own arguments.
#include <pybind11/pybind11.h>

#include "quorvel/python/signatures.hpp"

namespace quorvel::python {

namespace py = pybind11;

void register_isolation(py::module_& m);
void register_engine(py::module_& m);
void register_store(py::module_& m);
void register_services(py::module_& m);
void register_entry(py::module_& m);
void register_training(py::module_& m);
void register_numeric(py::module_& m);

using RawFunction = py::object (*)(py::args, py::kwargs);

// Registers a function that takes (*args, **kwargs) and binds them by `signature`: its
// documentation is the signature's line (read by inspect.signature, not part of __doc__), then
// `doc` exactly as given.
inline void def_raw(py::module_& m, const Signature& signature, RawFunction fn, const char* doc) {
    py::options opts;
    opts.disable_function_signatures();
    m.def(signature.name, fn, documented(signature, doc).c_str());
}

namespace isolation {
py::object min_pos_raw(py::args args, py::kwargs kwargs);
py::object lars_raw(py::args args, py::kwargs kwargs);
py::object recon_r_raw(py::args args, py::kwargs kwargs);
py::object recon_r_l_raw(py::args args, py::kwargs kwargs);
}  // namespace isolation

namespace engine {
py::object pca_raw(py::args args, py::kwargs kwargs);
py::object diagnose_raw(py::args args, py::kwargs kwargs);
py::object prepare_raw(py::args args, py::kwargs kwargs);

}  // namespace engine

namespace store {
py::object get_model_by_ID_raw(py::args args, py::kwargs kwargs);
py::object store_model_raw(py::args args, py::kwargs kwargs);
py::object stored_model_ids_raw(py::args args, py::kwargs kwargs);
}  // namespace store

namespace services {
py::object historian_address_raw(py::args args, py::kwargs kwargs);
py::object historian_get_raw(py::args args, py::kwargs kwargs);
py::object http_close_kept_raw(py::args args, py::kwargs kwargs);
py::object historian_get_many_raw(py::args args, py::kwargs kwargs);
}  // namespace services

namespace entry {
py::object cleanmain_raw(py::args args, py::kwargs kwargs);
py::object isnumber_raw(py::args args, py::kwargs kwargs);
}  // namespace entry

namespace training {
py::object fit_model_raw(py::args args, py::kwargs kwargs);
py::object select_k_raw(py::args args, py::kwargs kwargs);
py::object score_raw(py::args args, py::kwargs kwargs);
// For the package's verbs: the core's lagged rows, its reading of a model's lags and filter, and
// its alarm rule.
py::object lagged_rows_raw(py::args args, py::kwargs kwargs);
py::object model_lags_raw(py::args args, py::kwargs kwargs);
py::object model_filter_raw(py::args args, py::kwargs kwargs);
py::object alarmed_raw(py::args args, py::kwargs kwargs);
// For model_document: the names of a lagged model's columns, and a type's name as Python's
// messages give it.
py::object augmented_names_raw(py::args args, py::kwargs kwargs);
py::object type_name_raw(py::args args, py::kwargs kwargs);
}  // namespace training

}  // namespace quorvel::python
