#include "quorvel/training/fit.hpp"

#include "quorvel/platform/numeric/symmetric_eigen.hpp"
#include "quorvel/platform/numeric/unfused.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/numeric/wide.hpp"
#include "quorvel/platform/parallel.hpp"
#include "quorvel/training/limits.hpp"

namespace quorvel::training {

namespace {

// Below this share of the total variance, what the retained components leave is rounding.
constexpr double kResidualFloor = 1e-10;
constexpr double kTieTolerance = 1e-9;

std::string number(double x) {
    std::ostringstream s;
    s.precision(17);
    s << x;
    return s.str();
}

void check_options(const FitOptions& o) {
    if (!(o.confidence > 0.0 && o.confidence < 1.0))
        throw ArgumentError("confidence", "confidence must be in (0, 1), got " + number(o.confidence));
    if (!(o.variance > 0.0 && o.variance <= 1.0))
        throw ArgumentError("variance", "variance must be in (0, 1], got " + number(o.variance));
}

// The first value that is not finite, in column order, named; nothing when all are finite.
void reject_value(const HistoryView& data) {
    for (Index j = 0; j < data.cols; ++j)
        for (Index i = 0; i < data.rows; ++i)
            if (!std::isfinite(data(i, j)))
                throw ValueError("the value at row " + std::to_string(i) + ", column " + std::to_string(j) +
                                 " is not finite (" + number(data(i, j)) + ")");
}

// Rows per block: a block of centred rows stays within a core's own cache.
Index block_rows(Index m) { return std::max<Index>(64, (Index{1} << 15) / m); }
// Rows per chunk, the unit of parallel work with a part of its own: several blocks, and
// enough rows that adding the chunks' m x m parts costs far less than forming them (8 m rows
// below 128 variables, as the models fitted there always had; from there m rows, a cost of one
// in m, so that a few thousand rows of many variables still give every worker chunks).
Index chunk_rows(Index m) {
    const Index b = block_rows(m);
    const Index rows = m < numeric::kDivideAndConquerFrom ? 8 * m : m;
    return b * std::max<Index>(8, (rows + b - 1) / b);
}

// A view whose rows and columns are both strided; contiguous rows go to the wide build's
// centre_rows, contiguous columns have their own loop below. The compiler is told that the running values are not the row, so that it keeps them apart.
void add_row(const double* __restrict row, Index step, Index m, double* __restrict sum, double* __restrict lo,
             double* __restrict hi) {
    for (Index j = 0; j < m; ++j) {
        const double v = row[j * step];
        sum[j] += v;
        lo[j] = v < lo[j] ? v : lo[j];
        hi[j] = v > hi[j] ? v : hi[j];
    }
}

void centre_row(const double* __restrict row, Index step, Index m, const double* __restrict mean,
                double* __restrict out, double* __restrict out_sum) {
    for (Index j = 0; j < m; ++j) {
        out[j] = row[j * step] - mean[j];
        out_sum[j] += out[j];
    }
}

// One read of the data. Each block's rows are summed, then centred on the block's own mean
// while they are still in the cache, and their cross products added to the chunk's part.
struct BlockPass {
    Index block = 0;
    Matrix sums;     // m x blocks: each block's column sums, in row order
    Matrix offsets;  // m x blocks: the mean of each block's rows less sums / rows (the rounding of that)
    Matrix lo, hi;   // m x chunks: smallest and largest values
    // the chunks' parts (their blocks' centred cross products) added in chunk order as they are
    // done, the entries (i, j) with j <= i, in the parts' layout (ld x ld, row order)
    std::vector<double> summed;
    Index rows_of(Index b, Index n) const { return std::min(block, n - b * block); }
};

// One block of rows [begin, end): its column sums (`sum`), the chunk's running extremes (`lo`,
// `hi`), its rows centred on its own mean into z (row order, ld apart) and the mean of those
// (`offset`). Each column's sums run over the rows in order, whatever the layout.
void centre_block(const HistoryView& data, Index begin, Index end, Index ld, double* sum, double* lo, double* hi,
                  double* mean, double* z, double* offset) {
    const Index m = data.cols;
    const double rows = static_cast<double>(end - begin);
    for (Index j = 0; j < m; ++j) sum[j] = 0.0;
    for (Index j = 0; j < m; ++j) offset[j] = 0.0;
    if (data.row_stride == 1) {
        // columns in order (a column-major matrix): each column's block is contiguous
        for (Index j = 0; j < m; ++j) {
            const double* col = data.data + j * data.col_stride;
            double s_j = 0.0, lo_j = lo[j], hi_j = hi[j];
            for (Index i = begin; i < end; ++i) {
                const double v = col[i];
                s_j += v;
                lo_j = v < lo_j ? v : lo_j;
                hi_j = v > hi_j ? v : hi_j;
            }
            sum[j] = s_j, lo[j] = lo_j, hi[j] = hi_j;
            mean[j] = s_j / rows;
            const double mu = s_j / rows;
            double e_j = 0.0;
            for (Index i = begin; i < end; ++i) {
                const double d = col[i] - mu;
                z[(i - begin) * ld + j] = d;
                e_j += d;
            }
            offset[j] = e_j;
        }
    } else if (data.col_stride == 1) {
        numeric::wide::centre_rows(data.data + begin * data.row_stride, end - begin, data.row_stride, m, sum, lo, hi,
                                   mean, z, offset);
    } else {
        for (Index i = begin; i < end; ++i) add_row(data.data + i * data.row_stride, data.col_stride, m, sum, lo, hi);
        for (Index j = 0; j < m; ++j) mean[j] = sum[j] / rows;
        for (Index i = begin; i < end; ++i)
            centre_row(data.data + i * data.row_stride, data.col_stride, m, mean, z + (i - begin) * ld, offset);
    }
    for (Index j = 0; j < m; ++j) offset[j] /= rows;
}

// Storage of the fit's large scratch (the parts, their sum, the blocks' centred rows) kept from
// one fit to the next, up to kKeptBytes in all: fresh memory comes from the system page by page,
// each page a fault and a fill with zeros, which cost a fit of 10^4 x 500 about 2.5 ms.
class KeptStorage {
public:
    static KeptStorage& instance() {
        static KeptStorage kept;
        return kept;
    }

    // n zeros, in kept storage when some is large enough.
    std::vector<double> zeros(std::size_t n) {
        std::vector<double> v;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            for (auto it = free_.begin(); it != free_.end(); ++it)
                if (it->capacity() >= n) {
                    v = std::move(*it);
                    free_.erase(it);
                    bytes_ -= v.capacity() * sizeof(double);
                    break;
                }
        }
        v.assign(n, 0.0);
        return v;
    }

    void give(std::vector<double>&& v) {
        const std::size_t bytes = v.capacity() * sizeof(double);
        const std::lock_guard<std::mutex> hold(lock_);
        if (bytes == 0 || bytes_ + bytes > kKeptBytes) return;
        bytes_ += bytes;
        free_.push_back(std::move(v));
    }

private:
    static constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
    std::mutex lock_;
    std::vector<std::vector<double>> free_;
    std::size_t bytes_ = 0;
};

// The chunks' parts (ld x ld in row order) added into `summed` in chunk order, each as soon as
// those before it are in; a part's memory then serves a later chunk, so that only about one
// part per worker is ever held.
class PartsInOrder {
public:
    PartsInOrder(Index chunks, Index m, Index ld, std::vector<double>& summed)
        : done_(static_cast<std::size_t>(chunks)), m_(m), ld_(ld), summed_(summed) {}
    ~PartsInOrder() {
        for (std::vector<double>& q : spare_) KeptStorage::instance().give(std::move(q));
    }

    // Zeroed storage for a part, an added one's when there is one.
    std::vector<double> take() {
        std::vector<double> part;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (!spare_.empty()) part = std::move(spare_.back()), spare_.pop_back();
        }
        if (part.capacity() == 0) return KeptStorage::instance().zeros(static_cast<std::size_t>(ld_ * ld_));
        part.assign(static_cast<std::size_t>(ld_ * ld_), 0.0);
        return part;
    }

    void add(Index c, std::vector<double>&& part) {
        const std::lock_guard<std::mutex> hold(lock_);
        done_[static_cast<std::size_t>(c)] = std::move(part);
        const auto chunks = static_cast<Index>(done_.size());
        for (; next_ < chunks && !done_[static_cast<std::size_t>(next_)].empty(); ++next_) {
            std::vector<double>& q = done_[static_cast<std::size_t>(next_)];
            // row by row, each a contiguous run: the same sums as entry by entry
            for (Index i = 0; i < m_; ++i) {
                double* __restrict s = summed_.data() + i * ld_;
                const double* __restrict r = q.data() + i * ld_;
                for (Index j = 0; j <= i; ++j) s[j] += r[j];
            }
            spare_.push_back(std::move(q));
            q = {};
        }
    }

private:
    std::mutex lock_;
    std::vector<std::vector<double>> done_, spare_;
    Index next_ = 0;
    const Index m_, ld_;
    std::vector<double>& summed_;
};

BlockPass block_pass(const HistoryView& data, Index chunk, platform::WorkerPool& pool) {
    const Index n = data.rows, m = data.cols, b = block_rows(m);
    const Index chunks = (n + chunk - 1) / chunk, per_chunk = chunk / b;
    const Index ld = numeric::wide::padded(m);
    BlockPass p{b, Matrix(m, (n + b - 1) / b), Matrix(m, (n + b - 1) / b), Matrix(m, chunks), Matrix(m, chunks),
                KeptStorage::instance().zeros(static_cast<std::size_t>(ld * ld))};
    // A pass of a few million multiply-adds is over before a helper would be awake to share it:
    // the caller takes every chunk (the same chunks and sums, so the same bits).
    const Index per_take = n * m * ld < (Index{1} << 23) ? chunks : 1;
    // each worker's centred rows; the columns past m stay zero
    std::vector<std::vector<double>> scratch(pool.workers_for(chunks, per_take));
    struct GiveBack {
        std::vector<std::vector<double>>& scratch;
        ~GiveBack() {
            for (std::vector<double>& z : scratch) KeptStorage::instance().give(std::move(z));
        }
    } give_back{scratch};
    PartsInOrder parts(chunks, m, ld, p.summed);
    pool.run(
        chunks,
        [&](std::size_t w, Index c) {
            // the block's centred rows, in row order, ld apart; the columns past m stay zero
            std::vector<double>& z = scratch[w];
            if (z.empty()) z = KeptStorage::instance().zeros(static_cast<std::size_t>(b * ld));
            std::vector<double> mean(static_cast<std::size_t>(m));
            std::vector<double> part = parts.take();
            double* lo = p.lo.col(c).data();
            double* hi = p.hi.col(c).data();
            for (Index j = 0; j < m; ++j) lo[j] = hi[j] = data(c * chunk, j);
            const Index last = std::min(n, (c + 1) * chunk);
            for (Index k = c * per_chunk, begin = c * chunk; begin < last; ++k, begin += b) {
                const Index end = std::min(begin + b, last);
                centre_block(data, begin, end, ld, p.sums.col(k).data(), lo, hi, mean.data(), z.data(),
                             p.offsets.col(k).data());
                // the next block's rows are on their way while this one's products are formed
                const Index next_end = std::min(end + b, last);
                const bool ahead = data.col_stride == 1 && data.row_stride >= m && next_end > end;
                numeric::wide::gram_update(z.data(), end - begin, m, part.data(),
                                           ahead ? data.data + end * data.row_stride : nullptr,
                                           ahead ? (next_end - end) * data.row_stride * Index{sizeof(double)} : 0);
            }
            parts.add(c, std::move(part));
        },
        {.block = per_take, .lead = {}, .stop = {}});
    return p;
}

// The centred cross products of all rows from the blocks' own: their sum, plus each block's
// rows times the outer product of its mean's offset from the mean of all. A block's mean is
// its rounded sums / rows plus the mean of its rows centred on that (`offsets`), so that the
// offset is exact to the spread's rounding, not to that of the data's level. Each entry takes
// the blocks in order; the pool's workers take a few columns at a time.
Matrix cross_products(BlockPass& p, const Vector& mean, Index n, platform::WorkerPool& pool) {
    const Index m = mean.size(), blocks = p.sums.cols();
    Matrix total(m, m);
    const Index ld = numeric::wide::padded(m);
    for (Index j = 0; j < m; ++j)
        for (Index i = j; i < m; ++i) total(i, j) = p.summed[static_cast<std::size_t>(i * ld + j)];
    KeptStorage::instance().give(std::move(p.summed));
    Matrix d(m, blocks);
    Vector rows(blocks);
    for (Index k = 0; k < blocks; ++k) {
        rows[k] = static_cast<double>(p.rows_of(k, n));
        const double* e = p.offsets.col(k).data();
        // the block's cross products were centred on sums / rows, e away from its mean
        for (Index j = 0; j < m; ++j) d(j, k) = (p.sums(j, k) / rows[k] - mean[j]) + e[j];
    }
    constexpr Index kColumns = 8;
    const Index groups = (m + kColumns - 1) / kColumns;
    // groups a worker takes at a time: some 2^17 of the loop's operations at the least, so that
    // a small fit's correction stays on the calling thread (each entry's bits are its own)
    const Index per_take = std::max<Index>(1, (Index{1} << 17) / std::max<Index>(1, kColumns * m * blocks));
    pool.run(
        groups,
        [&](std::size_t, Index g) {
            numeric::add_weighted_differences(total.data(), m, m, g * kColumns, std::min(m, (g + 1) * kColumns),
                                              d.data(), p.offsets.data(), m, rows.data(), blocks);
        },
        {.block = per_take, .lead = {}, .stop = {}});
    return total;
}

// The fewest leading components whose share of the total reaches `variance`.
Index count_for_variance(const Vector& lambda, double variance) {
    const double total = lambda.sum();
    double cum = 0.0;
    for (Index j = 0; j < lambda.size(); ++j) {
        cum += lambda[j];
        if (cum / total >= variance) return j + 1;
    }
    return lambda.size();
}

}  // namespace

void check_values(const Matrix& data) {
    for (Index j = 0; j < data.cols(); ++j)
        for (Index i = 0; i < data.rows(); ++i)
            if (!std::isfinite(data(i, j)))
                throw ValueError("the value at row " + std::to_string(i) + ", column " + std::to_string(j) +
                                 " is not finite (" + number(data(i, j)) + ")");
    for (Index j = 0; j < data.cols(); ++j)
        if (data.col(j).minCoeff() == data.col(j).maxCoeff())
            throw ValueError("column " + std::to_string(j) + " has no spread: every value is " +
                             number(data(0, j)));
}

void fix_sign(Eigen::Ref<Vector> v) {
    const double largest = v.cwiseAbs().maxCoeff();
    for (Index i = 0; i < v.size(); ++i)
        if (std::abs(v[i]) >= largest * (1.0 - kTieTolerance)) {
            if (v[i] < 0.0) v = -v;
            return;
        }
}

namespace {
FittedModel fit(const HistoryView& data, const FitOptions& options, const Vector* scale);
}  // namespace

FittedModel fit_model(const Matrix& data, const FitOptions& options) {
    return fit_model(HistoryView{data.data(), data.rows(), data.cols(), 1, data.rows()}, options);
}

FittedModel fit_model(const HistoryView& data, const FitOptions& options) { return fit(data, options, nullptr); }

FittedModel fit_model(const Matrix& data, const FitOptions& options, const Vector& scale) {
    if (scale.size() != data.cols() || !(scale.array() > 0.0).all() || !scale.allFinite())
        throw ShapeError("the scale needs one positive entry per column (" + std::to_string(data.cols()) + "), got " +
                         std::to_string(scale.size()));
    return fit(HistoryView{data.data(), data.rows(), data.cols(), 1, data.rows()}, options, &scale);
}

namespace {

// The history's shape and the options' K refused with their reasons.
void check_shape(Index n, Index m, const FitOptions& options) {
    check_options(options);
    if (n < 2) throw ValueError("data needs at least 2 rows (samples), got " + std::to_string(n));
    if (m < 2) throw ValueError("data needs at least 2 columns (variables), got " + std::to_string(m));
    if (options.K && (*options.K < 1 || *options.K > m - 1))
        throw ArgumentError("K", "K must be between 1 and " + std::to_string(m - 1) + " (the variables less one), got " +
                         std::to_string(*options.K));
    if (options.K && *options.K >= n)
        throw ValueError("K = " + std::to_string(*options.K) + " needs more than " + std::to_string(*options.K) +
                         " rows, got " + std::to_string(n));
}

// The columns' means and standard deviations (or the scale given) into out, from one pass over
// the blocks; the covariance of the scaled data (its lower triangle).
Matrix scaled_covariance(const HistoryView& data, const Vector* scale, platform::WorkerPool& pool, FittedModel& out) {
    const Index n = data.rows, m = data.cols;
    BlockPass pass = block_pass(data, chunk_rows(m), pool);
    // a sum that is not finite: a value that is not (or sums too large, told apart below)
    if (!pass.sums.allFinite()) reject_value(data);
    for (Index j = 0; j < m; ++j)
        if (pass.lo.row(j).minCoeff() == pass.hi.row(j).maxCoeff())
            throw ValueError("column " + std::to_string(j) + " has no spread: every value is " + number(data(0, j)));
    const double dof = static_cast<double>(n - 1);
    out.Train_X_mean.resize(m);
    for (Index j = 0; j < m; ++j) {
        double total = 0.0;  // the blocks' sums in block order
        for (Index k = 0; k < pass.sums.cols(); ++k) total += pass.sums(j, k);
        out.Train_X_mean[j] = total / static_cast<double>(n);
    }
    Matrix cov = cross_products(pass, out.Train_X_mean, n, pool);
    out.Train_X_std = scale ? *scale : Vector((cov.diagonal() / dof).cwiseSqrt());
    for (Index j = 0; j < m; ++j)
        if (!std::isfinite(out.Train_X_mean[j]) || !std::isfinite(out.Train_X_std[j]))
            throw ValueError("column " + std::to_string(j) +
                             " cannot be scaled: its mean or standard deviation overflows a double");
    for (Index j = 0; j < m; ++j)
        for (Index i = j; i < m; ++i) cov(i, j) = cov(i, j) / dof / (out.Train_X_std[i] * out.Train_X_std[j]);
    return cov;
}

// The eigenstructure into out, the largest first (the solver orders ascending), each vector's
// sign fixed.
void set_eigenstructure(Matrix cov, platform::WorkerPool& pool, FittedModel& out) {
    const Index m = cov.rows();
    numeric::SymmetricEigen eig = numeric::symmetric_eigen(std::move(cov), &pool);
    out.featValue = eig.values.reverse().cwiseMax(0.0);
    out.featVec = std::move(eig.vectors);
    for (Index j = 0; j < m / 2; ++j) out.featVec.col(j).swap(out.featVec.col(m - 1 - j));
    for (Index j = 0; j < m; ++j) fix_sign(out.featVec.col(j));
}

// K (asked for, or by the variance share), the share it explains and the three limits into out;
// refused where no residual variance is left for the SPE limit.
void set_limits(Index n, const FitOptions& options, FittedModel& out) {
    const Index m = out.featValue.size();
    Index K = options.K ? static_cast<Index>(*options.K) : count_for_variance(out.featValue, options.variance);
    if (K > m - 1) K = m - 1;
    if (K > n - 1) K = n - 1;
    out.K = K;

    const double total = out.featValue.sum();
    const ResidualMoments r = residual_moments(out.featValue, K);
    if (!(r.theta1 > kResidualFloor * total))
        throw ValueError("no residual variance left for the SPE limit: components " + std::to_string(K) + " to " +
                         std::to_string(m - 1) + " hold " + number(r.theta1) + " of " + number(total));
    out.explained = out.featValue.head(K).sum() / total;

    out.T2CUL_99 = t2_limit(K, n, options.confidence);
    out.QCUL_99 = spe_limit(r, options.confidence);
    out.FAICUL_99 = combined_limit(K, out.T2CUL_99, out.QCUL_99, r, options.confidence);
}

FittedModel fit(const HistoryView& data, const FitOptions& options, const Vector* scale) {
    check_shape(data.rows, data.cols, options);
    const platform::LentPool lent(platform::thread_count());
    platform::WorkerPool& pool = *lent;
    FittedModel out;
    set_eigenstructure(scaled_covariance(data, scale, pool, out), pool, out);
    set_limits(data.rows, options, out);
    return out;
}

}  // namespace

}  // namespace quorvel::training
