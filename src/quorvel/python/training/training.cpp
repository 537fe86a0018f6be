/*
 * Carries calls from Python into the fitting and scoring code and turns the results back into
 * Python objects. The entry points bind their raw arguments by position and convert them with the
 * interpreter lock held; fitting and scoring then run without the lock, and the answer is built
 * once it is taken back. Fitting returns a plain dict of lists and numbers, which can go straight
 * to scoring or be wrapped with point names and lock flags into a stored document.
 */
#include "quorvel/python/training/training.hpp"

#include <pybind11/numpy.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/engine/parallel.hpp"
#include "quorvel/engine/score.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/arrays.hpp"
#include "quorvel/python/function.hpp"
#include "quorvel/training/fit.hpp"

namespace quorvel::training {

namespace py = pybind11;

namespace {

// A list made with a size starts with empty slots, so the loop has to fill each one before Python
// code sees the list.
py::list list_of(const Vector& v) {
    py::list out(static_cast<std::size_t>(v.size()));
    for (Index i = 0; i < v.size(); ++i) out[static_cast<std::size_t>(i)] = py::float_(v[i]);
    return out;
}

py::list rows_of(const Matrix& a) {
    py::list out(static_cast<std::size_t>(a.rows()));
    for (Index i = 0; i < a.rows(); ++i) out[static_cast<std::size_t>(i)] = list_of(a.row(i).transpose());
    return out;
}

double as_double(py::handle obj, const char* name) {
    const double v = PyFloat_AsDouble(obj.ptr());
    // -1.0 is both a proper value and the failure mark, so only a pending Python error tells them
    // apart. It is cleared because the TypeError thrown next takes its place.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw TypeError(std::string(name) + " must be a number, not " + Py_TYPE(obj.ptr())->tp_name);
    }
    return v;
}

// Takes integer-like objects, NumPy integers included, but not 2.0, and refuses a bool although
// Python counts it as an int. Values beyond 64 bits are clamped: 10**30 becomes LLONG_MAX, so as a
// locked position it fails the range check like other large numbers.
std::int64_t as_count(py::handle obj, const char* name) {
    if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
        throw TypeError(std::string(name) + " must be an integer, not " + Py_TYPE(obj.ptr())->tp_name);
    int overflow = 0;
    // PyNumber_Index returns a new reference, so it is stolen here; borrowing it would leak the
    // object.
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!i) throw py::error_already_set();
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // On overflow the conversion also returns -1 but sets no Python error, so that case passes
    // this test and reaches the clamp below.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

py::object fit_model(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments("fit_model", {"data", "K", "variance", "confidence"}, 1, args, kwargs);
    FitOptions options;
    // An omitted argument is a null entry. K may also be None, which leaves the option at its
    // initial value; None for variance or confidence reaches as_double and is a TypeError.
    if (a[1] && !a[1].is_none()) options.K = as_count(a[1], "K");
    if (a[2]) options.variance = as_double(a[2], "variance");
    if (a[3]) options.confidence = as_double(a[3], "confidence");
    // float64 C order, read in place when it already is
    const auto data = python::as_float_rows(a[0]);
    const auto rows = static_cast<Index>(data.shape(0)), cols = static_cast<Index>(data.shape(1));
    // The view only borrows the buffer, so data must live until the fit is done. In packed C order
    // the next row lies cols values on and the next column one value on.
    const HistoryView view{data.data(), rows, cols, cols, 1};

    // Declared outside the block because the dict below is built from it after the closing brace
    // has taken the lock back.
    FittedModel f;
    {
        py::gil_scoped_release release;
        f = training::fit_model(view, options);
    }
    py::dict out;
    out["Train_X_mean"] = list_of(f.Train_X_mean);
    out["Train_X_std"] = list_of(f.Train_X_std);
    out["featValue"] = list_of(f.featValue);
    out["featVec"] = rows_of(f.featVec);
    out["T2CUL_99"] = py::float_(f.T2CUL_99);
    out["QCUL_99"] = py::float_(f.QCUL_99);
    out["FAICUL_99"] = py::float_(f.FAICUL_99);
    out["K"] = py::int_(f.K);
    return out;
}

// A model mapping read member by member, as the engine reads it.
class PyModel final : public engine::ModelSource {
public:
    // Holds its own reference to the mapping. The reads call into Python, so they need the
    // interpreter lock.
    explicit PyModel(py::handle model) : model_(py::reinterpret_borrow<py::object>(model)) {}
    Vector model_vector(const char* key) override { return python::to_vector(model_[py::str(key)]); }
    Matrix model_matrix(const char* key) override { return python::to_matrix(model_[py::str(key)]); }
    // Converts as Python's float() does, so a record holding the text "2.5" gives 2.5, where
    // as_double would refuse it.
    double model_number(const char* key) override {
        return py::float_(py::object(model_[py::str(key)])).cast<double>();
    }
    // The record's own K, by the runtime's integer conversion ("2", 2 and 2.7 are 2).
    std::int64_t K() { return python::clamped_long(model_[py::str("K")]); }

private:
    py::object model_;
};

engine::Statistic statistic_of(py::handle test_type) {
    if (py::isinstance<py::str>(test_type)) {
        // Compared as text: a str without a UTF-8 form (a lone surrogate) is just not one of them.
        if (PyUnicode_CompareWithASCIIString(test_type.ptr(), "T2") == 0) return engine::Statistic::T2;
        if (PyUnicode_CompareWithASCIIString(test_type.ptr(), "SPE") == 0) return engine::Statistic::SPE;
        if (PyUnicode_CompareWithASCIIString(test_type.ptr(), "FAI") == 0) return engine::Statistic::FAI;
    }
    // repr escapes a lone surrogate, so even a str without a UTF-8 form can be quoted in the
    // message.
    throw ValueError("test_type must be 'T2', 'SPE' or 'FAI', got " + py::cast<std::string>(py::repr(test_type)));
}

py::object score(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments("score", {"model", "data", "test_type"}, 3, args, kwargs);
    // Checked before the model and the data are touched, so a misspelt statistic is reported
    // without converting a large array first.
    const engine::Statistic statistic = statistic_of(a[2]);
    PyModel model(a[0]);
    const std::int64_t k = model.K();
    // float64 C order, read in place when it already is
    const auto data = python::as_float_rows(a[1]);
    const auto rows = static_cast<Index>(data.shape(0)), cols = static_cast<Index>(data.shape(1));
    const engine::DataView view{data.data(), rows, cols, cols, 1};
    // The model's members are Python objects, read with the lock held; the rows run without it.
    const engine::TestSetup setup = engine::prepare_score(model, view, statistic, k);
    Vector out;
    {
        py::gil_scoped_release release;
        engine::WorkerPool pool(engine::thread_count());
        out = engine::score_rows(setup, pool);
    }
    return python::to_numpy(out);
}

// `locked` entries are point names or 0-based positions.
std::vector<bool> lock_flags(const std::vector<std::string>& names, py::handle locked) {
    std::vector<bool> flags(names.size(), false);
    for (py::handle item : py::iter(locked)) {
        // A str is a name even when it looks like a number: "0" is searched among the names, while
        // 0 is the first position. Listing a point twice just sets its flag again.
        if (py::isinstance<py::str>(item)) {
            const std::string name = py::cast<std::string>(item);
            std::size_t i = 0;
            while (i < names.size() && names[i] != name) ++i;
            if (i == names.size()) throw ValueError("locked point '" + name + "' is not one of the points");
            flags[i] = true;
        } else {
            const std::int64_t i = as_count(item, "a locked position");
            if (i < 0 || i >= static_cast<std::int64_t>(names.size()))
                throw ValueError("locked position " + std::to_string(i) + " is outside 0 .. " +
                                 std::to_string(names.size() - 1));
            flags[static_cast<std::size_t>(i)] = true;
        }
    }
    return flags;
}

py::object model_document(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments("model_document", {"model", "points", "locked"}, 2, args, kwargs);
    py::object model = a[0];
    const std::size_t m = py::len(model[py::str("featValue")]);
    // A str is itself iterable, so "AB" would otherwise pass as the two points A and B.
    if (py::isinstance<py::str>(a[1])) throw TypeError("points must be a sequence of names, not a str");
    std::vector<std::string> names;
    for (py::handle p : py::iter(a[1])) {
        if (!py::isinstance<py::str>(p))
            throw TypeError("point " + std::to_string(names.size()) + " must be a str, not " + Py_TYPE(p.ptr())->tp_name);
        names.push_back(py::cast<std::string>(p));
        // Compares the newest name with those before it: a, b, a stops at the third and reports
        // positions 0 and 2. lock_flags marks only the first match, so it needs names that differ.
        for (std::size_t j = 0; j + 1 < names.size(); ++j)
            if (names[j] == names.back())
                throw ValueError("points " + std::to_string(j) + " and " + std::to_string(names.size() - 1) +
                                 " have the same name '" + names.back() + "'");
    }
    if (names.size() != m)
        throw ValueError(std::to_string(names.size()) + " points for a model of " + std::to_string(m) + " variables");
    const std::vector<bool> flags = a[2] ? lock_flags(names, a[2]) : std::vector<bool>(m, false);

    py::list info;
    for (std::size_t i = 0; i < m; ++i) {
        py::dict entry;
        entry["name"] = py::str(names[i]);
        entry["lock"] = py::bool_(flags[i]);
        info.append(entry);
    }
    py::dict para;
    // The document refers to the caller's model object and does not copy it, so a later change to
    // the model shows in the document too.
    para["Model_info"] = model;
    py::dict doc;
    doc["algorithm"] = py::str("PCA");
    doc["pointInfo"] = info;
    doc["para"] = para;
    return doc;
}

}  // namespace

// The defaults in the help texts are only text. An omitted argument leaves the initial value in
// FitOptions, so the two have to be changed together.
void register_training(py::module_& m) {
    python::def_raw(m, "fit_model", &fit_model,
                 "fit_model(data, K=None, variance=0.85, confidence=0.99)\n\n"
                 "Fits a PCA monitoring model to history (rows samples, columns variables) and\n"
                 "returns the model record the engine reads, with its control limits.\n");
    python::def_raw(m, "score", &score,
                 "score(model, data, test_type)\n\n"
                 "The statistic 'T2', 'SPE' or 'FAI' of every row of data under the model, with\n"
                 "the model's own K retained components; one value per row.\n");
    python::def_raw(m, "model_document", &model_document,
                 "model_document(model, points, locked=())\n\n"
                 "The stored document of a PCA model: its points in variable order, the locked\n"
                 "ones (names or positions) flagged.\n");
}

}  // namespace quorvel::training
