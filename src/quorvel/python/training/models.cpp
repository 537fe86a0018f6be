#include "quorvel/python/registry.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/platform/parallel.hpp"
#include "quorvel/engine/score.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/engine_inputs.hpp"
#include "quorvel/python/convert/numbers.hpp"
#include "quorvel/python/convert/arrays.hpp"
#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/training/fit.hpp"

namespace quorvel::python::training {

using namespace quorvel::training;

using numeric::Index;
using numeric::Matrix;
using numeric::Vector;

namespace {

// The members as plain lists of floats, rows first.
py::object list_of(const Vector& v) { return python::to_numpy(v).attr("tolist")(); }
py::object rows_of(const Matrix& a) { return python::to_numpy(a).attr("tolist")(); }

}  // namespace

py::object fit_model_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments("fit_model", {"data", "K", "variance", "confidence"}, 1, args, kwargs);
    FitOptions options;
    if (a[1] && !a[1].is_none()) options.K = python::integer_argument(a[1], "K");
    if (a[2]) options.variance = python::float_argument(a[2], "variance");
    if (a[3]) options.confidence = python::float_argument(a[3], "confidence");
    // float64 C order, read in place when it already is
    const auto data = python::as_float_rows(a[0]);
    const HistoryView view{data.data(), static_cast<Index>(data.shape(0)), static_cast<Index>(data.shape(1)),
                           static_cast<Index>(data.shape(1)), 1};

    FittedModel f;
    {
        py::gil_scoped_release release;
        f = quorvel::training::fit_model(view, options);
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

py::object score_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments("score", {"model", "data", "test_type"}, 3, args, kwargs);
    const quorvel::engine::Statistic statistic = python::read_test_type(a[2], python::UnknownTestType::Refused);
    python::ModelMapping model(a[0]);
    const std::int64_t k = model.K();
    // float64 C order, read in place when it already is
    const auto data = python::as_float_rows(a[1]);
    const auto rows = static_cast<Index>(data.shape(0)), cols = static_cast<Index>(data.shape(1));
    const quorvel::engine::DataView view{data.data(), rows, cols, cols, 1};
    // The model's members are Python objects, read with the lock held; the rows run without it.
    const quorvel::engine::TestSetup setup = quorvel::engine::prepare_score(model, view, statistic, k);
    Vector out;
    {
        py::gil_scoped_release release;
        platform::WorkerPool pool(platform::thread_count());
        out = quorvel::engine::score_rows(setup, pool);
    }
    return python::to_numpy(out);
}

namespace {

// A point's name as stored (UTF-8); one that cannot be, such as a lone surrogate, is named.
std::string stored_name(py::handle p, const std::string& what) {
    try {
        return python::utf8_of(p);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        const auto at = py::cast<long long>(e.value().attr("start"));
        throw ValueError(what + " " + py::cast<std::string>(py::repr(p)) + " cannot be stored: the character at " +
                         std::to_string(at) + " is a lone surrogate, not text");
    }
}

// `locked` entries are point names or 0-based positions.
std::vector<bool> lock_flags(const std::vector<std::string>& names, py::handle locked) {
    std::vector<bool> flags(names.size(), false);
    for (py::handle item : py::iter(locked)) {
        if (py::isinstance<py::str>(item)) {
            const std::string name = stored_name(item, "locked point");
            std::size_t i = 0;
            while (i < names.size() && names[i] != name) ++i;
            if (i == names.size()) throw ValueError("locked point '" + name + "' is not one of the points");
            flags[i] = true;
        } else {
            const std::int64_t i = python::integer_argument(item, "a locked position");
            if (i < 0 || i >= static_cast<std::int64_t>(names.size()))
                throw ValueError("locked position " + std::to_string(i) + " is outside 0 .. " +
                                 std::to_string(names.size() - 1));
            flags[static_cast<std::size_t>(i)] = true;
        }
    }
    return flags;
}

}  // namespace

py::object build_document_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments("model_document", {"model", "points", "locked"}, 2, args, kwargs);
    py::object model = a[0];
    const std::size_t m = py::len(model[py::str("featValue")]);
    if (py::isinstance<py::str>(a[1])) throw TypeError("points must be a sequence of names, not a str");
    std::vector<std::string> names;
    for (py::handle p : py::iter(a[1])) {
        if (!py::isinstance<py::str>(p))
            throw TypeError("point " + std::to_string(names.size()) + " must be a str, not " + Py_TYPE(p.ptr())->tp_name);
        names.push_back(stored_name(p, "point " + std::to_string(names.size())));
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
    para["Model_info"] = model;
    py::dict doc;
    doc["algorithm"] = py::str("PCA");
    doc["pointInfo"] = info;
    doc["para"] = para;
    return doc;
}

}  // namespace quorvel::python::training
