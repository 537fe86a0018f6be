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

    std::function<void()> poll;
    if (runner && runner->watches()) poll = [runner] { runner->poll(); };
    auto loop = [&] { ev.result = make_result(simulate(ev.setup, plan, lock, K, threads, poll), threads); };
    if (runner)
        runner->run(loop);
    else
        loop();
    return ev;
}

}  // namespace quorvel::engine
