#include "quorvel/engine/score.hpp"

#include <memory>
#include <string>
#include <vector>

#include "quorvel/isolation/lars.hpp"
#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::engine {

namespace {

struct Scratch {
    Vector y, r1, r2, r3;
    explicit Scratch(Index m) : y(m) {}
};

}  // namespace

TestSetup prepare_score(ModelSource& model, const DataView& data, Statistic statistic, std::int64_t k) {
    TestSetup s;
    s.origin = data;
    s.N = data.rows;
    s.test_type = statistic;
    prepare_statistics(s, model, [k] { return k; });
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

void score_rows(const TestSetup& s, platform::WorkerPool& pool, double* out, const ScoredRow& each,
                const std::function<void()>& poll) {
    const Index m = s.numbel_variable;
    const Matrix& D = s.lars_D();
    const Matrix& DIAG = s.lars_DIAG();
    std::vector<std::unique_ptr<Scratch>> scratch(pool.workers_for(s.N));
    platform::RunOptions options;
    options.poll = poll;
    pool.run(
        s.N,
        [&](std::size_t w, Index i) {
            if (!scratch[w]) scratch[w] = std::make_unique<Scratch>(m);
            Scratch& t = *scratch[w];
            s.scaled_row(i, t.y);
            out[i] = isolation::quadratic_statistic(D, DIAG, t.y, t.r1, t.r2, t.r3);
            if (each) each(i, out[i], t.r3);
        },
        options);
}

}  // namespace quorvel::engine
