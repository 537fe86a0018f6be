#pragma once
// The fault simulation loop: inject the planned fault into every row, isolate it, score the
// isolation against the faulted variables, and keep each row's reconstruction error.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "quorvel/engine/fault_plan.hpp"
#include "quorvel/platform/parallel.hpp"
#include "quorvel/engine/setup.hpp"

namespace quorvel::engine {

struct SimulationOutcome {
    Index N = 0, m = 0;
    std::vector<Index> findex;
    std::vector<std::int64_t> detected;  // per entry of findex: rows in which it was isolated
    // Per-row results, written by the workers (left uninitialised until then, so that the
    // pages are first touched in parallel):
    std::unique_ptr<double[]> far_scores;  // N false-alarm scores
    // Test data minus its reconstruction: row i of variable j at error[j][i], in storage the
    // caller provides (m columns of N entries).
    std::vector<double*> error;
};

// Runs every row on the pool, drawing the fault magnitudes from `random` on the calling
// thread while the workers take the rows already drawn; deferred reads are used where the
// rows need them. `stop`, when given, is asked now and then whether to stop (platform::RunOptions).
SimulationOutcome simulate(const TestSetup& s, FaultPlan& plan, numeric::RandomSource& random,
                           const Deferred<std::vector<Index>>& lock, const Deferred<long>& K, platform::WorkerPool& pool,
                           std::vector<double*> error_columns, const platform::StopCheck& stop = {});

}  // namespace quorvel::engine
