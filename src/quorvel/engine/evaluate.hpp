#pragma once
// One model test from start to end: preparation, fault plan, the per-sample loop, result.
// Prepared and run apart, like Diagnoser: the preparation reads the caller's inputs, the run
// reads nothing of them, so a caller that holds a lock the loop does not need (the Python
// runtime's) holds it for the one and releases it around the other.
#include <functional>
#include <memory>
#include <vector>

#include "quorvel/engine/fault_plan.hpp"
#include "quorvel/engine/result.hpp"

namespace quorvel::engine {

struct Evaluation {
    TestSetup setup;  // keeps the test data view the result's "test_data" reads
    EvaluationResult result;
};

// Where the rows' reconstruction errors go: m columns of N entries each, made before the loop
// on the calling thread. Without one the result holds its own.
class ErrorStorage {
public:
    virtual ~ErrorStorage() = default;
    virtual std::vector<double*> allocate(Index N, Index m) = 0;
    // Column j holds its published (rounded) values; called once per column, on a worker.
    virtual void column_done(Index /*j*/) {}
};

// Everything the loop needs, read from the inputs: the setup, the fault plan, the reads only
// some rows use (a failed one surfaces at such a row) and the error columns.
struct PreparedEvaluation {
    Evaluation ev;
    FaultPlan plan;
    Deferred<std::vector<Index>> lock;
    Deferred<long> K;
    std::vector<double*> columns;
    std::unique_ptr<double[]> owned;  // the columns, when no ErrorStorage holds them
    ErrorStorage* errors = nullptr;
};

PreparedEvaluation prepare_evaluation(PcaInputs& in, numeric::RandomSource& random, ErrorStorage* errors = nullptr);

// The per-sample loop and the result on the pool; `stop` as platform::RunOptions::stop (when it
// says stop, the run ends with platform::Stopped). ZeroDivisionError, naming the argument, when no row is left.
Evaluation run_evaluation(PreparedEvaluation&& prepared, numeric::RandomSource& random, platform::WorkerPool& pool,
                          const platform::StopCheck& stop = {});

// Both at once.
Evaluation evaluate(PcaInputs& in, numeric::RandomSource& random, platform::WorkerPool& pool,
                    ErrorStorage* errors = nullptr);
// The same on a pool of its own.
Evaluation evaluate(PcaInputs& in, numeric::RandomSource& random, std::size_t threads);

}  // namespace quorvel::engine
