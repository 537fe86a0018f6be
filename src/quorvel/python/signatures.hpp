/*
 * Constant tables declare the Python-visible parameters of the module's functions. The arrays in
 * detail hold the parameter names and defaults, and each Signature below joins one array to the
 * name Python callers use. bind_arguments takes a Signature, and the raw functions then read the
 * bound values by position, so the order inside an array is a contract with the code that indexes
 * the result. Reordering an array therefore means changing its readers too.
 */
#pragma once
// Every bound function's one declaration: the binding binds its arguments by it and writes its
// documentation's signature line from it (python::Signature). The type stubs (__init__.pyi)
// say the same, which a test checks against inspect.signature.
#include "quorvel/python/args.hpp"

namespace quorvel::python::signatures {

namespace detail {
// A name alone declares no default. A second string is the default in Python's own spelling, so
// None is written "None" while a text keeps its inner quotes, as in "'estimate'".
inline constexpr Parameter min_pos[] = {{"X"}};
inline constexpr Parameter lars[] = {{"X"}, {"Y"}, {"D"}, {"DIAG"}, {"t"}, {"limit_line"}, {"LockVariable"}};
inline constexpr Parameter recon_r[] = {{"x"},     {"m"},         {"limit_line"}, {"beta_value"},
                                        {"model"}, {"spe_recon"}, {"m_spe"},      {"rbc", "None"}};
inline constexpr Parameter recon_r_l[] = {{"x"}, {"m"}, {"fault_index"}};
// The ten parameters up to k must be given; only original_data and missing have defaults.
inline constexpr Parameter pca[] = {{"model"},  {"LockVariable"}, {"Data_origin"}, {"number_sample"},
                                    {"number_fault_variable"}, {"low_f"}, {"high_f"}, {"Test_type"},
                                    {"Limit_value"}, {"k"}, {"original_data", "False"},
                                    {"missing", "'estimate'"}};
inline constexpr Parameter diagnose[] = {{"model"},           {"data"},          {"test_type", "'FAI'"},
                                         {"method", "'engine'"}, {"limit", "None"}, {"confidence", "0.99"},
                                         {"missing", "'estimate'"}};
inline constexpr Parameter prepare[] = {{"model"}};
inline constexpr Parameter model_id[] = {{"model_id"}};
// With replace left out, an id already in the table is refused instead of overwritten.
inline constexpr Parameter store_model[] = {{"model_id"}, {"document"}, {"replace", "False"}};
inline constexpr Parameter get_history_value[] = {{"points"}, {"time"}, {"interval"}};
// Here args and kwargs are two ordinary parameters, each taking one value, not Python's star
// forms.
inline constexpr Parameter bind_python[] = {{"name"}, {"args"}, {"kwargs"}};
inline constexpr Parameter parameters_of[] = {{"name"}};
// historian_get_raw reads these as a[0] to a[5]. All but the port are read as text, so swapping
// two of those would still compile and run, with the wrong values in the URL.
inline constexpr Parameter historian_get[] = {{"host"}, {"port"}, {"point"}, {"start"}, {"end"}, {"period"}};
// The list of points sits at index 2 and threads at index 6. threads has no default, so the caller
// has to choose a number, and one below 1 is a ValueError.
inline constexpr Parameter historian_get_many[] = {{"host"},  {"port"},   {"points"},
                                                   {"start"}, {"end"},    {"period"}, {"threads"}};
inline constexpr Parameter cleanmain[] = {{"info"}};
inline constexpr Parameter isnumber[] = {{"limits"}};
// Numeric defaults are texts as well: "0.85" is turned into neither a double nor a Python float in
// this table.
inline constexpr Parameter fit_model[] = {{"data"},           {"K", "None"},    {"variance", "0.85"},
                                          {"confidence", "0.99"}, {"limits", "'theory'"}, {"folds", "5"},
                                          {"lags", "0"},          {"level", "0.9"},       {"filter", "1.0"},
                                          {"missing", "'estimate'"}};
inline constexpr Parameter select_k[] = {{"data"}, {"method", "'parallel'"}, {"max_k", "None"}, {"folds", "5"},
                                         {"missing", "'estimate'"}};
// test_type has to be given here, whereas diagnose falls back to 'FAI'.
inline constexpr Parameter score[] = {{"model"}, {"data"}, {"test_type"}, {"missing", "'estimate'"},
                                      {"return_missing", "False"}};
inline constexpr Parameter augmented_names[] = {{"names"}, {"lags"}};
inline constexpr Parameter type_name[] = {{"obj"}};
inline constexpr Parameter lagged_rows[] = {{"data"}, {"lags"}};
inline constexpr Parameter model_lags[] = {{"model"}};
inline constexpr Parameter model_filter[] = {{"model"}};
inline constexpr Parameter alarmed[] = {{"values"}, {"limit"}};
// Shared by execute, ExecQuery and ExecNonQuery, so a change here alters all three. Their bindings
// read sql as a[0] and params as a[1]; a params left out is None, which Cursor.execute takes as a
// statement without values.
inline constexpr Parameter statement[] = {{"sql"}, {"params", "None"}};
// The MSSQL constructor passes these on as a[0] to a[3]. The last argument is called database,
// though the attribute on the object is db.
inline constexpr Parameter mssql[] = {{"host"}, {"user"}, {"pwd"}, {"database"}};
}  // namespace detail

// isolation
inline constexpr Signature min_pos{"min_pos", detail::min_pos, kNoKeywordOnly, true};
inline constexpr Signature Lars{"Lars", detail::lars};
inline constexpr Signature recon_fault_diagnosis_r{"recon_fault_diagnosis_r", detail::recon_r};
inline constexpr Signature recon_fault_diagnosis_r_l{"recon_fault_diagnosis_r_l", detail::recon_r_l};
// engine
inline constexpr Signature pca{"pca", detail::pca, 11};
// The third value, for which kNoKeywordOnly stands when there is none, is the index where the
// keyword-only parameters begin. Index 3 is method, so model, data and test_type may be passed by
// position and the rest only by name.
inline constexpr Signature diagnose{"diagnose", detail::diagnose, 3};
inline constexpr Signature prepare{"prepare", detail::prepare};
// store
inline constexpr Signature get_model_by_ID{"get_model_by_ID", detail::model_id, kNoKeywordOnly, true};
inline constexpr Signature store_model{"store_model", detail::store_model};
inline constexpr Signature stored_model_ids{"stored_model_ids", {}};
inline constexpr Signature execute{"execute", detail::statement};
inline constexpr Signature ExecQuery{"ExecQuery", detail::statement};
inline constexpr Signature ExecNonQuery{"ExecNonQuery", detail::statement};
inline constexpr Signature MSSQL{"MSSQL", detail::mssql};
// This is the name as written inside a Python class body; the binding registers the method under
// its mangled form, _MSSQL__GetConnect.
inline constexpr Signature GetConnect{"__GetConnect", {}};
// the typed methods without arguments, for their documentation's signature line
inline constexpr Signature no_arguments{"", {}};
// services
inline constexpr Signature historian_address{"_historian_address", {}};
// written in the package's Python (quorvel._historian), bound by this declaration all the same
inline constexpr Signature get_history_value{"get_history_value", detail::get_history_value};
inline constexpr Signature historian_get{"_historian_get", detail::historian_get};
inline constexpr Signature historian_get_many{"_historian_get_many", detail::historian_get_many};
// Empty braces declare a function without parameters; its raw function binds the arguments but has
// no values to read from the result.
inline constexpr Signature http_close_kept{"_http_close_kept", {}};
// entry
inline constexpr Signature cleanmain{"cleanmain", detail::cleanmain, kNoKeywordOnly, true};
inline constexpr Signature isnumber{"isnumber", detail::isnumber, kNoKeywordOnly, true};
// training
inline constexpr Signature fit_model{"fit_model", detail::fit_model, 4};
// Index 3 is folds, so data, method and max_k may still be passed by position.
inline constexpr Signature select_k{"select_k", detail::select_k, 3};
inline constexpr Signature score{"score", detail::score, 3};
inline constexpr Signature augmented_names{"_augmented_names", detail::augmented_names};
inline constexpr Signature type_name{"_type_name", detail::type_name, kNoKeywordOnly, true};
inline constexpr Signature lagged_rows{"_lagged_rows", detail::lagged_rows};
inline constexpr Signature model_lags{"_model_lags", detail::model_lags, kNoKeywordOnly, true};
inline constexpr Signature model_filter{"_model_filter", detail::model_filter, kNoKeywordOnly, true};
inline constexpr Signature alarmed{"_alarmed", detail::alarmed};

// The package's Python functions that bind their arguments as the compiled ones do: by name.
inline constexpr const Signature* kPythonFunctions[] = {&get_history_value};
// The name parameter says which function's arguments are to be bound; args and kwargs are that
// function's, not this one's.
inline constexpr Signature bind_python{"_bind_arguments", detail::bind_python};
inline constexpr Signature parameters_of{"_parameters", detail::parameters_of, kNoKeywordOnly, true};

}  // namespace quorvel::python::signatures
