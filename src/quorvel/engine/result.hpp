#pragma once
// The result record of one evaluation: per-variable rates and reconstruction precision, the
// reconstruction error of every row and, on request, the test data used. Every number is
// rounded to 3 decimals.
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
    // N x m, row-major, rounded: error_data[v] is column v
    Index N = 0, m = 0;
    std::unique_ptr<double[]> error;
};

// Rates and precision from the simulated rows; N = 0 is a ZeroDivisionError. Consumes the
// outcome's error matrix (rounded in place, on `threads` threads) to keep one copy of it.
EvaluationResult make_result(SimulationOutcome&& sim, std::size_t threads = 1);

// Entry (row i, variable j) of the test data used, rounded: what "test_data" publishes.
double rounded_test_data(const TestSetup& s, Index i, Index j);

}  // namespace quorvel::engine
