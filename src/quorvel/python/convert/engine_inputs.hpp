#pragma once
// What the engine reads from Python besides numbers and arrays: a model record (a mapping of
// its members) and the statistic a test type names.
#include <pybind11/pybind11.h>

#include "quorvel/engine/missing.hpp"

#include <cstdint>

#include "quorvel/engine/pca_inputs.hpp"

namespace quorvel::python {

namespace py = pybind11;

// How a model's members are taken.
enum class ModelRules {
    Pca,      // pca's own: as numpy reads them (K by int(), any float, any shape numpy broadcasts)
    Checked,  // the later functions': each member checked as it is read, and refused naming it
};

// The record read member by member, as the engine asks for them: a member is looked up only
// when it is used, and fails there. Under ModelRules::Checked a member that no factorisation
// could use is a ValueError (a KeyError when missing, a TypeError for a K of another type) that
// names it and the rule it breaks: every entry finite, Train_X_std above 0, featValue not below
// -1e-5 (the engine adds 1e-5 to each), featVec square with featValue's length, a control limit
// above 0, K a whole number (int or numpy integer, not bool) of at least 1.
class ModelMapping final : public quorvel::engine::ModelSource {
public:
    explicit ModelMapping(py::handle model, ModelRules rules = ModelRules::Pca)
        : model_(py::reinterpret_borrow<py::object>(model)), rules_(rules) {}
    numeric::Vector model_vector(const char* key) override;
    numeric::Matrix model_matrix(const char* key) override;
    // float() of the member
    double model_number(const char* key) override;
    // The record's own K: by int() ("2", 2 and 2.7 are 2) under pca's rules, clamped to the int64
    // range; a whole number of at least 1 under the checked ones.
    std::int64_t K();

private:
    py::object member(const char* key);
    py::object model_;
    ModelRules rules_;
    numeric::Index variables_ = -1;  // featValue's length, once read (checked rules)
};

// model["lags"]: each row's previous rows the model takes; 0 when the mapping has no such
// member or cannot be read by key (whatever reads the model next reports that). ValueError for
// a negative count or one that is not an integer.
std::int64_t model_lags(py::handle model);

// What is defined for static models only refuses a lagged one: ValueError "<what> takes static
// models only; this model has lags = N (each row carries its N previous rows)".
void refuse_lagged(py::handle model, const char* what);

enum class UnknownTestType {
    IsT2,     // pca's rule: any other value selects T2
    Refused,  // the later functions': any other value is a ValueError naming it
};

// "T2", "SPE" or "FAI", compared as text (a str without a UTF-8 form, such as a lone
// surrogate, is just none of them).
quorvel::engine::Statistic read_test_type(py::handle obj, UnknownTestType unknown);

// A `missing=` argument: "estimate" (also when not given), "nan" or "raise"; ValueError otherwise.
quorvel::engine::MissingMode read_missing_mode(py::handle obj);

}  // namespace quorvel::python
