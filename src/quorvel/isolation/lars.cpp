#include "quorvel/isolation/lars.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "quorvel/platform/stop.hpp"
#include "quorvel/isolation/min_pos.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::isolation {

namespace {

std::string shape(Index r, Index c) { return "(" + std::to_string(r) + "," + std::to_string(c) + ")"; }

void require_aligned(Index ar, Index ac, Index br, Index bc) {
    if (ac != br)
        throw ShapeError("shapes " + shape(ar, ac) + " and " + shape(br, bc) + " not aligned: " + std::to_string(ac) +
                         " (dim 1) != " + std::to_string(br) + " (dim 0)");
}

double sign(double v) {
    return std::abs(v) > 0.0 ? std::copysign(1.0, v) : v;  // 0 stays 0, NaN stays NaN
}

// Largest magnitude, NaN when any entry is NaN (without a branch per entry).
double largest_magnitude(const Vector& c) {
    double top = 0.0;
    bool nan = false;
    for (Index j = 0; j < c.size(); ++j) {
        const double v = std::abs(c[j]);
        nan |= std::isnan(v);
        top = v > top ? v : top;
    }
    return nan ? std::numeric_limits<double>::quiet_NaN() : top;
}

}  // namespace

LarsFactors::LarsFactors(Matrix x, Matrix d, Matrix diag) : X(std::move(x)), D(std::move(d)), DIAG(std::move(diag)) {
    require_aligned(D.rows(), D.cols(), DIAG.rows(), DIAG.cols());
    require_aligned(D.rows(), DIAG.cols(), D.cols(), D.rows());
    if (X.cols() != D.rows())  // M (D.rows square) meets the residual (X.cols long)
        throw ShapeError("shapes " + shape(D.rows(), D.rows()) + " and (" + std::to_string(X.cols()) +
                         ",) not aligned: " + std::to_string(D.rows()) + " (dim 1) != " + std::to_string(X.cols()) +
                         " (dim 0)");
    M = numeric::times_diagonal(D, DIAG) * D.transpose();
    const Index m = X.cols();
    gram.resize(m, m);
    for (Index j = 0; j < m; ++j)
        for (Index i = 0; i <= j; ++i) gram(i, j) = gram(j, i) = X.col(i).dot(X.col(j));
}

void LarsWorkspace::prepare(Index n, Index m, Index p) {
    if (n == n_ && m == m_ && p == p_) return;
    n_ = n;
    m_ = m;
    p_ = p;
    beta_.resize(m + 1, m);
    mse_.resize(m);
    ero_.resize(m);
    c_.resize(m);
    corr_.resize(m);
    len_down_.resize(m);
    len_up_.resize(m);
    cand_c_.resize(m);
    cand_a_.resize(m);
    extend_col_.resize(m);
    r1_.resize(p);
    r2_.resize(p);
    r3_.resize(m);
    s_.resize(m + 1);
    w_.resize(m + 1);
    a_.resize(m);
    active_.clear();
    active_.reserve(m + 1);
    candidates_.clear();
    candidates_.reserve(m);
    count_.assign(m, 0);
    chol_r_.resize(m, m);
    chol_l_.resize(m, m);
    solve_.resize(m);
    inv_diag_.resize(m);
    chol_rinv_.resize(m, m);
    z_.resize(m + 1);
    fwd_y_.resize(m);
    fwd_sign_.resize(m);
    gram_a_.assign(m + 2, Matrix());
    inv_ga_.assign(m + 2, Matrix());
    pinv_.assign(m + 2, SvdPinv());
}

// The Gram matrix's inverse from its Cholesky factor is used as the pseudo-inverse while the
// bound on its condition number is within numeric::kFastCondition.
using numeric::kFastCondition;

// The equiangular direction of one step: by the active set's Cholesky factor where the factor
// bounds the condition number, else by the pseudo-inverse of the signed Gram matrix. The stages
// of lars() below are inlined into it: most samples stop at their first step, and a call per
// stage there costs about 1 % of a calibrated model's test.
struct LarsSteps {
    // Column k of R (and row k of L) for variable j, k the factored variables: L^-1 g with g the
    // Gram column of j over the factored variables, solved by the columns of L: each entry's sum
    // still takes its terms in order, but the sums advance side by side instead of one after the
    // other (two columns to a pass). Returns R(k, k)^2, not yet checked.
    [[gnu::always_inline]] static double factor_column(LarsWorkspace& ws, const Matrix& gram, Index j, Index k) {
        Matrix& R = ws.chol_r_;
        Matrix& L = ws.chol_l_;
        const std::vector<Index>& order = ws.active_;  // its first k entries are the factored ones
        double* __restrict v = ws.solve_.data();
        const double* __restrict inv_d = ws.inv_diag_.data();  // 1 / R(t, t)
        const double* g = gram.col(j).data();
        for (Index i = 0; i < k; ++i) v[i] = g[order[i]];
        double* __restrict rk = R.col(k).data();
        double d2 = gram(j, j);
        Index t = 0;
        for (; t + 2 <= k; t += 2) {
            const double* __restrict l0 = L.col(t).data();
            const double* __restrict l1 = L.col(t + 1).data();
            const double r0 = v[t] * inv_d[t];
            d2 -= r0 * r0;
            const double r1 = (v[t + 1] - l0[t + 1] * r0) * inv_d[t + 1];
            d2 -= r1 * r1;
            rk[t] = L(k, t) = r0;
            rk[t + 1] = L(k, t + 1) = r1;
            for (Index i = t + 2; i < k; ++i) v[i] = (v[i] - l0[i] * r0) - l1[i] * r1;
        }
        if (t < k) {
            const double r0 = v[t] * inv_d[t];
            d2 -= r0 * r0;
            rk[t] = L(k, t) = r0;
        }
        return d2;
    }

    // Column k of Rinv: -Rinv_k R(0..k-1, k) / d, then 1 / d (summed apart from Rinv, so that
    // the sums stay in registers; four or two columns of Rinv to a pass, each entry's terms in
    // order). Returns the column's squared norm.
    [[gnu::always_inline]] static double inverse_column(LarsWorkspace& ws, Index k, double d) {
        Matrix& Rinv = ws.chol_rinv_;
        const double* __restrict rk = ws.chol_r_.col(k).data();
        double* __restrict col = ws.extend_col_.data();
        for (Index i = 0; i < k; ++i) col[i] = 0.0;
        const auto rinv = [&Rinv](Index c) { return Rinv.col(c).data(); };
        Index t = 0;
        for (; t + 4 <= k; t += 4) {
            const double r0 = rk[t], r1 = rk[t + 1], r2 = rk[t + 2], r3 = rk[t + 3];
            const double *__restrict p0 = rinv(t), *__restrict p1 = rinv(t + 1), *__restrict p2 = rinv(t + 2),
                                        *__restrict p3 = rinv(t + 3);
            for (Index i = 0; i <= t; ++i) col[i] = (((col[i] + p0[i] * r0) + p1[i] * r1) + p2[i] * r2) + p3[i] * r3;
            col[t + 1] = ((col[t + 1] + p1[t + 1] * r1) + p2[t + 1] * r2) + p3[t + 1] * r3;
            col[t + 2] = (col[t + 2] + p2[t + 2] * r2) + p3[t + 2] * r3;
            col[t + 3] += p3[t + 3] * r3;
        }
        for (; t + 2 <= k; t += 2) {
            const double r0 = rk[t], r1 = rk[t + 1];
            const double *__restrict p0 = rinv(t), *__restrict p1 = rinv(t + 1);
            for (Index i = 0; i <= t; ++i) col[i] = (col[i] + p0[i] * r0) + p1[i] * r1;
            col[t + 1] += p1[t + 1] * r1;
        }
        if (t < k) {
            const double r0 = rk[t];
            const double* __restrict p0 = Rinv.col(t).data();
            for (Index i = 0; i <= t; ++i) col[i] += p0[i] * r0;
        }
        double* __restrict rinv_k = Rinv.col(k).data();
        for (Index i = 0; i < k; ++i) rinv_k[i] = -col[i] / d;
        double frob2 = 0.0;
        for (Index i = 0; i < k; ++i) frob2 += rinv_k[i] * rinv_k[i];
        Rinv(k, k) = ws.inv_diag_[k] = 1.0 / d;
        frob2 += Rinv(k, k) * Rinv(k, k);
        return frob2;
    }

    // Extends the factor by variable j (not yet in it); false when it cannot be used any more.
    static bool extend(LarsWorkspace& ws, const Matrix& gram, Index j) {
        const Index k = ws.factored_;
        const double d2 = factor_column(ws, gram, j, k);
        if (!(d2 > 0.0) || !std::isfinite(d2)) return false;
        const double d = std::sqrt(d2);
        ws.chol_r_(k, k) = d;
        ws.rinv_frob2_ += inverse_column(ws, k, d);
        ws.trace_ += gram(j, j);
        ws.factored_ = k + 1;
        // cond(G) <= trace(G) * |L^-1|_F^2
        const double bound = ws.trace_ * ws.rinv_frob2_;
        return std::isfinite(bound) && bound <= kFastCondition;
    }

    // Keeps the factor in step with the active list after `j` was appended to it.
    static void joined(LarsWorkspace& ws, const Matrix& gram, Index j) {
        if (!ws.fast_) return;
        if (ws.repeat_of_ >= 0) {  // nothing follows a repeated variable in the factored form
            ws.fast_ = false;
            return;
        }
        if (ws.count_[j] == 1) {
            ws.fast_ = extend(ws, gram, j);
            return;
        }
        // Appended again: the Gram matrix has two equal rows and columns, an exact zero singular
        // value, and its pseudo-inverse spreads the shared weight evenly over the two.
        for (Index i = 0; i < ws.factored_; ++i)
            if (ws.active_[i] == j) ws.repeat_of_ = i;
        if (ws.repeat_of_ < 0 || ws.factored_ + 1 != static_cast<Index>(ws.active_.size())) ws.fast_ = false;
    }

    // z = pinv(S G S) 1 over the active list, signs s; false where the factored form does not
    // apply to this step (no factor, or a zero or undefined sign: `unit_signs` false).
    static bool factored_direction(LarsWorkspace& ws, bool unit_signs) {
        if (!ws.fast_ || !unit_signs) return false;
        const Index k = ws.factored_;
        const Vector& s = ws.s_;
        const Matrix& R = ws.chol_r_;
        const Matrix& L = ws.chol_l_;
        const double* __restrict inv_d = ws.inv_diag_.data();  // 1 / R(i, i)
        double* __restrict z = ws.z_.data();
        // S G S z = 1  <=>  G (S z) = s: L y = s, then L^T (S z) = y, both by columns (of L,
        // then of R), each entry's terms taken in the order of its row's sum
        double* __restrict y = ws.fwd_y_.data();
        double* __restrict v = ws.solve_.data();
        Index i0 = 0;
        while (i0 < ws.fwd_valid_ && i0 < k && s[i0] == ws.fwd_sign_[i0]) ++i0;
        // (the entries before i0 are those of the last step's solve; two columns to a pass)
        for (Index i = i0; i < k; ++i) v[i] = s[i];
        for (Index i = i0; i < k; ++i) ws.fwd_sign_[i] = s[i];
        Index t = 0;
        for (; t + 2 <= k; t += 2) {
            const double* __restrict l0 = L.col(t).data();
            const double* __restrict l1 = L.col(t + 1).data();
            if (t >= i0) y[t] = v[t] * inv_d[t];
            if (t + 1 >= i0) y[t + 1] = (v[t + 1] - l0[t + 1] * y[t]) * inv_d[t + 1];
            const double y0 = y[t], y1 = y[t + 1];
            for (Index i = std::max(t + 2, i0); i < k; ++i) v[i] = (v[i] - l0[i] * y0) - l1[i] * y1;
        }
        if (t < k && t >= i0) y[t] = v[t] * inv_d[t];
        ws.fwd_valid_ = k;
        for (Index i = 0; i < k; ++i) z[i] = y[i];
        // two columns at a time: z[t] - R(t, i) v_i - R(t, i - 1) v_{i-1} in one pass; each
        // entry leaves with its sign applied once no later term needs it
        Index i = k - 1;
        for (; i >= 1; i -= 2) {
            const double* __restrict r1 = R.col(i).data();
            const double* __restrict r0 = R.col(i - 1).data();
            const double v1 = z[i] * inv_d[i];
            z[i] = v1 * s[i];
            const double v0 = (z[i - 1] - r1[i - 1] * v1) * inv_d[i - 1];
            z[i - 1] = v0 * s[i - 1];
            for (Index t = 0; t < i - 1; ++t) z[t] = (z[t] - r1[t] * v1) - r0[t] * v0;
        }
        if (i == 0) z[0] = (z[0] * inv_d[0]) * s[0];
        if (ws.repeat_of_ >= 0) {
            const double half = z[ws.repeat_of_] * 0.5;
            z[ws.repeat_of_] = half;
            z[k] = half;
        }
        return true;
    }

    // inv_GA = pinv(S G S) by the singular value decomposition, and 1^T inv_GA 1.
    static const Matrix& pinv_direction(LarsWorkspace& ws, const Matrix& gram, Index na, double& total) {
        const std::vector<Index>& A = ws.active_;
        const Vector& s = ws.s_;
        if (ws.pinv_[na].rows() != na) {
            ws.pinv_[na] = SvdPinv(na);
            ws.gram_a_[na].resize(na, na);
            ws.inv_ga_[na].resize(na, na);
        }
        // signs of -1, 0, +1 scale exactly
        Matrix& G_A = ws.gram_a_[na];
        for (Index j = 0; j < na; ++j)
            for (Index i = 0; i < na; ++i) G_A(i, j) = s[i] * gram(A[i], A[j]) * s[j];
        Matrix& inv_GA = ws.inv_ga_[na];
        ws.pinv_[na].compute(G_A, inv_GA);
        // column sums, then their sum
        total = 0.0;
        for (Index j = 0; j < na; ++j) {
            double col = 0.0;
            for (Index i = 0; i < na; ++i) col += inv_GA(i, j);
            total += col;
        }
        return inv_GA;
    }

    // ShapeError for a sample that is not m long, IndexError for a lock outside 0 .. m-1.
    [[gnu::always_inline]] static void check_sample(const Eigen::Ref<const Vector>& Y, std::span<const Index> lock, Index m) {
        if (Y.size() != m)
            throw ShapeError("operands could not be broadcast together with shapes (" + std::to_string(Y.size()) +
                             ",) (" + std::to_string(m) + ",)");
        for (Index j : lock)
            if (j < 0 || j >= m)
                throw IndexError("index " + std::to_string(j) + " is out of bounds for axis 0 with size " +
                                 std::to_string(m));
    }

    // No variable active, every one a candidate, the factor empty.
    [[gnu::always_inline]] static void start_path(LarsWorkspace& ws, Index m) {
        ws.active_.clear();
        std::fill(ws.count_.begin(), ws.count_.end(), 0);
        ws.candidates_.resize(static_cast<std::size_t>(m));  // the variables not yet active, in order
        for (Index j = 0; j < m; ++j) ws.candidates_[static_cast<std::size_t>(j)] = j;
        ws.fast_ = true;
        ws.factored_ = 0;
        ws.fwd_valid_ = 0;
        ws.repeat_of_ = -1;
        ws.trace_ = ws.rinv_frob2_ = 0.0;
    }

    // The residual e = Y - beta of step k, its correlations M e (ws.corr_, unless they are
    // current already) and its statistic: the sample's own by the shared formula at the first
    // step, so that it is every other reader's value bit for bit; after a step, that of the
    // residual from the correlations at hand.
    [[gnu::always_inline]] static double residual_statistic(LarsWorkspace& ws, const LarsFactors& f, const Eigen::Ref<const Vector>& Y,
                                     Index k, const LarsFirst* first, bool corr_current) {
        const Index m = f.X.cols();
        {
            const double* __restrict b = ws.beta_.row(k).data();
            double* __restrict e = ws.ero_.data();
            for (Index j = 0; j < m; ++j) e[j] = Y[j] - b[j];
        }
        // at the first step beta is zero and ero is Y to the bit
        if (k == 0 && first)
            ws.corr_ = Eigen::Map<const Vector>(first->MY, m);
        else if (!corr_current)
            ws.corr_.noalias() = f.M * ws.ero_;
        return k > 0   ? ws.corr_.dot(ws.ero_)
               : first ? first->statistic
                       : quadratic_statistic(f.D, f.DIAG, ws.ero_, ws.r1_, ws.r2_, ws.r3_);
    }

    // The correlations with the locked entries cleared (the correlations themselves when none is).
    [[gnu::always_inline]] static const Vector& free_correlations(LarsWorkspace& ws, std::span<const Index> lock) {
        if (lock.empty()) return ws.corr_;
        ws.c_ = ws.corr_;
        for (Index j : lock) ws.c_[j] = 0.0;
        return ws.c_;
    }

    // The first variable whose correlation's magnitude is the largest, C; IndexError when none
    // is (a NaN among them).
    [[gnu::always_inline]] static Index first_variable(const Vector& c, double C) {
        for (Index j = 0; j < c.size(); ++j)
            if (std::abs(c[j]) == C) return j;
        throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    }

    // Appends j to the active list (and the factor); true when it was listed already.
    [[gnu::always_inline]] static bool join(LarsWorkspace& ws, const Matrix& gram, Index j) {
        ws.active_.push_back(j);
        const bool again = ++ws.count_[j] != 1;
        if (!again) ws.candidates_.erase(std::lower_bound(ws.candidates_.begin(), ws.candidates_.end(), j));
        joined(ws, gram, j);
        return again;
    }

    // The active correlations' signs s and the weights w = A_A pinv(S G_A S) 1 of the
    // equiangular direction, A_A = 1 / sqrt(1^T pinv(S G_A S) 1); false when they are not finite.
    [[gnu::always_inline]] static bool equiangular_weights(LarsWorkspace& ws, const Matrix& gram, const Vector& c, Index na, double& A_A) {
        const std::vector<Index>& A = ws.active_;
        Vector &s = ws.s_, &w = ws.w_;
        bool unit_signs = true;  // every sign +1 or -1
        for (Index i = 0; i < na; ++i) {
            const double v = c[A[i]];
            s[i] = sign(v);
            unit_signs &= std::abs(v) > 0.0;
        }
        bool finite;
        if (factored_direction(ws, unit_signs)) {
            const Vector& z = ws.z_;
            double total = 0.0;
            for (Index i = 0; i < na; ++i) total += z[i];
            A_A = 1.0 / std::sqrt(total);
            finite = std::isfinite(A_A);
            for (Index i = 0; i < na; ++i) {
                w[i] = A_A * z[i];
                finite = finite && std::isfinite(w[i]);
            }
        } else {
            double total;
            const Matrix& inv_GA = pinv_direction(ws, gram, na, total);
            A_A = 1.0 / std::sqrt(total);
            finite = std::isfinite(A_A);
            for (Index i = 0; i < na; ++i) {
                double row = 0.0;
                for (Index j = 0; j < na; ++j) row += A_A * inv_GA(i, j);
                w[i] = row;
                finite = finite && std::isfinite(row);
            }
        }
        return finite;
    }

    // a = X^T X_A diag(s) w (the Gram matrix holds X^T X), for every variable at once: the
    // Gram matrix is exactly symmetric, so its column A[i] is its row, read contiguously; each
    // entry is still added over the active list in order, from a zero start, four columns to a
    // pass.
    [[gnu::always_inline]] static void direction_correlations(LarsWorkspace& ws, const Matrix& gram, Index na, Index m) {
        const std::vector<Index>& A = ws.active_;
        const Vector &s = ws.s_, &w = ws.w_;
        Vector& z = ws.z_;
        for (Index i = 0; i < na; ++i) z[i] = s[i] * w[i];
        double* __restrict out = ws.a_.data();
        for (Index j = 0; j < m; ++j) out[j] = 0.0;
        const auto col = [&](Index i) { return gram.col(A[i]).data(); };
        Index i = 0;
        for (; i + 4 <= na; i += 4) {
            const double *__restrict g0 = col(i), *__restrict g1 = col(i + 1), *__restrict g2 = col(i + 2),
                                        *__restrict g3 = col(i + 3);
            const double z0 = z[i], z1 = z[i + 1], z2 = z[i + 2], z3 = z[i + 3];
            for (Index j = 0; j < m; ++j) out[j] = (((out[j] + g0[j] * z0) + g1[j] * z1) + g2[j] * z2) + g3[j] * z3;
        }
        for (; i + 2 <= na; i += 2) {
            const double *__restrict g0 = col(i), *__restrict g1 = col(i + 1);
            const double z0 = z[i], z1 = z[i + 1];
            for (Index j = 0; j < m; ++j) out[j] = (out[j] + g0[j] * z0) + g1[j] * z1;
        }
        for (; i < na; ++i) {
            const double* __restrict g0 = col(i);
            const double z0 = z[i];
            for (Index j = 0; j < m; ++j) out[j] += g0[j] * z0;
        }
    }

    // The shortest positive step at which a candidate's correlation meets the active ones', and
    // that candidate (addTndex): the table of step lengths, two per candidate, read row by row
    // (the candidates' entries gathered, then divided side by side). False when the table has
    // no entry at its minimum (NaN from 0/0).
    [[gnu::always_inline]] static bool step_length(LarsWorkspace& ws, const Vector& c, double C, double A_A, Index num_Zero_Coeff,
                            double& gamma, Index& addTndex) {
        const std::vector<Index>& A_c = ws.candidates_;
        const Vector& a = ws.a_;
        double* __restrict down = ws.len_down_.data();
        double* __restrict up = ws.len_up_.data();
        double* __restrict cc = ws.cand_c_.data();
        double* __restrict aa = ws.cand_a_.data();
        for (Index j = 0; j < num_Zero_Coeff; ++j) {
            cc[j] = c[A_c[j]];
            aa[j] = a[A_c[j]];
        }
        for (Index j = 0; j < num_Zero_Coeff; ++j) {
            down[j] = (C - cc[j]) / (A_A - aa[j]);
            up[j] = (C + cc[j]) / (A_A + aa[j]);
        }
        const MinPosFirst found = min_pos_pairs(down, up, num_Zero_Coeff);
        if (found.row < 0) return false;
        gamma = found.value;
        addTndex = A_c[found.row];
        return true;
    }

    // beta's next row: the active entries moved by gamma s w, the others zero.
    [[gnu::always_inline]] static void take_step(LarsWorkspace& ws, Index k, Index na, Index m, double gamma) {
        const std::vector<Index>& A = ws.active_;
        const Vector &s = ws.s_, &w = ws.w_;
        const double* __restrict from = ws.beta_.row(k).data();
        double* __restrict to = ws.beta_.row(k + 1).data();
        for (Index j = 0; j < m; ++j) to[j] = 0.0;
        for (Index i = 0; i < na; ++i) to[A[i]] = from[A[i]] + s[i] * (gamma * w[i]);
        ws.rows_ = k + 2;
    }
};

LarsPath lars(const LarsFactors& f, const Vector& Y, double limit_line, std::span<const Index> lock) {
    LarsWorkspace ws;
    lars(f, Y, limit_line, lock, ws);
    LarsPath out{ws.beta(), {}};
    out.mse.assign(ws.mse().begin(), ws.mse().end());
    return out;
}

// Kept whole: one loop of the path's named stages, whose state from step to step (addTndex,
// N_Co_added, corr_current) reads best in one place.
void lars(const LarsFactors& f, const Eigen::Ref<const Vector>& Y, double limit_line, std::span<const Index> lock,
          LarsWorkspace& ws, const LarsFirst* first) {
    const Index m = f.X.cols();
    ws.prepare(f.X.rows(), m, f.D.cols());
    ws.beta_.row(0).setZero();
    ws.rows_ = 1;
    ws.nmse_ = 0;
    const Index steps = m - static_cast<Index>(lock.size());
    if (steps <= 0) return;
    LarsSteps::check_sample(Y, lock, m);
    LarsSteps::start_path(ws, m);

    const auto* const stop = platform::stop_flag();
    Index addTndex = -1;    // the variable that joins the active list at the next step
    Index N_Co_added = 0;   // appends to the active list so far
    bool repeated = false;  // a variable listed twice
    bool corr_current = false;  // ws.corr_ holds M (Y - beta) of this step, updated from the last
    for (Index k = 0; k < steps; ++k) {
        platform::check_stop(stop);
        const double q = LarsSteps::residual_statistic(ws, f, Y, k, first, corr_current);
        const Vector& c = LarsSteps::free_correlations(ws, lock);
        const double C = largest_magnitude(c);
        ws.mse_[ws.nmse_++] = q;
        if (q < limit_line) break;

        if (k == 0) addTndex = LarsSteps::first_variable(c, C);
        repeated = LarsSteps::join(ws, f.gram, addTndex) || repeated;
        ++N_Co_added;
        const Index num_Zero_Coeff = static_cast<Index>(ws.candidates_.size());  // the inactive variables
        const Index na = static_cast<Index>(ws.active_.size());

        double A_A;
        // No finite equiangular direction (all correlations zero, or the stale index re-appended
        // once the active correlations vanish): the path so far is the answer.
        if (!LarsSteps::equiangular_weights(ws, f.gram, c, na, A_A)) break;
        LarsSteps::direction_correlations(ws, f.gram, na, m);

        double gamma;
        if (N_Co_added == m - 1 || num_Zero_Coeff == 0) {
            // The full step; a lone variable has no candidate to search either.
            gamma = C / A_A;
        } else if (!LarsSteps::step_length(ws, c, C, A_A, num_Zero_Coeff, gamma, addTndex)) {
            break;
        }
        if (!std::isfinite(gamma)) break;

        LarsSteps::take_step(ws, k, na, m, gamma);
        // The step moved beta by gamma s w along the active list, so the correlations
        // M (Y - beta) move by gamma a (M and the Gram matrix being X^T X both). A variable
        // listed twice moves by its last entry only: recomputed then.
        corr_current = !repeated;
        if (corr_current) ws.corr_ -= gamma * ws.a_;
    }
}

}  // namespace quorvel::isolation
