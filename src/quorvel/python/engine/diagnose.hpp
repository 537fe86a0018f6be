#pragma once
// diagnose's preparation kept for a stream of blocks under one model (the live monitor): the
// model's factors, the contributions' limits and the worker pool are made once.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>

#include "quorvel/engine/diagnose.hpp"
#include "quorvel/platform/parallel.hpp"
#include "quorvel/python/convert/engine_inputs.hpp"

namespace quorvel::python::engine {

namespace py = pybind11;

// A worker pool kept between calls, and the lock that lets one call at a time use it (and what
// it runs on: a preparation's setup holds the rows of its current call).
struct KeptPool {
    std::mutex mu;
    std::unique_ptr<platform::WorkerPool> pool;  // lent (platform::lend_pool), given back with this
    // The pool for this call's thread count (QUORVEL_THREADS, read at each call); mu held.
    platform::WorkerPool& for_this_call();
    KeptPool() = default;
    KeptPool(const KeptPool&) = delete;
    KeptPool& operator=(const KeptPool&) = delete;
    ~KeptPool() { platform::give_back(std::move(pool)); }
};

// diagnose's options as it reads its arguments: the limit the caller's or else the model's own.
quorvel::engine::DiagnoseOptions read_diagnose_options(python::ModelMapping& mapping, py::handle test_type,
                                                       py::handle method, py::handle limit, py::handle confidence,
                                                       py::handle missing);

class PreparedDiagnosis {
public:
    // Reads the options and the model's limit and K as diagnose does. `pool` is shared with
    // other preparations of the same model when given.
    PreparedDiagnosis(py::handle model, py::handle test_type, py::handle method, py::handle limit,
                      py::handle confidence, py::handle missing = py::handle(),
                      std::shared_ptr<KeptPool> pool = nullptr);
    // The model's factors for rows of `width` columns (by default its own variable count).
    void prepare(std::optional<numeric::Index> width);
    // diagnose's result for these rows.
    py::dict run(py::handle rows);
    // The same diagnosis, with only what a stream of rows keeps of it: each row's statistic and
    // alarm; the alarmed rows (ascending) with their contributions, named variables and faults; the
    // rows with missing cells with their missing ones. The whole arrays are written to storage kept
    // from call to call and cleared again where written, so that a call neither maps nor clears pages.
    py::dict run_alarmed(py::handle rows);
    const quorvel::engine::DiagnoseOptions& options() const { return options_; }

    // What every run's result repeats, known from the preparation: the limit, the model's
    // variable count and each variable's contribution limit.
    double limit();
    numeric::Index variables();
    py::object rbc_limit();

private:
    // The rows as a block of the model's width, prepared first.
    py::array_t<double> rows_of(py::handle rows);
    // The whole arrays of run_alarmed, zero where nothing is named (isolated, fault) or missing.
    struct KeptRows {
        numeric::Index capacity = 0, m = 0;
        std::vector<double> rbc, fault, reconstructed;
        std::unique_ptr<bool[]> isolated, missing;
        void hold(numeric::Index rows, numeric::Index width);
    };

    python::ModelMapping mapping_;
    quorvel::engine::DiagnoseOptions options_;
    std::int64_t K_ = 0;
    std::unique_ptr<quorvel::engine::Diagnoser> diagnoser_;
    std::shared_ptr<KeptPool> pool_;
    KeptRows kept_;  // run_alarmed's, used with pool_->mu held
};

}  // namespace quorvel::python::engine
