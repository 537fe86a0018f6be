#include "quorvel/python/engine/diagnose.hpp"
#include "quorvel/python/signatures.hpp"

#include "quorvel/python/registry.hpp"

#include <pybind11/numpy.h>
#include <sys/mman.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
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
// From a few huge pages on, the mapping is aligned to them and asks for them: when many rows
// alarm and write it whole, the kernel then fills it a 2 MiB page at a time, not 4 KiB.
constexpr std::size_t kHugePage = std::size_t{1} << 21;

// What munmap needs later: the address and the length, which the array itself does not hand to its
// owner.
struct Mapping {
    void* pages;
    std::size_t bytes;
};

template <typename T>
py::array_t<T> zeroed(Index rows, Index cols) {
    const std::size_t bytes = static_cast<std::size_t>(rows * cols) * sizeof(T);
    if (bytes >= kMappedBytes) {
        const bool huge = bytes >= 2 * kHugePage;
        const std::size_t mapped = huge ? bytes + kHugePage : bytes;
        void* pages = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages != MAP_FAILED) {
            auto* mapping = new Mapping{pages, mapped};
            py::capsule owner(mapping, [](void* p) {
                auto* m = static_cast<Mapping*>(p);
                munmap(m->pages, m->bytes);
                delete m;
            });
            char* start = static_cast<char*>(pages);
            if (huge) {
                const auto at = reinterpret_cast<std::uintptr_t>(start);
                start += (kHugePage - at % kHugePage) % kHugePage;
                madvise(start, bytes, MADV_HUGEPAGE);  // advice only: without it, small pages
            }
            return py::array_t<T>({rows, cols}, reinterpret_cast<T*>(start), owner);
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
    if (!pool || pool->threads() != threads) {
        platform::give_back(std::move(pool));
        pool = platform::lend_pool(threads);
    }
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
    // A given width comes from the data, otherwise the length of Train_X_mean decides. Calling
    // again replaces the Diagnoser but leaves the worker pool.
    const Index cols = width ? *width : mapping_.model_vector("Train_X_mean").size();
    // The model's members are Python objects, read here with the lock held; rows run without it.
    diagnoser_ = std::make_unique<Diagnoser>(mapping_, cols, K_, options_);
}

py::array_t<double> PreparedDiagnosis::rows_of(py::handle rows) {
    if (!diagnoser_) prepare({});
    auto data = python::as_float_rows(rows);
    const auto cols = static_cast<Index>(data.shape(1));
    const Index m = diagnoser_->variables();
    if (cols != m)
        throw ShapeError("data has " + std::to_string(cols) + " columns and the model " + std::to_string(m) +
                         " variables");
    return data;
}

py::dict PreparedDiagnosis::run(py::handle rows) {
    const auto data = rows_of(rows);
    const auto N = static_cast<Index>(data.shape(0)), cols = static_cast<Index>(data.shape(1));
    const Index m = cols;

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

void PreparedDiagnosis::KeptRows::hold(Index rows, Index width) {
    // Sized for blocks like the last one: grown for a larger block, and given back when blocks
    // become much smaller (a monitor that caught up on hours of rows goes back to a few a poll),
    // so that the many monitors of a fleet do not each keep their largest block's arrays.
    if (width == m && rows <= capacity && 4 * rows >= capacity) return;
    // zeroed from the start, as run_alarmed leaves them after each call
    const auto cells = static_cast<std::size_t>(rows * width);
    capacity = rows;
    m = width;
    rbc = std::vector<double>(cells, 0.0);
    fault = std::vector<double>(cells, 0.0);
    reconstructed = std::vector<double>(static_cast<std::size_t>(rows), 0.0);
    isolated = std::make_unique<bool[]>(cells);
    missing = std::make_unique<bool[]>(cells);
}

namespace {

// The given rows of an N x m array, as a new array of their own.
template <typename T>
py::array_t<T> rows_taken(const T* from, const std::vector<Index>& rows, Index m) {
    py::array_t<T> out({static_cast<Index>(rows.size()), m});
    T* to = out.mutable_data();
    for (std::size_t t = 0; t < rows.size(); ++t) std::copy(from + rows[t] * m, from + (rows[t] + 1) * m, to + t * m);
    return out;
}

py::array_t<Index> indices(const std::vector<Index>& rows) {
    py::array_t<Index> out(static_cast<Index>(rows.size()));
    std::copy(rows.begin(), rows.end(), out.mutable_data());
    return out;
}

}  // namespace

py::dict PreparedDiagnosis::run_alarmed(py::handle rows) {
    const auto data = rows_of(rows);
    const auto N = static_cast<Index>(data.shape(0)), m = static_cast<Index>(data.shape(1));
    py::array_t<double> statistic(N);
    py::array_t<bool> alarm(N);
    std::vector<Index> alarmed, holes;
    Index unscored = 0;
    py::dict result;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(pool_->mu);
        kept_.hold(N, m);
        DiagnosisRows out{statistic.mutable_data(), alarm.mutable_data(), kept_.rbc.data(),
                          kept_.isolated.get(),     kept_.fault.data(),   kept_.reconstructed.data(),
                          kept_.missing.get(),      true};
        try {
            diagnoser_->run(DataView{data.data(), N, m, m, 1}, out, pool_->for_this_call(), python::interrupt_check());
        } catch (...) {
            kept_ = KeptRows{};  // written in part: made again, zeroed, by the next call
            throw;
        }
        unscored = diagnoser_->missing_report().unscored;
        const bool* a = alarm.data();
        for (Index i = 0; i < N; ++i)
            if (a[i]) alarmed.push_back(i);
        holes = diagnoser_->holes();
        {
            py::gil_scoped_acquire gil;
            result["alarmed"] = indices(alarmed);
            result["rbc"] = rows_taken(kept_.rbc.data(), alarmed, m);
            result["isolated"] = rows_taken(kept_.isolated.get(), alarmed, m);
            result["fault"] = rows_taken(kept_.fault.data(), alarmed, m);
            result["holes"] = indices(holes);
            result["missing"] = rows_taken(kept_.missing.get(), holes, m);
        }
        // only alarmed rows name anything, only rows with holes miss anything: zero again for the next call
        for (Index i : alarmed) {
            std::fill(kept_.isolated.get() + i * m, kept_.isolated.get() + (i + 1) * m, false);
            std::fill(kept_.fault.data() + i * m, kept_.fault.data() + (i + 1) * m, 0.0);
        }
        for (Index i : holes) std::fill(kept_.missing.get() + i * m, kept_.missing.get() + (i + 1) * m, false);
    }
    result["statistic"] = statistic;
    result["alarm"] = alarm;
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
