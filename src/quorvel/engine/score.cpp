#include "quorvel/engine/score.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/numeric/wide.hpp"

namespace quorvel::engine {

namespace {

// Rows scored together: one product of the block's scaled rows with the statistic's factor.
// Blocks start at fixed rows, whatever the thread count.
constexpr Index kScoreBlock = 256;

// A matrix in row order, its rows padded to whole vectors with zero columns, as the wide
// products take their right-hand operands.
struct Panel {
    std::vector<double> v;
    Index ld = 0;
    const double* data() const { return v.data(); }
};

Panel panel(const Matrix& a) {
    Panel p;
    p.ld = numeric::wide::padded(a.cols());
    p.v.assign(static_cast<std::size_t>(a.rows() * p.ld), 0.0);
    for (Index i = 0; i < a.rows(); ++i)
        for (Index j = 0; j < a.cols(); ++j) p.v[static_cast<std::size_t>(i * p.ld + j)] = a(i, j);
    return p;
}

}  // namespace

// How the statistic e^T D DIAG D^T e of a block of rows is formed.
struct ScoreForm {
    Index p = 0;            // columns of D (or P)
    Panel D, DIAG, Dt;      // R = Y D, then the statistic (R DIAG)_i . R_i; M y = (R DIAG)_i D^T
    Vector diag;            // DIAG's diagonal, when that is all it holds
    bool residual = false;  // SPE as |y - y P P^T|^2: cheaper than y (I - P P^T) when 2K < m
    // when D has nearly as many columns as rows: the statistic as y . (y M), M = D DIAG D^T, a
    // product little larger than y D, and y M is the M y handed on
    bool whole = false;
    Panel M;
};

namespace {

ScoreForm form_of(const TestSetup& s, bool with_my, const Matrix* fai) {
    ScoreForm f;
    const Index m = s.numbel_variable, k = s.selectVec.cols();
    if (s.test_type == Statistic::SPE && s.selectVec.rows() == m && 2 * k < m) {
        f.residual = true;
        f.p = k;
        f.D = panel(s.selectVec);
        f.Dt = panel(s.selectVec.transpose());
        return f;
    }
    const Matrix& D = s.lars_D();
    const Matrix& DIAG = s.lars_DIAG();
    if (DIAG.rows() != D.cols() || DIAG.cols() != D.cols())
        throw ShapeError("the statistic's factors do not fit: D has " + std::to_string(D.cols()) +
                         " columns and DIAG is " + std::to_string(DIAG.rows()) + " x " + std::to_string(DIAG.cols()));
    f.p = D.cols();
    if (4 * f.p > 3 * m) {
        f.whole = true;
        if (s.test_type != Statistic::FAI)
            f.M = panel(D * DIAG * D.transpose());
        else  // the same product, as the reconstructions take it
            f.M = panel(fai ? *fai : reconstruction_matrix(s, Statistic::FAI));
        return f;
    }
    f.D = panel(D);
    if (numeric::is_diagonal(DIAG))
        f.diag = DIAG.diagonal();
    else
        f.DIAG = panel(DIAG);
    if (with_my) f.Dt = panel(D.transpose());
    return f;
}

struct Scratch {
    std::vector<double> y, r, r2, r3;
};

// Rows begin .. begin + rows - 1 of the data, scaled, in row order into y. Each row's products
// use nothing but its own values, so a row's bits do not depend on the block it falls in.
void scale_block(const TestSetup& s, bool contiguous, Index begin, Index rows, std::vector<double>& y) {
    const Index m = s.numbel_variable;
    y.resize(static_cast<std::size_t>(rows * m));
    if (contiguous) {
        numeric::wide::scale_rows(s.origin_row(begin), rows, s.origin.row_stride, m, s.mean.data(), s.std.data(),
                                  y.data());
        return;
    }
    for (Index i = 0; i < rows; ++i) {
        const double* o = s.origin_row(begin + i);
        double* yi = y.data() + i * m;
        for (Index j = 0; j < m; ++j) yi[j] = (o[s.origin_col(j)] - s.mean[j]) / s.std[j];
    }
}

// The statistic of the block's scaled rows t.y into q, by the form f; with `each`, the rows' M y
// go to `hand_on(my, ld)`.
template <class HandOn>
void block_statistic(const ScoreForm& f, Scratch& t, Index rows, Index m, double* q, bool each,
                     const HandOn& hand_on) {
    const Index p = f.p, lp = f.whole ? f.M.ld : f.D.ld, lm = numeric::wide::padded(m);
    t.r.resize(static_cast<std::size_t>(rows * lp));
    if (f.whole) {
        numeric::wide::multiply(t.y.data(), rows, m, m, f.M.data(), lm, t.r.data());
        numeric::wide::row_dots(t.y.data(), m, t.r.data(), lm, rows, m, nullptr, q);
        if (each) hand_on(t.r.data(), lm);
        return;
    }
    numeric::wide::multiply(t.y.data(), rows, m, m, f.D.data(), lp, t.r.data());
    if (f.residual) {
        // the residual y - y P P^T and its squares; M y = C C^T y with C = I - P P^T
        // symmetric and idempotent: the residual itself
        t.r3.resize(static_cast<std::size_t>(rows * lm));
        numeric::wide::multiply(t.r.data(), rows, p, lp, f.Dt.data(), lm, t.r3.data());
        for (Index i = 0; i < rows; ++i) {
            const double* y = t.y.data() + i * m;
            double* r = t.r3.data() + i * lm;
            for (Index j = 0; j < m; ++j) r[j] = y[j] - r[j];
        }
        numeric::wide::row_dots(t.r3.data(), lm, t.r3.data(), lm, rows, m, nullptr, q);
        if (each) hand_on(t.r3.data(), lm);
        return;
    }
    // R2 = R DIAG, the statistic (R2)_i . R_i
    t.r2.resize(static_cast<std::size_t>(rows * lp));
    if (f.diag.size() == p) {
        numeric::wide::row_dots(t.r.data(), lp, t.r.data(), lp, rows, p, f.diag.data(), q);
        if (!each) return;
        for (Index i = 0; i < rows; ++i)
            for (Index j = 0; j < p; ++j) t.r2[i * lp + j] = t.r[i * lp + j] * f.diag[j];
    } else {
        numeric::wide::multiply(t.r.data(), rows, p, lp, f.DIAG.data(), lp, t.r2.data());
        numeric::wide::row_dots(t.r2.data(), lp, t.r.data(), lp, rows, p, nullptr, q);
        if (!each) return;
    }
    // M y = D (R2)_i, the rows of R2 D^T
    t.r3.resize(static_cast<std::size_t>(rows * lm));
    numeric::wide::multiply(t.r2.data(), rows, p, lp, f.Dt.data(), lm, t.r3.data());
    hand_on(t.r3.data(), lm);
}

// The multiply-adds a worker is given at the least, so that what it does outweighs waking it and
// waiting for the last to finish (tens of microseconds on a busy machine, against some 50 us of
// products at this size): below it a call runs on fewer threads, or on the caller's alone.
constexpr Index kWorkerMultiplyAdds = Index{1} << 22;

Index blocks_per_take(Index block_multiply_adds) {
    return std::max<Index>(1, (kWorkerMultiplyAdds + block_multiply_adds - 1) / std::max<Index>(1, block_multiply_adds));
}

}  // namespace

TestSetup prepare_score(ModelSource& model, const DataView& data, Statistic statistic, std::int64_t k,
                        Factors factors) {
    TestSetup s;
    s.origin = data;
    s.N = data.rows;
    s.test_type = statistic;
    prepare_statistics(s, model, [k] { return k; }, factors);
    const Index m = s.numbel_variable;
    if (data.cols != m)
        throw ShapeError("data has " + std::to_string(data.cols) + " columns and the model " + std::to_string(m) +
                         " variables");
    prepare_scaling(s, model);
    if (s.width != m || s.featVec.rows() != m)
        throw ShapeError("the model's Train_X_mean, Train_X_std and featVec rows do not all have " +
                         std::to_string(m) + " entries, one per variable");
    return s;
}

Vector score_rows(const TestSetup& s, platform::WorkerPool& pool) {
    Vector out(s.N);
    score_rows(s, pool, out.data());
    return out;
}

std::shared_ptr<const ScoreForm> prepare_form(const TestSetup& s, bool with_my, const Matrix* fai) {
    return std::make_shared<const ScoreForm>(form_of(s, with_my, fai));
}

void score_rows(const TestSetup& s, platform::WorkerPool& pool, double* out, const ScoredBlock& each,
                const platform::StopCheck& stop) {
    score_rows(s, *prepare_form(s, static_cast<bool>(each)), pool, out, each, stop);
}

void score_rows(const TestSetup& s, const ScoreForm& f, platform::WorkerPool& pool, double* out,
                const ScoredBlock& each, const platform::StopCheck& stop) {
    const Index m = s.numbel_variable, n = s.N, b = kScoreBlock;
    const Index lp = f.whole ? f.M.ld : f.D.ld, lm = numeric::wide::padded(m);
    const bool contiguous = s.origin.cols != 1 && s.origin.col_stride == 1;
    const Index blocks = (n + b - 1) / b;
    platform::RunOptions options;
    // Blocks a worker takes at a time: enough work to pay for waking it. A single take runs on the
    // calling thread, unwatched (it is over long before a watch would first look).
    options.block = blocks_per_take(std::min(b, n) * m * (f.whole ? lm : 2 * lp + (f.residual ? lm : 0)));
    if (blocks > options.block) options.stop = stop;
    options.caller_works = true;  // its takes are a block of rows or a few: short beside the watch
    std::vector<std::unique_ptr<Scratch>> scratch(pool.workers_for(blocks, options.block));
    pool.run(
        blocks,
        [&](std::size_t w, Index block) {
            if (!scratch[w]) scratch[w] = std::make_unique<Scratch>();
            Scratch& t = *scratch[w];
            const Index begin = block * b, rows = std::min(b, n - begin);
            scale_block(s, contiguous, begin, rows, t.y);
            double* q = out + begin;
            const auto hand_on = [&](const double* my, Index ld) { each(begin, rows, q, my, ld); };
            block_statistic(f, t, rows, m, q, static_cast<bool>(each), hand_on);
        },
        options);
}

}  // namespace quorvel::engine
