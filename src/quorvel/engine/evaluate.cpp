#include "quorvel/engine/evaluate.hpp"

namespace quorvel::engine {

Evaluation evaluate(PcaInputs& in, numeric::RandomSource& random, std::size_t threads, LoopRunner* runner) {
    Evaluation ev;
    ev.setup = prepare(in, random);
    const FaultPlan plan = plan_faults(ev.setup, in, random);

    // Read here, used only by the rows that need them; a failed read surfaces at that row.
    Deferred<std::vector<Index>> lock;
    Deferred<long> K;
    if (ev.setup.N > 0) {
        lock = in.lock_variable();
        K = in.model_K();
    }

    SimulationOutcome sim;
    auto loop = [&] { sim = simulate(ev.setup, plan, lock, K, threads); };
    if (runner)
        runner->run(loop);
    else
        loop();
    ev.result = make_result(std::move(sim));
    return ev;
}

}  // namespace quorvel::engine
