#pragma once
// The fault simulation loop: inject the planned fault into every row, isolate it, score the
// isolation against the faulted variables, and keep each row's reconstruction error.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "quorvel/engine/fault_plan.hpp"
#include "quorvel/engine/setup.hpp"

namespace quorvel::engine {

struct SimulationOutcome {
    Index N = 0, m = 0;
    std::vector<Index> findex;
    std::vector<std::int64_t> detected;  // per entry of findex: rows in which it was isolated
    // Per-row results, written by the workers (left uninitialised until then, so that the
    // pages are first touched in parallel):
    std::unique_ptr<double[]> far_scores;  // N false-alarm scores
    std::unique_ptr<double[]> error;       // N x m, row-major: test data minus its reconstruction
};

// Runs every row on `threads` threads; deferred reads are used where the rows need them.
// `poll`, when given, is asked now and then whether to stop (see for_each_sample).
SimulationOutcome simulate(const TestSetup& s, const FaultPlan& plan, const Deferred<std::vector<Index>>& lock,
                           const Deferred<long>& K, std::size_t threads, const std::function<void()>& poll = {});

}  // namespace quorvel::engine
