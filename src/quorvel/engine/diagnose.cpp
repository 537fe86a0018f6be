#include "quorvel/engine/diagnose.hpp"

#include <boost/math/distributions/chi_squared.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "quorvel/isolation/ranked.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/numeric/wide.hpp"

namespace quorvel::engine {

namespace {

// Alarmed rows named together: their residuals meet the statistic's factor in one pass over it.
constexpr Index kNameChunk = 32;

// The alarmed rows a worker takes at a time: some 2^18 / m^2 rows (some 50 us of naming, enough to
// pay for waking it on a busy machine), at least 8; no more, so that many rows are shared out as
// the threads come free (one delayed thread does not hold the call back) and a caller taking its
// part still looks for a stop often.
Index name_take(Index m) { return std::max<Index>((Index{1} << 18) / std::max<Index>(1, m * m), 8); }

// The variables ranked first for the rbc naming, before the rest are when the run is longer.
constexpr Index kLeadingRanks = 4;
using LeadingRanks = std::array<Index, kLeadingRanks>;

// The first `lead` of the m variables in `before`'s order, by one pass over them, kept in order.
template <class Before>
LeadingRanks leading_ranks(Index m, Index lead, const Before& before) {
    LeadingRanks top{};
    Index kept = 0;
    for (Index j = 0; j < m; ++j) {
        if (kept == lead && !before(j, top[static_cast<std::size_t>(lead - 1)])) continue;
        Index at = kept < lead ? kept++ : lead - 1;
        for (; at > 0 && before(j, top[static_cast<std::size_t>(at - 1)]); --at)
            top[static_cast<std::size_t>(at)] = top[static_cast<std::size_t>(at - 1)];
        top[static_cast<std::size_t>(at)] = j;
    }
    return top;
}

// The ranking after its `lead` leading variables: all the others, in `before`'s order.
template <class Before>
void rank_the_rest(Index m, Index lead, const LeadingRanks& top, std::vector<Index>& ranking, const Before& before) {
    Index rest = lead;
    for (Index j = 0; j < m; ++j) {
        bool leading = false;
        for (Index t = 0; t < lead; ++t) leading = leading || top[static_cast<std::size_t>(t)] == j;
        if (!leading) ranking[static_cast<std::size_t>(rest++)] = j;
    }
    std::sort(ranking.begin() + lead, ranking.end(), before);
}

// Row i scaled as TestSetup::scaled_row scales it (m entries), in a loop that vectorises where
// the row's entries are contiguous.
void scale_row(const TestSetup& s, Index i, Index m, double* __restrict y) {
    const double* __restrict o = s.origin_row(i);
    const double* __restrict mean = s.mean.data();
    const double* __restrict sd = s.std.data();
    if (s.origin.cols != 1 && s.origin.col_stride == 1)
        for (Index j = 0; j < m; ++j) y[j] = (o[j] - mean[j]) / sd[j];
    else
        for (Index j = 0; j < m; ++j) y[j] = (o[s.origin_col(j)] - mean[j]) / sd[j];
}

// a b by the wide products: at a model's size a fraction of the general product's time.
Matrix product(const Matrix& a, const Matrix& b) {
    const Index rows = a.rows(), inner = a.cols(), n = b.cols(), ld = numeric::wide::padded(n);
    std::vector<double> left(static_cast<std::size_t>(rows * inner)), right(static_cast<std::size_t>(inner * ld), 0.0),
        out(static_cast<std::size_t>(rows * ld));
    for (Index i = 0; i < rows; ++i)
        for (Index k = 0; k < inner; ++k) left[static_cast<std::size_t>(i * inner + k)] = a(i, k);
    for (Index k = 0; k < inner; ++k)
        for (Index j = 0; j < n; ++j) right[static_cast<std::size_t>(k * ld + j)] = b(k, j);
    numeric::wide::multiply(left.data(), rows, inner, inner, right.data(), ld, out.data());
    Matrix r(rows, n);
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < n; ++j) r(i, j) = out[static_cast<std::size_t>(i * ld + j)];
    return r;
}

}  // namespace

struct Diagnoser::Worker {
    Vector e, beta, r1, q1, q2, q3;
    SampleIsolation iso;
    IsolationWorkspace ws;
    isolation::RankedWorkspace ranked;
    std::vector<Index> ranking;
    std::vector<double> keys;  // the contributions as ranked, a missing one's lowest
    // A chunk's rows: scaled; as handed to the isolation (Y), M Y, the inner products of Y's
    // statistic and D times them; y - beta, and X (y - beta).
    std::vector<double> scaled, inputs, first, inner, outer, residuals, products;
    Worker(Index m, const numeric::ColumnProducts& M, const numeric::ColumnProducts& D,
           const numeric::ColumnProducts& X, Index p)
        : e(m), beta(m), r1(X.rows()), q1(p), q2(p), q3(D.rows()), ranking(static_cast<std::size_t>(m)),
          keys(static_cast<std::size_t>(m)),
          scaled(static_cast<std::size_t>(kNameChunk * m)), inputs(scaled.size()),
          first(static_cast<std::size_t>(kNameChunk * M.stride())), inner(static_cast<std::size_t>(kNameChunk * p)),
          outer(static_cast<std::size_t>(kNameChunk * D.stride())), residuals(scaled.size()),
          products(static_cast<std::size_t>(kNameChunk * X.stride())) {}
};

Diagnoser::Diagnoser(ModelSource& model, Index width, std::int64_t K, const DiagnoseOptions& options)
    : options_(options) {
    if (!(options.confidence > 0.0 && options.confidence < 1.0))
        throw ValueError("confidence must be in (0, 1), got " + std::to_string(options.confidence));
    if (!std::isfinite(options.limit))
        throw ValueError("the limit must be a finite number, got " + std::to_string(options.limit));

    setup_ = prepare_score(model, DataView{nullptr, 0, width, width, 1}, options.statistic, K);
    setup_.limit_line = options.limit;
    const Index m = setup_.numbel_variable;
    // As the engine reads them for a call over m variables, with nothing locked.
    setup_.para_length = para_length_of(static_cast<std::size_t>(m));
    lock_ = Deferred<std::vector<Index>>::of({});
    K_ = Deferred<long>::of(static_cast<long>(K));

    // The statistic's matrix: T2's that of its LARS factors (small: K columns); the combined
    // index's as the engine builds it for its reconstructions (its score form is made from it);
    // SPE's X X^T, as the engine has it, by the wide product (the engine's own is made if a
    // row alarms).
    if (options.statistic == Statistic::T2) {
        factors_ = std::make_unique<isolation::LarsFactors>(setup_.lars_X(), setup_.lars_D(), setup_.lars_DIAG());
        M_ = factors_->M;
    } else if (options.statistic == Statistic::FAI) {
        M_ = reconstruction_matrix(setup_, options.statistic);
    } else {
        M_ = product(setup_.X_SPE, setup_.X_SPE.transpose());
    }
    diag_ = M_.diagonal();
    form_ = prepare_form(setup_, true, options.statistic == Statistic::FAI ? &M_ : nullptr);
    inv_diag_ = (diag_.array() > 0.0).select(diag_.array().inverse(), 0.0);

    // (M S M)_ii = sum over j of lambda_j (M v_j)_i^2, v_j the loadings, lambda_j the model's
    // own eigenvalues: the variance of (M x)_i over the training rows.
    const Vector lambda = model.model_vector("featValue");
    if (lambda.size() != setup_.featVec.cols())
        throw ShapeError("the model has " + std::to_string(lambda.size()) + " eigenvalues for " +
                         std::to_string(setup_.featVec.cols()) + " loadings");
    const Matrix W = product(M_, setup_.featVec);
    const double chi2 = boost::math::quantile(boost::math::chi_squared_distribution<double>(1.0), options.confidence);
    rbc_limit_.resize(m);
    for (Index i = 0; i < m; ++i) {
        double v = 0.0;
        for (Index j = 0; j < W.cols(); ++j) v += lambda[j] * W(i, j) * W(i, j);
        rbc_limit_[i] = diag_[i] > 0.0 ? chi2 * v / diag_[i] : 0.0;
    }
}

Diagnoser::~Diagnoser() = default;

void Diagnoser::prepare_naming() {
    if (diagnosis_) return;
    if (options_.statistic == Statistic::SPE) {
        setup_.M_SPE = reconstruction_matrix(setup_, Statistic::SPE);
        setup_.det_SPE = numeric::det(setup_.M_SPE);
    } else if (options_.statistic == Statistic::FAI) {
        setup_.M_FAI = M_;
        setup_.det_FAI = numeric::det(M_);
    }
    if (!factors_)
        factors_ = std::make_unique<isolation::LarsFactors>(setup_.lars_X(), setup_.lars_D(), setup_.lars_DIAG());
    x_ = std::make_unique<numeric::ColumnProducts>(factors_->X);
    M_products_ = std::make_unique<numeric::ColumnProducts>(factors_->M);
    D_products_ = std::make_unique<numeric::ColumnProducts>(factors_->D);
    diagnosis_ = std::make_unique<Diagnosis>(setup_, *factors_, lock_, K_);
}

void Diagnoser::scored_block(Index begin, Index rows, const double* q, const double* my, Index ld,
                             const DiagnosisRows& out) const {
    const TestSetup& s = setup_;
    const Index m = s.numbel_variable;
    // the block's contributions, alarms and statistics at once; a row that is not finite named after
    numeric::wide::weighted_squares(my, rows, ld, m, inv_diag_.data(), out.rbc + begin * m);
    const bool keep_my = options_.method == DiagnoseMethod::Rbc;
    bool finite = true, any_alarm = false;
    for (Index t = 0; t < rows; ++t) {
        finite = finite && std::isfinite(q[t]);
        const bool alarm = platform::alarmed(q[t], s.limit_line);
        out.alarm[begin + t] = alarm;
        any_alarm = any_alarm || alarm;
    }
    std::copy(q, q + rows, out.reconstructed + begin);
    if (!finite) {
        for (Index t = 0; t < rows; ++t) {
            if (std::isfinite(q[t])) continue;
            const Index i = begin + t;
            // A value that is not finite makes the statistic so (0 * inf and 0 * nan are nan): only then
            // is the row searched. Nothing can be named from a statistic that is not finite either.
            // A NaN is a missing value: the row is scored from its other cells once the pass is done.
            const double* o = s.origin_row(i);
            bool hole = false;
            for (Index j = 0; j < m; ++j) {
                const double v = o[s.origin_col(j)];
                if (std::isnan(v) && options_.missing != MissingMode::Raise)
                    hole = true;
                else if (!std::isfinite(v))
                    throw ValueError("row " + std::to_string(i) +
                                     " of the data has a value that is not finite in column " + std::to_string(j));
            }
            if (hole) continue;
            throw ValueError("row " + std::to_string(i) +
                             " of the data has a statistic that is not finite under the model (values beyond the range "
                             "of doubles once scaled, or a Train_X_std of 0)");
        }
    }
    if (!out.zeroed) {
        std::fill(out.fault + begin * m, out.fault + (begin + rows) * m, 0.0);
        std::fill(out.isolated + begin * m, out.isolated + (begin + rows) * m, false);
        if (out.missing) std::fill(out.missing + begin * m, out.missing + (begin + rows) * m, false);
    }
    if (keep_my && any_alarm)  // each alarmed row's M y, kept for the ranking's search, which overwrites it
        for (Index t = 0; t < rows; ++t)
            if (out.alarm[begin + t]) std::copy(my + t * ld, my + t * ld + m, out.fault + (begin + t) * m);
}

void Diagnoser::name_by_engine(Index i, const DiagnosisRows& out, Worker& w, const double* y, const double* Y,
                               const isolation::LarsFirst& first, double* residual) const {
    const TestSetup& s = setup_;
    const Index m = s.numbel_variable;
    bool* isolated = out.isolated + i * m;
    double* fault = out.fault + i * m;
    w.e = Eigen::Map<const Vector>(Y, m);
    diagnosis_->isolate_sample(w.e, w.iso, w.ws, &first);
    // The row's fault and named entries hold zeros: only the named ones change. A missing
    // variable is never named: its value is the model's estimate, not a measurement.
    const bool hole = filled_row(i) != nullptr;
    const double* o = s.origin_row(i);
    std::copy(y, y + m, residual);
    for (Index v : w.iso.index) {
        if (hole && std::isnan(o[s.origin_col(v)])) continue;
        isolated[v] = true;
        fault[v] = w.iso.beta_row[v] * s.std[v];
        residual[v] = y[v] - w.iso.beta_row[v];
    }
}

void Diagnoser::name_by_rbc(Index i, const DiagnosisRows& out, Worker& w, const double* y, double* residual) const {
    const TestSetup& s = setup_;
    const Index m = s.numbel_variable;
    bool* isolated = out.isolated + i * m;
    double* fault = out.fault + i * m;
    const double* rbc = out.rbc + i * m;
    w.beta.setZero();
    w.e = Eigen::Map<const Vector>(fault, m);  // M y, from the statistic's pass
    // A missing variable's contribution is NaN: it ranks last and is left out of the run. Ties in
    // the order of the variables (a stable sort's order).
    double* key = w.keys.data();
    for (Index j = 0; j < m; ++j) key[j] = std::isnan(rbc[j]) ? -std::numeric_limits<double>::infinity() : rbc[j];
    const auto before = [key](Index a, Index b) { return key[a] > key[b] || (key[a] == key[b] && a < b); };
    Index observed = m;
    double q = out.statistic[i];
    if (filled_row(i)) {
        observed = static_cast<Index>(std::count_if(rbc, rbc + m, [](double v) { return !std::isnan(v); }));
        q = filled_q_[static_cast<std::size_t>(std::lower_bound(holes_.begin(), holes_.end(), i) - holes_.begin())];
    }
    // Most runs are short: the leading variable first, then the leading few, the whole ranking only
    // when the run is longer (it is grown one variable at a time, so its start does not depend on
    // the rest).
    bool cleared = false;
    const auto run = [&](Index length) {
        return isolation::reconstruct_ranked(M_, w.e, q, s.limit_line,
                                             std::span<const Index>(w.ranking).first(static_cast<std::size_t>(length)),
                                             w.ranked, w.beta, &cleared);
    };
    Index named = 0;
    if (observed > 0) {
        Index first = 0;
        for (Index j = 1; j < m; ++j) first = key[j] > key[first] ? j : first;
        w.ranking[0] = first;
        named = run(1);
    }
    const Index lead = std::min<Index>(kLeadingRanks, observed);
    if (!cleared && lead > 1) {
        const LeadingRanks top = leading_ranks(m, lead, before);
        std::copy(top.begin(), top.begin() + lead, w.ranking.begin());
        named = run(lead);
        if (!cleared && lead < observed) {
            rank_the_rest(m, lead, top, w.ranking, before);
            named = run(observed);
        }
    }
    for (Index t = 0; t < named; ++t) isolated[w.ranking[static_cast<std::size_t>(t)]] = true;
    for (Index j = 0; j < m; ++j) fault[j] = isolated[j] ? w.beta[j] * s.std[j] : 0.0;
    Eigen::Map<Vector>(residual, m) = Eigen::Map<const Vector>(y, m) - w.beta;
}

const double* Diagnoser::filled_row(Index i) const {
    const auto at = std::lower_bound(holes_.begin(), holes_.end(), i);
    if (at == holes_.end() || *at != i) return nullptr;
    const double* f = filled_.data() + (at - holes_.begin()) * setup_.numbel_variable;
    return std::isnan(filled_q_[static_cast<std::size_t>(at - holes_.begin())]) ? nullptr : f;
}

void Diagnoser::scored_hole(Index i, double q, const double* filled, const bool* observed, const DiagnosisRows& out) {
    const TestSetup& s = setup_;
    const Index m = s.numbel_variable;
    const double* o = s.origin_row(i);
    if (out.missing)
        for (Index j = 0; j < m; ++j) out.missing[i * m + j] = std::isnan(o[s.origin_col(j)]);
    out.alarm[i] = platform::alarmed(q, s.limit_line);
    out.reconstructed[i] = q;
    double* rbc = out.rbc + i * m;
    if (!filled) {
        std::fill(rbc, rbc + m, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    const std::size_t slot = static_cast<std::size_t>(std::lower_bound(holes_.begin(), holes_.end(), i) - holes_.begin());
    double* kept = filled_.data() + slot * static_cast<std::size_t>(m);
    std::copy(filled, filled + m, kept);
    const Eigen::Map<const Vector> y(filled, m);
    const Vector My = M_ * y;
    filled_q_[slot] = y.dot(My);
    for (Index j = 0; j < m; ++j) rbc[j] = observed[j] ? My[j] * My[j] * inv_diag_[j] : std::numeric_limits<double>::quiet_NaN();
    if (options_.method == DiagnoseMethod::Rbc && out.alarm[i]) std::copy(My.data(), My.data() + m, out.fault + i * m);
}

void Diagnoser::diagnose_rows(std::span<const Index> rows, const DiagnosisRows& out, Worker& w) const {
    const Index m = setup_.numbel_variable;
    const auto count = static_cast<Index>(rows.size());
    const double* y = w.scaled.data();
    for (Index t = 0; t < count; ++t) {
        if (const double* f = filled_row(rows[t]))
            std::copy(f, f + m, w.scaled.data() + t * m);
        else
            scale_row(setup_, rows[t], m, w.scaled.data() + t * m);
    }
    if (options_.method == DiagnoseMethod::Engine) {
        // The rows as the engine's loop hands faulty samples to its isolation step, and that
        // step's first products, M Y and the column-order one of Y's statistic, for all of them
        // at once, the rest of the statistic row by row as the step forms it.
        double* Y = w.inputs.data();
        for (Index k = 0; k < count * m; ++k) Y[k] = y[k] + 0.0;
        M_products_->apply(Y, count, w.first.data());
        const isolation::LarsFactors& f = *factors_;
        const Index p = f.D.cols();
        for (Index t = 0; t < count; ++t) {
            w.e = Eigen::Map<const Vector>(Y + t * m, m);
            isolation::quadratic_statistic_inner(f.D, f.DIAG, w.e, w.q1, w.q2);
            std::copy(w.q2.data(), w.q2.data() + p, w.inner.data() + t * p);
        }
        D_products_->apply(w.inner.data(), count, w.outer.data());
        for (Index t = 0; t < count; ++t) {
            w.e = Eigen::Map<const Vector>(Y + t * m, m);
            w.q3 = Eigen::Map<const Vector>(w.outer.data() + t * D_products_->stride(), D_products_->rows());
            const isolation::LarsFirst first{w.first.data() + t * M_products_->stride(),
                                             isolation::quadratic_statistic_outer(w.q3, w.e)};
            name_by_engine(rows[t], out, w, y + t * m, Y + t * m, first, w.residuals.data() + t * m);
        }
    } else {
        for (Index t = 0; t < count; ++t) name_by_rbc(rows[t], out, w, y + t * m, w.residuals.data() + t * m);
    }
    // The statistic as |X e|^2 with X^T X = M: a third of the products of the three-factor form.
    x_->apply(w.residuals.data(), count, w.products.data());
    for (Index t = 0; t < count; ++t) {
        w.r1 = Eigen::Map<const Vector>(w.products.data() + t * x_->stride(), x_->rows());
        out.reconstructed[rows[t]] = w.r1.squaredNorm();
    }
}

void Diagnoser::run(const DataView& block, const DiagnosisRows& out, platform::WorkerPool& pool,
                    const platform::StopCheck& stop) {
    const Index m = setup_.numbel_variable;
    if (block.cols != m)
        throw ShapeError("data has " + std::to_string(block.cols) + " columns and the model " + std::to_string(m) +
                         " variables");
    setup_.origin = block;
    setup_.N = block.rows;
    if (block.rows == 0) return;
    // The statistic exactly as score computes it, each row's contributions from the M y it is formed from.
    score_rows(
        setup_, *form_, pool, out.statistic,
        [&](Index begin, Index rows, const double* q, const double* my, Index ld) {
            scored_block(begin, rows, q, my, ld, out);
        },
        stop);
    score_holes(out, pool, stop);
    name_alarmed(out, pool, stop);
}

void Diagnoser::score_holes(const DiagnosisRows& out, platform::WorkerPool& pool, const platform::StopCheck& stop) {
    const Index m = setup_.numbel_variable;
    // Rows with missing cells: still NaN after the pass, each cell looked at by then.
    holes_.clear();
    for (Index i = 0; i < setup_.N; ++i)
        if (!std::isfinite(out.statistic[i])) holes_.push_back(i);
    filled_.assign(holes_.size() * static_cast<std::size_t>(m), std::numeric_limits<double>::quiet_NaN());
    filled_q_.assign(holes_.size(), std::numeric_limits<double>::quiet_NaN());
    report_ = MissingReport{};
    if (!holes_.empty())
        score_missing(
            setup_, pool, out.statistic, options_.missing, report_,
            [&](Index i, double q, const double* filled, const bool* observed) { scored_hole(i, q, filled, observed, out); },
            stop);
}

void Diagnoser::name_alarmed(const DiagnosisRows& out, platform::WorkerPool& pool, const platform::StopCheck& stop) {
    const Index m = setup_.numbel_variable;
    // Only the alarmed rows have anything to name.
    std::vector<Index> alarmed;
    for (Index i = 0; i < setup_.N; ++i)
        if (out.alarm[i]) alarmed.push_back(i);
    const auto n = static_cast<Index>(alarmed.size());
    if (n == 0) return;
    prepare_naming();
    // A row's naming does not depend on the rows named beside it: the chunks are cut, and taken a
    // few at a time, so that many alarmed rows are shared by the threads, a few kept on one.
    const Index take = name_take(m);
    const Index chunk = std::min(take, kNameChunk);
    const Index chunks = (n + chunk - 1) / chunk;
    platform::RunOptions options;
    options.block = (take + chunk - 1) / chunk;
    // One take runs on the calling thread, unwatched: it is over long before a watch would look.
    if (chunks > options.block) options.stop = stop;
    options.caller_works = true;  // a chunk is named in well under a millisecond
    // Each worker's scratch is kept from block to block: a stream of small blocks sizes it once.
    std::vector<std::unique_ptr<Worker>>& workers = workers_;
    if (workers.size() < pool.workers_for(chunks, options.block)) workers.resize(pool.workers_for(chunks, options.block));
    pool.run(
        chunks,
        [&](std::size_t wid, Index c) {
            if (!workers[wid])
                workers[wid] = std::make_unique<Worker>(m, *M_products_, *D_products_, *x_, factors_->D.cols());
            const Index begin = c * chunk;
            diagnose_rows(std::span<const Index>(alarmed).subspan(static_cast<std::size_t>(begin),
                                                                  static_cast<std::size_t>(std::min(chunk, n - begin))),
                          out, *workers[wid]);
        },
        options);
}

}  // namespace quorvel::engine
