#include "quorvel/engine/simulation.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "quorvel/engine/diagnosis.hpp"
#include "quorvel/platform/parallel.hpp"
#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::engine {

namespace {

// Rows of the first batch of draws, doubled batch by batch up to the last: the workers start
// after a few microseconds, and later batches stay well ahead of them.
constexpr Index kFirstDrawRows = 256;
constexpr Index kMaxDrawRows = 16384;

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

SimulationOutcome simulate(const TestSetup& s, FaultPlan& plan, numeric::RandomSource& random,
                           const Deferred<std::vector<Index>>& lock, const Deferred<long>& K, platform::WorkerPool& pool,
                           std::vector<double*> error_columns, const std::function<void()>& poll) {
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

    if (error_columns.size() != static_cast<std::size_t>(m))
        throw std::invalid_argument("error storage for " + std::to_string(error_columns.size()) + " of " +
                                    std::to_string(m) + " variables");
    out.far_scores.reset(new double[static_cast<std::size_t>(N)]);
    out.error = std::move(error_columns);
    double* const* error = out.error.data();

    // A row's faulted positions, for the membership tests of the scores.
    std::vector<char> faulted(static_cast<std::size_t>(m), 0);
    for (Index v : plan.findex) faulted[static_cast<std::size_t>(v)] = 1;

    const std::size_t nworkers = pool.workers_for(N);
    // Each worker makes its own scratch on its own thread, so that no two workers' hot data
    // share a cache line (or an allocator arena).
    std::vector<std::unique_ptr<Worker>> workers(nworkers);

    // The magnitudes are drawn on the calling thread in growing batches; rows up to `ready`
    // have theirs. A failed draw releases the waiting workers, which then skip their rows.
    std::atomic<Index> ready{plan.draws_per_row > 0 ? 0 : N};
    std::atomic<bool> draws_failed{false};
    platform::RunOptions options;
    options.poll = poll;
    if (plan.draws_per_row > 0)
        options.lead = [&] {
            try {
                Index begin = 0, rows = kFirstDrawRows;
                while (begin < N) {
                    const Index end = rows < N - begin ? begin + rows : N;
                    draw_rows(plan, random, begin, end);
                    ready.store(end, std::memory_order_release);
                    ready.notify_all();
                    begin = end;
                    if (rows < kMaxDrawRows) rows *= 2;
                }
            } catch (...) {
                draws_failed.store(true, std::memory_order_relaxed);
                ready.store(N, std::memory_order_release);
                ready.notify_all();
                throw;
            }
        };

    auto row = [&](std::size_t wid, Index i) {
        for (Index r = ready.load(std::memory_order_acquire); r <= i; r = ready.load(std::memory_order_acquire))
            ready.wait(r, std::memory_order_acquire);
        if (draws_failed.load(std::memory_order_relaxed)) return;  // the run ends with the draw's error
        if (!workers[wid]) workers[wid] = std::make_unique<Worker>(m, nf);
        Worker& w = *workers[wid];
        const double* o = s.origin_row(i);
        s.scaled_row(i, w.data);
        // The fault row is the data plus a noise row that is zero outside the faulted variables;
        // adding that zero, rather than copying, gives +0.0 where the data holds -0.0.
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

        for (Index j = 0; j < m; ++j) {
            const double beta_new = w.iso.beta_row[j] * w.para_state[j];
            const double recon = (w.Y[j] - beta_new) * s.std[j] + s.mean[j];
            error[j][i] = o[s.origin_col(j)] - recon;
        }
    };
    pool.run(N, row, options);

    for (const auto& w : workers)
        if (w)
            for (std::size_t t = 0; t < nf; ++t) out.detected[t] += w->detected[t];
    return out;
}

}  // namespace quorvel::engine
