#include "quorvel/engine/simulation.hpp"

#include <memory>
#include <optional>
#include <string>

#include "quorvel/engine/diagnosis.hpp"
#include "quorvel/engine/parallel.hpp"
#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::engine {

namespace {

// Scratch of one worker, reused from row to row.
struct Worker {
    Vector data, Y;
    Vector para_state;
    SampleIsolation iso;
    IsolationWorkspace ws;
    std::vector<std::int64_t> detected;
    explicit Worker(Index m, std::size_t nf) : data(m), Y(m), para_state(m), detected(nf, 0) {}
};

}  // namespace

SimulationOutcome simulate(const TestSetup& s, const FaultPlan& plan, const Deferred<std::vector<Index>>& lock,
                           const Deferred<long>& K, std::size_t threads, const std::function<void()>& poll) {
    SimulationOutcome out;
    out.N = s.N;
    out.m = s.numbel_variable;
    out.findex = plan.findex;
    out.detected.assign(plan.findex.size(), 0);
    if (s.N == 0) return out;

    const Index m = s.numbel_variable;
    const Index N = s.N;
    const std::size_t nf = plan.findex.size();
    // Only the false-alarm score of a row reaches the result (through its mean); the rates of
    // detection are counts of the rows that named each faulted variable.
    const double far_den = static_cast<double>(m - static_cast<Index>(nf)) + 1e-4;

    // The factors of the tested statistic; shape faults of the model surface here, at the first row.
    const isolation::LarsFactors factors(s.lars_X(), s.lars_D(), s.lars_DIAG());
    const Diagnosis diagnosis(s, factors, lock, K);

    out.far_scores.reset(new double[static_cast<std::size_t>(N)]);
    out.error.reset(new double[static_cast<std::size_t>(N * m)]);

    // A row's faulted positions, for the membership tests of the scores.
    std::vector<char> faulted(static_cast<std::size_t>(m), 0);
    for (Index v : plan.findex) faulted[static_cast<std::size_t>(v)] = 1;

    const std::size_t nworkers = workers_for(N, threads);
    // Each worker makes its own scratch on its own thread, so that no two workers' hot data
    // share a cache line (or an allocator arena).
    std::vector<std::unique_ptr<Worker>> workers(nworkers);

    auto row = [&](std::size_t wid, Index i) {
        if (!workers[wid]) workers[wid] = std::make_unique<Worker>(m, nf);
        Worker& w = *workers[wid];
        const double* o = s.origin_row(i);
        for (Index j = 0; j < m; ++j) w.data[j] = (o[s.origin_col(j)] - s.mean[j]) / s.std[j];
        // Fault_noise row: zero outside the faulted variables
        w.Y = w.data.array() + 0.0;
        for (std::size_t t = 0; t < nf; ++t) {
            const Index v = plan.findex[t];
            w.Y[v] = w.data[v] + plan.magnitude(s, i, t);
        }

        diagnosis.isolate_sample(w.Y, w.iso, w.ws);
        if (w.iso.beta_row.size() != m)
            throw ShapeError("fault estimate of length " + std::to_string(w.iso.beta_row.size()) +
                             " for " + std::to_string(m) + " variables");

        w.para_state.setZero();
        for (Index v : w.iso.index) {
            if (v < 0 || v >= m)
                throw IndexError("index " + std::to_string(v) + " is out of bounds for axis 1 with size " +
                                 std::to_string(m));
            w.para_state[v] = 1.0;
        }
        std::size_t d = 0;
        for (Index v : w.iso.index) d += faulted[static_cast<std::size_t>(v)] ? 1 : 0;
        const std::size_t a = w.iso.index.size() - d;
        out.far_scores[static_cast<std::size_t>(i)] = static_cast<double>(a) / far_den;
        for (std::size_t t = 0; t < nf; ++t)
            if (w.para_state[plan.findex[t]] != 0.0) ++w.detected[t];

        double* err = out.error.get() + i * m;
        for (Index j = 0; j < m; ++j) {
            const double beta_new = w.iso.beta_row[j] * w.para_state[j];
            const double recon = (w.Y[j] - beta_new) * s.std[j] + s.mean[j];
            err[j] = o[s.origin_col(j)] - recon;
        }
    };
    for_each_sample(N, nworkers, row, poll);

    for (const auto& w : workers)
        if (w)
            for (std::size_t t = 0; t < nf; ++t) out.detected[t] += w->detected[t];
    return out;
}

}  // namespace quorvel::engine
