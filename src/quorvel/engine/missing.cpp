#include "quorvel/engine/missing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::engine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows with missing cells scored together (in row order), whatever their patterns; rows looked at together
// for missing cells.
constexpr Index kMissingChunk = 256;
constexpr Index kScanBlock = 4096;

// The weights of the tested statistic q = sum_a w_a tau_a^2 + r |e|^2 over the retained scores
// tau and the residual e, as the complete statistic weighs them.
void statistic_weights(const TestSetup& s, Index A, Vector& w, double& r) {
    w = Vector::Zero(A);
    r = 0.0;
    const Index c = std::min<Index>(s.featValue.size(), s.featVec.cols());
    switch (s.test_type) {
        case Statistic::T2:
            for (Index a = 0; a < A; ++a) w[a] = 1.0 / s.featValue[a];
            break;
        case Statistic::SPE:
            r = 1.0;
            break;
        case Statistic::FAI:
            for (Index a = 0; a < A; ++a) w[a] = 1.0 / s.II[a];
            r = A < c && A < s.II.size() ? 1.0 / s.II[A] : 0.0;
            break;
    }
}

// The cube root of a positive finite x: a first guess from the exponent's bits, then two steps of
// Halley's iteration (each triples the correct digits: 3e-2, 1e-5, 1e-15). Several times faster
// than the library's, within an ulp or two of it.
double cube_root(double x) {
    if (!(x > 0.0) || !std::isfinite(x) || x < std::numeric_limits<double>::min()) return std::cbrt(x);
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits = bits / 3 + 0x2a9f7893782da1ceULL;
    double y;
    std::memcpy(&y, &bits, sizeof y);
    for (int k = 0; k < 2; ++k) {
        const double y3 = y * y * y;
        y *= (y3 + 2.0 * x) / (2.0 * y3 + x);
    }
    return y;
}

// The observed cells of a row, as a bit mask.
using Word = std::uint64_t;

}  // namespace

void carry_to(MissingPattern& p, double g0, double h0) {
    p.carried = p.g > 0.0 && p.h > 0.0 && g0 > 0.0 && h0 > 0.0 && std::isfinite(p.g * p.h * g0 * h0);
    if (!p.carried) return;
    // u = (cbrt(raw / (g h)) - a) / b, a = 1 - 2 / (9 h), b = sqrt(2 / (9 h)); q = g0 h0 (a0 + u b0)^3
    const double a = 1.0 - 2.0 / (9.0 * p.h), b = std::sqrt(2.0 / (9.0 * p.h));
    const double a0 = 1.0 - 2.0 / (9.0 * h0), b0 = std::sqrt(2.0 / (9.0 * h0));
    p.alpha = b0 / (b * std::cbrt(p.g * p.h));
    p.beta = a0 - a * b0 / b;
    p.scale = g0 * h0;
}

MissingModel missing_model(const TestSetup& s) {
    MissingModel model;
    const Index c = std::min<Index>(s.featValue.size(), s.featVec.cols());
    if (s.selectVec.cols() > c) return model;
    const Matrix P = s.featVec.leftCols(c);
    const Vector lambda = s.featValue.head(c);
    model.S = P * lambda.asDiagonal() * P.transpose();
    model.clipped = (lambda.array() < 0.0).any();
    if (model.clipped) model.S_plus = P * lambda.cwiseMax(0.0).asDiagonal() * P.transpose();
    return model;
}

namespace {

// The raw statistic's first two cumulants, a1 = tr(W S) and a2 = tr(W S W S), from the full
// loadings: slower than the trace forms below but without their cancellation.
void direct_moments(const TestSetup& s, const MissingPattern& p, double& a1, double& a2) {
    const Index mo = static_cast<Index>(p.observed.size());
    const Index c = std::min<Index>(s.featValue.size(), s.featVec.cols());
    Matrix Po(mo, c);
    for (Index i = 0; i < mo; ++i) Po.row(i) = s.featVec.row(p.observed[static_cast<std::size_t>(i)]).head(c);
    const Vector root = s.featValue.head(c).cwiseMax(0.0).cwiseSqrt();
    // z_O = Po Lambda^1/2 xi for independent unit normals xi: tau = R U Lambda^1/2 xi and
    // e = (Po - Pa R U) Lambda^1/2 xi, U = Pa^T Po
    const Matrix RU = p.R * (p.Pa.transpose() * Po);
    const Matrix Y = p.weight.cwiseMax(0.0).cwiseSqrt().asDiagonal() * RU * root.asDiagonal();
    a1 = Y.squaredNorm();
    a2 = (Y * Y.transpose()).squaredNorm();
    if (p.residual > 0.0) {
        const Matrix V = std::sqrt(p.residual) * (Po - p.Pa * RU) * root.asDiagonal();
        a1 += V.squaredNorm();
        a2 += 2.0 * (V * Y.transpose()).squaredNorm() + (V.transpose() * V).squaredNorm();
    }
}

// A sum whose terms cancel to less than this share of their size is recomputed directly.
constexpr double kKeptShare = 1e-5;

}  // namespace

MissingPattern missing_pattern(const TestSetup& s, std::vector<Index> observed) {
    return missing_pattern(s, missing_model(s), std::move(observed));
}

namespace {

// The regression and moments of p's pattern, its scratch matrices of type M.
template <class M>
void regress(const TestSetup& s, const MissingModel& model, MissingPattern& p) {
    const Index A = s.selectVec.cols(), mo = static_cast<Index>(p.observed.size());
    const Index c = std::min<Index>(s.featValue.size(), s.featVec.cols());
    statistic_weights(s, A, p.weight, p.residual);
    if (mo < A + 1 || A > c) return;
    p.Pa.resize(mo, A);
    M S(mo, mo);
    for (Index i = 0; i < mo; ++i) {
        const Index r = p.observed[static_cast<std::size_t>(i)];
        p.Pa.row(i) = s.featVec.row(r).head(A);
        for (Index k = 0; k < mo; ++k) S(i, k) = model.S(r, p.observed[static_cast<std::size_t>(k)]);
    }
    // The trimmed scores Pa^T z_O have covariance Pa^T S_OO Pa (S the model's P Lambda P^T),
    // and their covariance with the true scores is Lambda_A Pa^T Pa.
    // (products of these few rows and columns summed directly: the blocked product costs more)
    const M psi = p.Pa.transpose().lazyProduct(p.Pa);
    const M C = S.lazyProduct(p.Pa);
    const M gamma = p.Pa.transpose().lazyProduct(C);
    const Eigen::LLT<M> llt(gamma);
    if (llt.info() != Eigen::Success) return;
    p.Pt = p.Pa.transpose();
    p.R = llt.solve(psi * s.featValue.head(A).asDiagonal()).transpose();
    if (!p.R.allFinite()) return;
    // The raw statistic is z_O^T W z_O, W = r I + Pa Q Pa^T with
    // Q = R^T D_w R - r (R + R^T - R^T psi R); under the model its cumulants are
    // a1 = r tr S + tr(Q G), a2 = r^2 |S|^2 + 2 r tr(Q C^T C) + tr(Q G Q G), G = Pa^T S Pa, C = S Pa
    // (S with the eigenvalues clipped at zero). The scaled chi-squared g chi2_h has the same two.
    M Sp, Cp, Gp;
    if (model.clipped) {
        Sp.resize(mo, mo);
        for (Index i = 0; i < mo; ++i)
            for (Index k = 0; k < mo; ++k)
                Sp(i, k) = model.S_plus(p.observed[static_cast<std::size_t>(i)], p.observed[static_cast<std::size_t>(k)]);
        Cp = Sp.lazyProduct(p.Pa);
        Gp = p.Pa.transpose().lazyProduct(Cp);
    }
    const M& S2 = model.clipped ? Sp : S;
    const M& C2 = model.clipped ? Cp : C;
    const M& G2 = model.clipped ? Gp : gamma;
    const double r = p.residual;
    const M wR = p.weight.cwiseMax(0.0).asDiagonal() * p.R;
    M Q = p.R.transpose().lazyProduct(wR);
    if (r > 0.0) {
        const M psiR = psi.lazyProduct(p.R);
        Q -= r * (p.R + p.R.transpose() - p.R.transpose().lazyProduct(psiR));
    }
    const M QG = Q.lazyProduct(G2);
    const double t1 = r * S2.trace(), t2 = QG.trace();
    // tr(X Y) as the sum of X .* Y^T; C^T C is symmetric
    const double u1 = r * r * S2.squaredNorm(),
                 u2 = r > 0.0 ? 2.0 * r * Q.cwiseProduct(C2.transpose().lazyProduct(C2)).sum() : 0.0,
                 u3 = QG.cwiseProduct(QG.transpose()).sum();
    double a1 = t1 + t2, a2 = u1 + u2 + u3;
    if (!(a1 > kKeptShare * (std::abs(t1) + std::abs(t2))) ||
        !(a2 > kKeptShare * (std::abs(u1) + std::abs(u2) + std::abs(u3))))
        direct_moments(s, p, a1, a2);
    if (a1 > 0.0 && a2 > 0.0 && std::isfinite(a1) && std::isfinite(a2)) {
        p.g = a2 / a1;
        p.h = a1 * a1 / a2;
    }
    p.scorable = true;
}

}  // namespace

MissingPattern missing_pattern(const TestSetup& s, const MissingModel& model, std::vector<Index> observed) {
    MissingPattern p;
    p.observed = std::move(observed);
    // Most patterns are of a few cells: their scratch on the stack, not the heap.
    constexpr int kFewCells = 32;
    if (static_cast<Index>(p.observed.size()) <= kFewCells)
        regress<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, kFewCells, kFewCells>>(s, model, p);
    else
        regress<Matrix>(s, model, p);
    return p;
}

double missing_statistic(const MissingPattern& p, const TestSetup& s, const double* z, const double* y, double* tau,
                         double* filled) {
    const Index mo = static_cast<Index>(p.observed.size()), A = p.Pa.cols();
    const double* Pt = p.Pt.data();  // the loadings of observed cell i at Pt + i * A
    const double* R = p.R.data();    // column b of R at R + b * A
    double* t = tau + A;             // the trimmed scores, beside tau in the caller's scratch
    // The K sums run side by side (one pass over the cells), not one after another; in local
    // accumulators for a few retained scores, which the compiler keeps in registers.
    constexpr Index kFew = 8;
    if (A <= kFew) {
        double ta[kFew] = {}, ua[kFew] = {};
        for (Index i = 0; i < mo; ++i) {
            const double zi = z[i];
            for (Index a = 0; a < A; ++a) ta[a] += Pt[i * A + a] * zi;
        }
        for (Index b = 0; b < A; ++b)
            for (Index a = 0; a < A; ++a) ua[a] += R[b * A + a] * ta[b];
        std::copy(ta, ta + A, t);
        std::copy(ua, ua + A, tau);
    } else {
        std::fill(t, t + A, 0.0);
        for (Index i = 0; i < mo; ++i)
            for (Index a = 0; a < A; ++a) t[a] += Pt[i * A + a] * z[i];
        std::fill(tau, tau + A, 0.0);
        for (Index b = 0; b < A; ++b)
            for (Index a = 0; a < A; ++a) tau[a] += R[b * A + a] * t[b];
    }
    double q = 0.0;
    for (Index a = 0; a < A; ++a) q += p.weight[a] * tau[a] * tau[a];
    if (p.residual > 0.0) {
        double energy[2] = {0.0, 0.0};
        for (Index i = 0; i < mo; ++i) {
            double e = z[i];
            for (Index a = 0; a < A; ++a) e -= Pt[i * A + a] * tau[a];
            energy[i & 1] += e * e;
        }
        q += p.residual * (energy[0] + energy[1]);
    }
    if (filled) {
        const Index m = s.numbel_variable;
        for (Index j = 0; j < m; ++j) {
            if (!std::isnan(y[j])) {
                filled[j] = y[j];
                continue;
            }
            double v = 0.0;
            for (Index a = 0; a < A; ++a) v += s.selectVec(j, a) * tau[a];
            filled[j] = v;
        }
    }
    if (!p.carried || !(q > 0.0)) return q;
    const double v = p.alpha * cube_root(q) + p.beta;
    return v > 0.0 ? p.scale * v * v * v : 0.0;
}

void score_missing(const TestSetup& s, platform::WorkerPool& pool, double* out, MissingMode mode,
                   MissingReport& report, const MissingRowHook& each, const platform::StopCheck& stop) {
    const Index m = s.numbel_variable, n = s.N;
    const Index words = (m + 63) / 64;
    report.rows = 0;
    report.unscored = 0;
    if (report.count) std::fill(report.count, report.count + n, 0);
    // A NaN cell makes the row's statistic NaN: only such rows are looked at, in fixed blocks of
    // rows on the pool, their findings joined in block order (the first bad cell in row order is
    // the one named, as the pool reports the first failing block).
    const Index scan_blocks = (n + kScanBlock - 1) / kScanBlock;
    std::vector<std::vector<Index>> found(static_cast<std::size_t>(scan_blocks));
    std::vector<std::vector<Word>> found_masks(static_cast<std::size_t>(scan_blocks));
    platform::RunOptions scan;
    scan.block = 1;
    scan.stop = stop;
    pool.run(
        scan_blocks,
        [&](std::size_t, Index b) {
            std::vector<Index>& rows = found[static_cast<std::size_t>(b)];
            std::vector<Word>& masks = found_masks[static_cast<std::size_t>(b)];
            std::vector<Word> bits(static_cast<std::size_t>(words));
            for (Index i = b * kScanBlock; i < std::min(n, (b + 1) * kScanBlock); ++i) {
                if (std::isfinite(out[i])) continue;
                const double* o = s.origin_row(i);
                std::int32_t missing = 0;
                // the observed cells' bits gathered a word at a time, in a register
                for (Index w = 0; w < words; ++w) {
                    Word word = 0;
                    for (Index j = w * 64; j < std::min(m, (w + 1) * 64); ++j) {
                        const double v = o[s.origin_col(j)];
                        if (std::isnan(v)) {
                            if (mode == MissingMode::Raise)
                                throw ValueError("row " + std::to_string(i) +
                                                 " of the data has a value that is not finite in column " + std::to_string(j));
                            ++missing;
                        } else if (!std::isfinite(v)) {
                            throw ValueError("row " + std::to_string(i) +
                                             " of the data has a value that is not finite in column " + std::to_string(j));
                        } else {
                            word |= Word{1} << (j % 64);
                        }
                    }
                    bits[static_cast<std::size_t>(w)] = word;
                }
                if (missing == 0) continue;
                if (report.count) report.count[i] = missing;
                rows.push_back(i);
                masks.insert(masks.end(), bits.begin(), bits.end());
            }
        },
        scan);
    std::vector<Index> rows;
    std::vector<Word> masks;
    for (Index b = 0; b < scan_blocks; ++b) {
        rows.insert(rows.end(), found[static_cast<std::size_t>(b)].begin(), found[static_cast<std::size_t>(b)].end());
        masks.insert(masks.end(), found_masks[static_cast<std::size_t>(b)].begin(),
                     found_masks[static_cast<std::size_t>(b)].end());
    }
    report.rows = static_cast<Index>(rows.size());
    if (rows.empty()) return;
    if (mode == MissingMode::Nan) {
        for (Index i : rows) out[i] = kNaN;
        report.unscored = report.rows;
        if (each)
            for (Index i : rows) each(i, kNaN, nullptr, nullptr);
        return;
    }

    // Rows of one pattern together, each pattern's rows in order.
    std::vector<Index> order(rows.size());
    std::iota(order.begin(), order.end(), Index{0});
    const auto mask = [&](Index r) { return masks.data() + static_cast<std::size_t>(r * words); };
    if (words == 1) {
        // one word a row (up to 64 variables): the masks as plain keys, sorted by a stable radix
        // sort on their m bits, so that rows of one pattern stay in row order
        constexpr int kDigit = 11;
        std::vector<Index> next(rows.size());
        std::vector<std::size_t> counts((std::size_t{1} << kDigit) + 1);
        for (int shift = 0; shift < m; shift += kDigit) {
            const Word digits = (Word{1} << kDigit) - 1;
            std::fill(counts.begin(), counts.end(), 0);
            for (Index r : order) ++counts[(masks[static_cast<std::size_t>(r)] >> shift & digits) + 1];
            for (std::size_t d = 1; d < counts.size(); ++d) counts[d] += counts[d - 1];
            for (Index r : order) next[counts[masks[static_cast<std::size_t>(r)] >> shift & digits]++] = r;
            order.swap(next);
        }
    } else {
        std::sort(order.begin(), order.end(), [&](Index a, Index b) {
            const Word *x = mask(a), *y = mask(b);
            for (Index w = 0; w < words; ++w)
                if (x[w] != y[w]) return x[w] < y[w];
            return a < b;
        });
    }
    std::vector<Index> starts{0};
    for (std::size_t t = 1; t < order.size(); ++t)
        if (!std::equal(mask(order[t]), mask(order[t]) + words, mask(order[t - 1]))) starts.push_back(static_cast<Index>(t));
    starts.push_back(static_cast<Index>(order.size()));
    const auto groups = static_cast<Index>(starts.size() - 1);

    std::vector<Index> all(static_cast<std::size_t>(m));
    std::iota(all.begin(), all.end(), Index{0});
    const MissingModel model = missing_model(s);
    const MissingPattern complete = missing_pattern(s, model, all);
    platform::RunOptions options;
    options.block = 1;
    options.stop = stop;
    // Each pattern's regression, then the rows in fixed chunks: a pattern that many rows share
    // is not left to one worker.
    std::vector<MissingPattern> patterns(static_cast<std::size_t>(groups));
    pool.run(
        groups,
        [&](std::size_t, Index g) {
            const Word* bits = mask(order[static_cast<std::size_t>(starts[g])]);
            std::vector<Index> observed;
            for (Index j = 0; j < m; ++j)
                if (bits[j / 64] >> (j % 64) & 1) observed.push_back(j);
            MissingPattern& p = patterns[static_cast<std::size_t>(g)];
            p = missing_pattern(s, model, std::move(observed));
            carry_to(p, complete.g, complete.h);
        },
        options);
    // Each row's pattern; the rows are then scored in row order, which reads the data in the
    // order it lies (a row's value depends only on its cells and its pattern).
    std::vector<Index> group_of(order.size());
    for (Index g = 0; g < groups; ++g)
        for (Index t = starts[g]; t < starts[g + 1]; ++t) group_of[static_cast<std::size_t>(order[static_cast<std::size_t>(t)])] = g;
    const auto count = static_cast<Index>(order.size());
    const Index chunks = (count + kMissingChunk - 1) / kMissingChunk;
    std::vector<Index> unscored(static_cast<std::size_t>(chunks), 0);
    const Index A = s.selectVec.cols();
    pool.run(
        chunks,
        [&](std::size_t, Index c) {
            std::vector<double> y(static_cast<std::size_t>(m)), z(static_cast<std::size_t>(m)),
                tau(static_cast<std::size_t>(2 * A)), filled(static_cast<std::size_t>(m));
            std::unique_ptr<bool[]> seen(new bool[static_cast<std::size_t>(m)]);
            Index seen_for = -1;
            for (Index t = c * kMissingChunk; t < std::min(count, (c + 1) * kMissingChunk); ++t) {
                const Index g = group_of[static_cast<std::size_t>(t)];
                const MissingPattern& p = patterns[static_cast<std::size_t>(g)];
                const Index i = rows[static_cast<std::size_t>(t)];
                if (!p.scorable) {
                    out[i] = kNaN;
                    ++unscored[static_cast<std::size_t>(c)];
                    if (each) each(i, kNaN, nullptr, nullptr);
                    continue;
                }
                const double* o = s.origin_row(i);
                // only the observed cells are scaled, unless the row is to be filled in
                if (each)
                    for (Index j = 0; j < m; ++j)
                        y[static_cast<std::size_t>(j)] = (o[s.origin_col(j)] - s.mean[j]) / s.std[j];
                for (std::size_t u = 0; u < p.observed.size(); ++u) {
                    const Index j = p.observed[u];
                    z[u] = (o[s.origin_col(j)] - s.mean[j]) / s.std[j];
                }
                out[i] = missing_statistic(p, s, z.data(), y.data(), tau.data(), each ? filled.data() : nullptr);
                if (!each) continue;
                if (seen_for != g) {
                    std::fill(seen.get(), seen.get() + m, false);
                    for (Index j : p.observed) seen[static_cast<std::size_t>(j)] = true;
                    seen_for = g;
                }
                each(i, out[i], filled.data(), seen.get());
            }
        },
        options);
    for (Index u : unscored) report.unscored += u;
}

}  // namespace quorvel::engine
