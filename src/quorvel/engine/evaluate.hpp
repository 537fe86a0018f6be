#pragma once
// One model test from start to end: preparation, fault plan, the per-sample loop, result.
#include <functional>

#include "quorvel/engine/result.hpp"

namespace quorvel::engine {

// Runs the per-sample loop; a caller that holds a lock the loop does not need (the Python
// runtime's) releases it around the call.
class LoopRunner {
public:
    virtual ~LoopRunner() = default;
    virtual void run(const std::function<void()>& loop) { loop(); }
    // Whether the caller can be asked, while the loop runs, to stop it (Ctrl-C): poll() then
    // throws the exception that ends the evaluation.
    virtual bool watches() const { return false; }
    virtual void poll() {}
};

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

Evaluation evaluate(PcaInputs& in, numeric::RandomSource& random, platform::WorkerPool& pool, LoopRunner* runner = nullptr,
                    ErrorStorage* errors = nullptr);
// The same on a pool of its own.
Evaluation evaluate(PcaInputs& in, numeric::RandomSource& random, std::size_t threads, LoopRunner* runner = nullptr);

}  // namespace quorvel::engine
