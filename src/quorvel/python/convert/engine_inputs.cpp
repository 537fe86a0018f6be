/*
 * Reads a model mapping and a few option arguments from Python into the values the engine computes
 * with. Each accessor looks its member up through one shared lookup and then converts it; under
 * the pca rules that is all, and Python's own errors come through. Under the checked rules,
 * conversion failures are reworded to name the member and the values are then tested. The length
 * of featValue is remembered when it is read, so the mean, scale and loadings are compared with it
 * only if they are read afterwards. The free functions read the lag count, test type and missing
 * mode.
 */
#include "quorvel/python/convert/engine_inputs.hpp"

#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/convert/arrays.hpp"
#include "quorvel/python/convert/numbers.hpp"

namespace quorvel::python {

using quorvel::engine::Statistic;

namespace {

// Seventeen significant digits tell any two doubles apart, so a value just past a limit doesn't
// print as the limit itself; std::to_string would give -0.000010 for -1.04e-5.
std::string shown(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::ostringstream out;
    out << std::setprecision(17) << v;
    return out.str();
}

// A conversion's own failure, said of the member it read.
template <class Read>
auto read_member(const char* key, Read read) -> decltype(read()) {
    try {
        return read();
    } catch (py::error_already_set& e) {
        // Only a wrong type or value is reworded; anything else Python raised, such as
        // KeyboardInterrupt, goes on unchanged. ShapeError is a C++ exception at this point, so it
        // needs the second handler.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        throw ValueError(std::string("the model's ") + key + " is not a list of numbers: " + e.what());
    } catch (const ShapeError& e) {
        throw ValueError(std::string("the model's ") + key + " is not a list of numbers: " + e.what());
    }
}

// Walks the storage directly, so one template serves vectors and matrices; for a matrix the entry
// number reported is the position in storage, not a row and column.
template <class Values>
void check_entries(const char* key, const Values& v) {
    for (numeric::Index i = 0; i < v.size(); ++i) {
        const double x = v.data()[i];
        if (!std::isfinite(x))
            throw ValueError(std::string("the model's ") + key + " has " + shown(x) + " at entry " + std::to_string(i) +
                             ": every entry must be a finite number");
    }
}

}  // namespace

py::object ModelMapping::member(const char* key) {
    if (rules_ == ModelRules::Pca) return model_[py::str(key)];
    try {
        // The subscript is lazy and the lookup happens on conversion to the returned object, which
        // still falls inside this try.
        return model_[py::str(key)];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        throw KeyError(std::string("the model has no ") + key);
    }
}

numeric::Vector ModelMapping::model_vector(const char* key) {
    if (rules_ == ModelRules::Pca) return to_vector(member(key));
    // Looked up outside read_member, so a missing member stays a KeyError and isn't reported as a
    // bad list of numbers.
    py::object value = member(key);
    numeric::Vector v = read_member(key, [&] { return to_vector(value); });
    check_entries(key, v);
    const std::string name = key;
    for (numeric::Index i = 0; i < v.size(); ++i) {
        // NaN and infinity were refused by check_entries, so this is left to catch zero and
        // negative scales.
        if (name == "Train_X_std" && !(v[i] > 0))
            throw ValueError("the model's Train_X_std has " + shown(v[i]) + " at entry " + std::to_string(i) +
                             ": a scale must be above 0");
        // Slightly negative eigenvalues pass: -5e-6 is accepted, and so is -1e-5 itself, while
        // -2e-5 is refused.
        if (name == "featValue" && v[i] < -1e-5)
            throw ValueError("the model's featValue has " + shown(v[i]) + " at entry " + std::to_string(i) +
                             ": an eigenvalue (a variance) must not be below -1e-05");
    }
    if (name == "featValue") variables_ = v.size();
    // A negative variables_ means featValue hasn't been read yet, and the comparison is skipped.
    // After a featValue of 4 entries, a Train_X_mean of 3 is refused.
    if (variables_ >= 0 && (name == "Train_X_mean" || name == "Train_X_std") && v.size() != variables_)
        throw ValueError("the model's " + name + " has " + std::to_string(v.size()) + " entries and its featValue " +
                         std::to_string(variables_) + ": one per variable");
    return v;
}

numeric::Matrix ModelMapping::model_matrix(const char* key) {
    if (rules_ == ModelRules::Pca) return to_matrix(member(key));
    py::object value = member(key);
    numeric::Matrix a = read_member(key, [&] { return to_matrix(value); });
    check_entries(key, a);
    // Both sides must match: with 4 eigenvalues, a 4 x 3 matrix is refused as well as a 3 x 3 one.
    if (variables_ >= 0 && (a.rows() != variables_ || a.cols() != variables_))
        throw ValueError(std::string("the model's ") + key + " is " + std::to_string(a.rows()) + " x " +
                         std::to_string(a.cols()) + ": the loadings must be " + std::to_string(variables_) + " x " +
                         std::to_string(variables_) + ", as long as featValue");
    return a;
}

double ModelMapping::model_number(const char* key) {
    if (rules_ == ModelRules::Pca) return read_float(member(key), FloatRule::Float);
    py::object value = member(key);
    const double v = read_member(key, [&] { return read_float(value, FloatRule::Float); });
    // Infinity is above 0, so the finiteness test is needed beside the comparison.
    if (!std::isfinite(v) || !(v > 0))
        throw ValueError(std::string("the model's ") + key + " is " + shown(v) + ": a control limit must be a finite "
                         "number above 0");
    return v;
}

std::int64_t ModelMapping::K() {
    py::object value = member("K");
    if (rules_ == ModelRules::Pca) return read_integer(value, IntegerRule::Int);
    // Python's bool is a subclass of int, so True has to be excluded first or it would count as 1.
    // numpy is imported only for a value that isn't an int; a float such as 2.0 is refused.
    const bool whole = !PyBool_Check(value.ptr()) &&
                       (PyLong_Check(value.ptr()) ||
                        py::isinstance(value, py::module_::import("numpy").attr("integer")));
    if (!whole)
        throw TypeError("the model's K must be a whole number (the count of retained components), not " +
                        py::cast<std::string>(py::repr(value)));
    // An int beyond the int64 range arrives clamped, so 2**70 becomes the largest int64 and passes
    // the test below.
    const std::int64_t k = read_integer(value, IntegerRule::Index);
    if (k < 1) throw ValueError("the model's K is " + std::to_string(k) + ": it must be at least 1");
    return k;
}

std::int64_t model_lags(py::handle model) {
    py::object value;
    try {
        value = model[py::str("lags")];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt and the like go on
        return 0;
    }
    // Stricter than K: a numpy integer that isn't a Python int is refused here too.
    if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr()))
        throw ValueError("the model's lags must be an integer, got " + py::cast<std::string>(py::repr(value)));
    const std::int64_t lags = read_integer(value, IntegerRule::Index);
    if (lags < 0) throw ValueError("the model's lags must be 0 or more, got " + std::to_string(lags));
    return lags;
}

// Returns silently for 0 lags; a malformed lags member raises model_lags' own ValueError instead.
void refuse_lagged(py::handle model, const char* what) {
    const std::int64_t lags = model_lags(model);
    if (lags > 0)
        throw ValueError(std::string(what) + " takes static models only; this model has lags = " + std::to_string(lags) +
                         " (each row carries its " + std::to_string(lags) + " previous rows)");
}

Statistic read_test_type(py::handle obj, UnknownTestType unknown) {
    // The match is exact and case-sensitive, so "t2" falls through to the rule for unknown values,
    // as does an object that isn't a str.
    if (py::isinstance<py::str>(obj))
        for (const platform::StatisticKeys& keys : platform::kStatisticKeys)
            if (PyUnicode_CompareWithASCIIString(obj.ptr(), keys.name) == 0) return keys.statistic;
    if (unknown == UnknownTestType::IsT2) return Statistic::T2;
    throw ValueError("test_type must be 'T2', 'SPE' or 'FAI', got " + py::cast<std::string>(py::repr(obj)));
}

quorvel::engine::MissingMode read_missing_mode(py::handle obj) {
    using quorvel::engine::MissingMode;
    // A null handle is how bind_arguments marks an optional argument that was not given. An
    // explicit None is a real object, so it reaches the ValueError at the end.
    if (!obj) return MissingMode::Estimate;
    if (py::isinstance<py::str>(obj)) {
        if (PyUnicode_CompareWithASCIIString(obj.ptr(), "estimate") == 0) return MissingMode::Estimate;
        if (PyUnicode_CompareWithASCIIString(obj.ptr(), "nan") == 0) return MissingMode::Nan;
        if (PyUnicode_CompareWithASCIIString(obj.ptr(), "raise") == 0) return MissingMode::Raise;
    }
    throw ValueError("missing must be 'estimate', 'nan' or 'raise', got " + py::cast<std::string>(py::repr(obj)));
}

}  // namespace quorvel::python
