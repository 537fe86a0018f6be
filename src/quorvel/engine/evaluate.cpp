/*
 * Runs one model test in two stages joined by a PreparedEvaluation. Preparation builds the setup,
 * then the fault plan from it, then one error column per variable; the run consumes all of that,
 * simulates the rows and turns the outcome into a result. The evaluate overloads chain both
 * stages.
 */
#include "quorvel/engine/evaluate.hpp"

#include "quorvel/engine/simulation.hpp"
#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::engine {

PreparedEvaluation prepare_evaluation(PcaInputs& in, numeric::RandomSource& random, ErrorStorage* errors) {
    PreparedEvaluation p;
    p.ev.setup = prepare(in, random);
    p.plan = plan_faults(p.ev.setup, in);
    p.errors = errors;
    const Index N = p.ev.setup.N, m = p.ev.setup.numbel_variable;
    // With no rows, lock, K and the columns stay empty, and the run later throws.
    if (N > 0) {
        p.lock = in.lock_variable(m);
        p.K = in.model_K();
        if (errors) {
            p.columns = errors->allocate(N, m);
        } else {
            // One block, column after column: with N = 100, column 2 starts at offset 200.
            p.owned.reset(new double[static_cast<std::size_t>(N * m)]);
            for (Index j = 0; j < m; ++j) p.columns.push_back(p.owned.get() + j * N);
        }
    }
    return p;
}

Evaluation run_evaluation(PreparedEvaluation&& p, numeric::RandomSource& random, platform::WorkerPool& pool,
                          const platform::StopCheck& stop) {
    Evaluation ev = std::move(p.ev);
    SimulationOutcome sim = simulate(ev.setup, p.plan, random, p.lock, p.K, pool, std::move(p.columns), stop);
    // The rates divide by N: with no rows, say which argument left none.
    if (sim.N == 0) throw ZeroDivisionError(no_rows_reason(ev.setup));
    std::function<void(Index)> column_done;
    if (p.errors) column_done = [errors = p.errors](Index j) { errors->column_done(j); };
    ev.result = make_result(std::move(sim), pool, column_done);
    // Moving the owner leaves the buffer in place, so the column pointers given to simulate stay
    // valid; null when an ErrorStorage supplied them.
    ev.result.error_storage = std::move(p.owned);
    return ev;
}

Evaluation evaluate(PcaInputs& in, numeric::RandomSource& random, platform::WorkerPool& pool, ErrorStorage* errors) {
    return run_evaluation(prepare_evaluation(in, random, errors), random, pool);
}

Evaluation evaluate(PcaInputs& in, numeric::RandomSource& random, std::size_t threads) {
    platform::WorkerPool pool(threads);
    return evaluate(in, random, pool);
}

}  // namespace quorvel::engine
