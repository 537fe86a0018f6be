/*
 * Condenses the simulated rows into per-variable rates and precisions, and rounds the error table
 * where it lies. The rates are filled on the calling thread; the columns then go to the pool,
 * where a task writes just its own column and its own precision entry, so no lock is needed. Test
 * data is rounded separately, one entry per call.
 */
#include "quorvel/engine/result.hpp"

#include <cmath>

#include "quorvel/platform/parallel.hpp"
#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::engine {

using numeric::round3;

EvaluationResult make_result(SimulationOutcome&& sim, platform::WorkerPool& pool, const std::function<void(Index)>& column_done) {
    const Index N = sim.N, m = sim.m;
    if (N == 0) throw ZeroDivisionError("division by zero");

    EvaluationResult r;
    r.N = N;
    r.m = m;

    // Mean false-alarm score, added in row order.
    double far_sum = 0.0;
    for (Index i = 0; i < N; ++i) far_sum += sim.far_scores[static_cast<std::size_t>(i)];
    const double FAR = far_sum / static_cast<double>(N);

    r.rates_are_integer_zeros = sim.findex.empty();
    r.fdr_variable.assign(static_cast<std::size_t>(m), 0.0);
    r.far_variable.assign(static_cast<std::size_t>(m), 0.0);
    // Entry t of detected belongs to variable findex[t]; variables not listed keep 0.0. With 7
    // detections in 8 rows the rate is 0.875.
    for (std::size_t t = 0; t < sim.findex.size(); ++t) {
        const auto v = static_cast<std::size_t>(sim.findex[t]);
        r.fdr_variable[v] = round3(static_cast<double>(sim.detected[t]) / static_cast<double>(N));
        r.far_variable[v] = round3(FAR);
    }

    // Column sums of the absolute errors, rows added one after another, then every entry
    // rounded for publication; the columns are independent.
    r.Reconstruction_precision.resize(static_cast<std::size_t>(m));
    double* const* columns = sim.error.data();
    platform::RunOptions by_column;
    by_column.block = 1;
    pool.run(
        m,
        [&](std::size_t, Index j) {
            double* e = columns[j];
            double sum = 0.0;
            for (Index i = 0; i < N; ++i) {
                // The sum must take the entry before the next line overwrites it, or the precision
                // would be built from rounded errors.
                sum += std::abs(e[i]);
                e[i] = round3(e[i]);
            }
            r.Reconstruction_precision[static_cast<std::size_t>(j)] = round3(sum / static_cast<double>(N));
            if (column_done) column_done(j);
        },
        by_column);

    r.error_columns = std::move(sim.error);
    return r;
}

double rounded_test_data(const TestSetup& s, Index i, Index j) {
    return round3(s.origin_row(i)[j * s.origin.col_stride]);
}

}  // namespace quorvel::engine
