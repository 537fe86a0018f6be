#include "quorvel/python/engine/diagnose.hpp"
#include "quorvel/python/signatures.hpp"

#include "quorvel/python/registry.hpp"

#include <pybind11/numpy.h>
#include <sys/mman.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "quorvel/engine/diagnose.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/parallel.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/arrays.hpp"
#include "quorvel/python/convert/engine_inputs.hpp"
#include "quorvel/python/convert/numbers.hpp"
#include "quorvel/python/engine/prepared_model.hpp"
#include "quorvel/python/interrupts.hpp"

namespace quorvel::python::engine {

using namespace quorvel::engine;
using numeric::Index;

namespace {

// An array of zeros that only the alarmed rows write. Fresh anonymous pages come zeroed and
// cost nothing until written, where np.zeros has the allocator clear memory it hands out again
// (as much as the whole array, every call).
constexpr std::size_t kMappedBytes = std::size_t{1} << 16;

struct Mapping {
    void* pages;
    std::size_t bytes;
};

template <typename T>
py::array_t<T> zeroed(Index rows, Index cols) {
    const std::size_t bytes = static_cast<std::size_t>(rows * cols) * sizeof(T);
    if (bytes >= kMappedBytes) {
        void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages != MAP_FAILED) {
            auto* mapping = new Mapping{pages, bytes};
            py::capsule owner(mapping, [](void* p) {
                auto* m = static_cast<Mapping*>(p);
                munmap(m->pages, m->bytes);
                delete m;
            });
            return py::array_t<T>({rows, cols}, static_cast<T*>(pages), owner);
        }
    }
    py::module_ np = py::module_::import("numpy");
    return py::array_t<T>(np.attr("zeros")(py::make_tuple(rows, cols), py::dtype::of<T>()));
}

DiagnoseMethod method_of(py::handle method) {
    if (py::isinstance<py::str>(method)) {
        if (PyUnicode_CompareWithASCIIString(method.ptr(), "engine") == 0) return DiagnoseMethod::Engine;
        if (PyUnicode_CompareWithASCIIString(method.ptr(), "rbc") == 0) return DiagnoseMethod::Rbc;
    }
    throw ValueError("method must be 'engine' or 'rbc', got " + py::cast<std::string>(py::repr(method)));
}

}  // namespace

platform::WorkerPool& KeptPool::for_this_call() {
    const std::size_t threads = platform::thread_count();
    if (!pool || pool->threads() != threads) pool = std::make_unique<platform::WorkerPool>(threads);
    return *pool;
}

namespace {

// The options but the limit, in the order diagnose reads its arguments.
DiagnoseOptions read_options(py::handle test_type, py::handle method, py::handle confidence, py::handle missing) {
    DiagnoseOptions options;
    options.missing = python::read_missing_mode(missing);
    options.statistic = test_type ? python::read_test_type(test_type, python::UnknownTestType::Refused) : Statistic::FAI;
    options.method = method ? method_of(method) : DiagnoseMethod::Engine;
    if (confidence) options.confidence = python::float_argument(confidence, "confidence");
    return options;
}

// The control limit: the caller's, else the model's own for the statistic.
double read_limit(python::ModelMapping& mapping, Statistic statistic, py::handle limit) {
    if (limit && !limit.is_none()) return python::float_argument(limit, "limit");
    const platform::StatisticKeys& keys = platform::keys_of(statistic);
    const auto refused = [&] {
        return ValueError(std::string("the model has no ") + keys.limit_key + ", the control limit of " + keys.name +
                          "; pass limit= to diagnose with another");
    };
    try {
        return mapping.model_number(keys.limit_key);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        throw refused();
    } catch (const KeyError&) {
        throw refused();
    }
}

}  // namespace

DiagnoseOptions read_diagnose_options(python::ModelMapping& mapping, py::handle test_type, py::handle method,
                                      py::handle limit, py::handle confidence, py::handle missing) {
    DiagnoseOptions options = read_options(test_type, method, confidence, missing);
    options.limit = read_limit(mapping, options.statistic, limit);
    return options;
}

PreparedDiagnosis::PreparedDiagnosis(py::handle model, py::handle test_type, py::handle method, py::handle limit,
                                     py::handle confidence, py::handle missing, std::shared_ptr<KeptPool> pool)
    : mapping_(model, python::ModelRules::Checked), pool_(pool ? std::move(pool) : std::make_shared<KeptPool>()) {
    options_ = read_options(test_type, method, confidence, missing);
    python::refuse_lagged(model, "diagnose");
    options_.limit = read_limit(mapping_, options_.statistic, limit);
    K_ = mapping_.K();
}

void PreparedDiagnosis::prepare(std::optional<Index> width) {
    const Index cols = width ? *width : mapping_.model_vector("Train_X_mean").size();
    // The model's members are Python objects, read here with the lock held; rows run without it.
    diagnoser_ = std::make_unique<Diagnoser>(mapping_, cols, K_, options_);
}

py::dict PreparedDiagnosis::run(py::handle rows) {
    if (!diagnoser_) prepare({});
    const auto data = python::as_float_rows(rows);
    const auto N = static_cast<Index>(data.shape(0)), cols = static_cast<Index>(data.shape(1));
    const Index m = diagnoser_->variables();
    if (cols != m)
        throw ShapeError("data has " + std::to_string(cols) + " columns and the model " + std::to_string(m) +
                         " variables");

    py::array_t<double> statistic(N), reconstructed(N), rbc({N, m});
    // Zeroed storage from the start: only the alarmed rows write.
    auto fault = zeroed<double>(N, m);
    auto isolated = zeroed<bool>(N, m);
    auto missing = zeroed<bool>(N, m);
    py::array_t<bool> alarm(N);
    DiagnosisRows out{statistic.mutable_data(), alarm.mutable_data(),         rbc.mutable_data(),
                      isolated.mutable_data(),  fault.mutable_data(),         reconstructed.mutable_data(),
                      missing.mutable_data(),   true};
    Index unscored = 0;
    {
        py::gil_scoped_release release;
        // The pool lives with the preparation: a stream of small blocks pays for its threads once.
        // Taken after the interpreter lock is let go, so that a call waiting here holds neither.
        std::lock_guard<std::mutex> lock(pool_->mu);
        // Ctrl-C (a signal handler that raises) ends the run between blocks of rows.
        diagnoser_->run(DataView{data.data(), N, cols, cols, 1}, out, pool_->for_this_call(), python::interrupt_check());
        unscored = diagnoser_->missing_report().unscored;
    }
    py::dict result;
    result["statistic"] = statistic;
    result["limit"] = py::float_(diagnoser_->limit());
    result["alarm"] = alarm;
    result["rbc"] = rbc;
    result["rbc_limit"] = python::to_numpy(diagnoser_->rbc_limit());
    result["isolated"] = isolated;
    result["fault"] = fault;
    result["reconstructed"] = reconstructed;
    result["missing"] = missing;
    result["unscored"] = py::int_(unscored);
    return result;
}

double PreparedDiagnosis::limit() {
    if (!diagnoser_) prepare({});
    return diagnoser_->limit();
}

Index PreparedDiagnosis::variables() {
    if (!diagnoser_) prepare({});
    return diagnoser_->variables();
}

py::object PreparedDiagnosis::rbc_limit() {
    if (!diagnoser_) prepare({});
    return python::to_numpy(diagnoser_->rbc_limit());
}

py::object diagnose_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments(signatures::diagnose, args, kwargs);
    if (PreparedModel* model = prepared_model(a[0]))
        return model->diagnosis(a[2], a[3], a[4], a[5], a[6])->run(a[1]);
    PreparedDiagnosis prepared(a[0], a[2], a[3], a[4], a[5], a[6]);
    const auto data = python::as_float_rows(a[1]);
    // Prepared for the data's width, so that a model of another width fails as score fails.
    prepared.prepare(static_cast<Index>(data.shape(1)));
    return prepared.run(data);
}

}  // namespace quorvel::python::engine
