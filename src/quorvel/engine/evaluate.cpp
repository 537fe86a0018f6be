/*
 * Prepares the setup and fault plan, reads the remaining inputs, then simulates the rows and turns
 * the outcome into a result, directly or under the caller's runner. All reads from the inputs come
 * before the loop, because a runner may release the Python runtime's lock around it.
 */
#include "quorvel/engine/evaluate.hpp"

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::engine {

Evaluation evaluate(PcaInputs& in, numeric::RandomSource& random, platform::WorkerPool& pool, LoopRunner* runner,
                    ErrorStorage* errors) {
    Evaluation ev;
    ev.setup = prepare(in, random);
    FaultPlan plan = plan_faults(ev.setup, in);

    // Read here, used only by the rows that need them; a failed read surfaces at that row.
    Deferred<std::vector<Index>> lock;
    Deferred<long> K;
    std::vector<double*> columns;
    std::unique_ptr<double[]> owned;
    const Index N = ev.setup.N, m = ev.setup.numbel_variable;
    if (N > 0) {
        lock = in.lock_variable(m);
        K = in.model_K();
        if (errors) {
            columns = errors->allocate(N, m);
        } else {
            owned.reset(new double[static_cast<std::size_t>(N * m)]);
            // Column j starts at j * N: with N = 100 the third begins at entry 200.
            for (Index j = 0; j < m; ++j) columns.push_back(owned.get() + j * N);
        }
    }

    std::function<void()> poll;
    if (runner && runner->watches()) poll = [runner] { runner->poll(); };
    std::function<void(Index)> column_done;
    if (errors) column_done = [errors](Index j) { errors->column_done(j); };
    auto loop = [&] {
        // The columns are moved away here, so a runner must not call the loop more than once.
        SimulationOutcome sim = simulate(ev.setup, plan, random, lock, K, pool, std::move(columns), poll);
        // The rates divide by N: with no rows, say which argument left none.
        if (sim.N == 0) throw ZeroDivisionError(no_rows_reason(ev.setup));
        ev.result = make_result(std::move(sim), pool, column_done);
    };
    if (runner)
        runner->run(loop);
    else
        loop();
    // Moving the pointer leaves the block where it is, so the column pointers stay valid. It is
    // null when the caller supplied the storage.
    ev.result.error_storage = std::move(owned);
    return ev;
}

Evaluation evaluate(PcaInputs& in, numeric::RandomSource& random, std::size_t threads, LoopRunner* runner) {
    platform::WorkerPool pool(threads);
    return evaluate(in, random, pool, runner);
}

}  // namespace quorvel::engine
