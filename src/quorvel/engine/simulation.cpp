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

// The fault magnitudes, drawn on the calling thread in growing batches while the workers run;
// rows up to `ready` have theirs. A failed draw releases the waiting workers, which then skip
// their rows, and the run ends with the draw's error.
class DrawsAhead {
public:
    DrawsAhead(FaultPlan& plan, numeric::RandomSource& random, Index N)
        : plan_(plan), random_(random), N_(N), ready_(plan.draws_per_row > 0 ? 0 : N) {}

    bool needed() const { return plan_.draws_per_row > 0; }

    // The calling thread's part of the run (platform::RunOptions::lead).
    void draw() {
        try {
            Index begin = 0, rows = kFirstDrawRows;
            while (begin < N_) {
                const Index end = rows < N_ - begin ? begin + rows : N_;
                draw_rows(plan_, random_, begin, end);
                release(end);
                begin = end;
                if (rows < kMaxDrawRows) rows *= 2;
            }
        } catch (...) {
            failed_.store(true, std::memory_order_relaxed);
            release(N_);
            throw;
        }
    }

    // Waits until row i has its magnitudes; false when the draws failed.
    bool wait_for(Index i) const {
        for (Index r = ready_.load(std::memory_order_acquire); r <= i; r = ready_.load(std::memory_order_acquire))
            ready_.wait(r, std::memory_order_acquire);
        return !failed_.load(std::memory_order_relaxed);
    }

private:
    void release(Index rows) {
        ready_.store(rows, std::memory_order_release);
        ready_.notify_all();
    }

    FaultPlan& plan_;
    numeric::RandomSource& random_;
    const Index N_;
    std::atomic<Index> ready_;
    std::atomic<bool> failed_{false};
};

// Row i of the test, faulted: the scaled data plus a noise row that is zero outside the faulted
// variables; adding that zero, rather than copying, gives +0.0 where the data holds -0.0.
void fault_row(const TestSetup& s, const FaultPlan& plan, Index i, Worker& w) {
    s.scaled_row(i, w.data);
    w.Y = w.data.array() + 0.0;
    for (std::size_t t = 0; t < plan.findex.size(); ++t) {
        const Index v = plan.findex[t];
        w.Y[v] = w.data[v] + plan.magnitude(s, i, t);
    }
}

// The named variables as flags (para_state), each checked against m; the count of those that
// were not faulted is returned, the faulted ones named are counted in w.detected.
std::size_t score_named(const FaultPlan& plan, const std::vector<char>& faulted, Index m, Worker& w) {
    if (w.iso.beta_row.size() != m)
        throw ShapeError("fault estimate of length " + std::to_string(w.iso.beta_row.size()) + " for " +
                         std::to_string(m) + " variables");
    w.para_state.setZero();
    for (Index v : w.iso.index) {
        if (v < 0 || v >= m)
            throw IndexError("index " + std::to_string(v) + " is out of bounds for axis 1 with size " +
                             std::to_string(m));
        w.para_state[v] = 1.0;
    }
    std::size_t d = 0;
    for (Index v : w.iso.index) d += faulted[static_cast<std::size_t>(v)] ? 1 : 0;
    for (std::size_t t = 0; t < plan.findex.size(); ++t)
        if (w.para_state[plan.findex[t]] != 0.0) ++w.detected[t];
    return w.iso.index.size() - d;
}

// Row i's reconstruction error per variable, in engineering units: the data less the faulty
// sample with the named variables' estimated faults removed.
void reconstruction_errors(const TestSetup& s, Index i, const Worker& w, double* const* error) {
    const double* o = s.origin_row(i);
    for (Index j = 0; j < w.Y.size(); ++j) {
        const double beta_new = w.iso.beta_row[j] * w.para_state[j];
        const double recon = (w.Y[j] - beta_new) * s.std[j] + s.mean[j];
        error[j][i] = o[s.origin_col(j)] - recon;
    }
}

}  // namespace

// Kept whole: the outcome's storage, the workers and the draws are set up for the one parallel
// loop that fills them, and read best beside it.
SimulationOutcome simulate(const TestSetup& s, FaultPlan& plan, numeric::RandomSource& random,
                           const Deferred<std::vector<Index>>& lock, const Deferred<long>& K, platform::WorkerPool& pool,
                           std::vector<double*> error_columns, const platform::StopCheck& stop) {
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

    // Each worker makes its own scratch on its own thread, so that no two workers' hot data
    // share a cache line (or an allocator arena).
    std::vector<std::unique_ptr<Worker>> workers(pool.workers_for(N));
    DrawsAhead draws(plan, random, N);
    platform::RunOptions options;
    options.stop = stop;
    if (draws.needed()) options.lead = [&draws] { draws.draw(); };

    pool.run(N, [&](std::size_t wid, Index i) {
        if (!draws.wait_for(i)) return;
        if (!workers[wid]) workers[wid] = std::make_unique<Worker>(m, nf);
        Worker& w = *workers[wid];
        fault_row(s, plan, i, w);
        diagnosis.isolate_sample(w.Y, w.iso, w.ws);
        out.far_scores[static_cast<std::size_t>(i)] = static_cast<double>(score_named(plan, faulted, m, w)) / far_den;
        reconstruction_errors(s, i, w, error);
    }, options);

    for (const auto& w : workers)
        if (w)
            for (std::size_t t = 0; t < nf; ++t) out.detected[t] += w->detected[t];
    return out;
}

}  // namespace quorvel::engine
