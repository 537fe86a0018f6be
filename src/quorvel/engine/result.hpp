#pragma once
// The result record of one evaluation: per-variable rates and reconstruction precision, the
// reconstruction error of every row and, on request, the test data used. Every number is
// rounded to 3 decimals.
#include <functional>
#include <vector>

#include "quorvel/engine/setup.hpp"
#include "quorvel/engine/simulation.hpp"

namespace quorvel::engine {

struct EvaluationResult {
    // With no faulted variable both rate lists hold integer zeros; otherwise floats.
    bool rates_are_integer_zeros = false;
    std::vector<double> fdr_variable;
    std::vector<double> far_variable;
    std::vector<double> Reconstruction_precision;
    // N x m, rounded: error_data[v] is column v, held in the storage the loop wrote
    Index N = 0, m = 0;
    std::vector<double*> error_columns;
    std::unique_ptr<double[]> error_storage;  // when the evaluation provided it
    double error(Index i, Index j) const { return error_columns[static_cast<std::size_t>(j)][i]; }
};

// Rates and precision from the simulated rows; N = 0 is a ZeroDivisionError. Consumes the
// outcome's error columns (rounded in place, a column per task on the pool) to keep one
// copy of them; `column_done(j)`, when given, is called on the worker that finished column j.
EvaluationResult make_result(SimulationOutcome&& sim, platform::WorkerPool& pool,
                             const std::function<void(Index)>& column_done = {});

// Entry (row i, variable j) of the test data used, rounded: what "test_data" publishes.
double rounded_test_data(const TestSetup& s, Index i, Index j);

}  // namespace quorvel::engine
