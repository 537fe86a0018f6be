#include "quorvel/isolation/lars.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "quorvel/isolation/cancel.hpp"
#include "quorvel/isolation/min_pos.hpp"
#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::isolation {

namespace {

std::string shape(Index r, Index c) { return "(" + std::to_string(r) + "," + std::to_string(c) + ")"; }

void require_aligned(Index ar, Index ac, Index br, Index bc) {
    if (ac != br)
        throw ShapeError("shapes " + shape(ar, ac) + " and " + shape(br, bc) + " not aligned: " + std::to_string(ac) +
                         " (dim 1) != " + std::to_string(br) + " (dim 0)");
}

double sign(double v) {
    if (v > 0) return 1.0;
    if (v < 0) return -1.0;
    return v;  // 0 stays 0, NaN stays NaN
}

// Largest magnitude, NaN when any entry is NaN.
double largest_magnitude(const Vector& c) {
    double top = 0.0;
    for (Index j = 0; j < c.size(); ++j) {
        const double v = std::abs(c[j]);
        if (std::isnan(v)) return v;
        if (v > top) top = v;
    }
    return top;
}

}  // namespace

LarsFactors::LarsFactors(Matrix x, Matrix d, Matrix diag) : X(std::move(x)), D(std::move(d)), DIAG(std::move(diag)) {
    require_aligned(D.rows(), D.cols(), DIAG.rows(), DIAG.cols());
    require_aligned(D.rows(), DIAG.cols(), D.cols(), D.rows());
    if (X.cols() != D.rows())  // M (D.rows square) meets the residual (X.cols long)
        throw ShapeError("shapes " + shape(D.rows(), D.rows()) + " and (" + std::to_string(X.cols()) +
                         ",) not aligned: " + std::to_string(D.rows()) + " (dim 1) != " + std::to_string(X.cols()) +
                         " (dim 0)");
    const Matrix d_diag = D * DIAG;
    M = d_diag * D.transpose();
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
    r1_.resize(p);
    r2_.resize(p);
    r3_.resize(m);
    s_.resize(m + 1);
    w_.resize(m + 1);
    u_.resize(n);
    a_.resize(m);
    xa_.resize(n, m + 1);
    table_.resize(m, 2);
    active_.clear();
    active_.reserve(m + 1);
    candidates_.clear();
    candidates_.reserve(m);
    count_.assign(m, 0);
    gram_a_.assign(m + 2, Matrix());
    inv_ga_.assign(m + 2, Matrix());
    pinv_.assign(m + 2, SvdPinv());
}

LarsPath lars(const LarsFactors& f, const Vector& Y, double limit_line, std::span<const Index> lock) {
    LarsWorkspace ws;
    lars(f, Y, limit_line, lock, ws);
    LarsPath out{ws.beta(), {}};
    out.mse.assign(ws.mse().begin(), ws.mse().end());
    return out;
}

void lars(const LarsFactors& f, const Eigen::Ref<const Vector>& Y, double limit_line, std::span<const Index> lock,
          LarsWorkspace& ws) {
    const Matrix& X = f.X;
    const Index n = X.rows(), m = X.cols();
    const Index limit_m = static_cast<Index>(lock.size());
    ws.prepare(n, m, f.D.cols());
    ws.beta_.row(0).setZero();
    ws.rows_ = 1;
    ws.nmse_ = 0;
    const Index steps = m - limit_m;
    if (steps <= 0) return;

    if (Y.size() != m)
        throw ShapeError("operands could not be broadcast together with shapes (" + std::to_string(Y.size()) +
                         ",) (" + std::to_string(m) + ",)");
    for (Index j : lock)
        if (j < 0 || j >= m)
            throw IndexError("index " + std::to_string(j) + " is out of bounds for axis 0 with size " +
                             std::to_string(m));

    Matrix& beta = ws.beta_;
    Vector &ero = ws.ero_, &c = ws.c_, &s = ws.s_, &w = ws.w_, &u = ws.u_, &a = ws.a_;
    std::vector<Index>& A = ws.active_;
    std::vector<Index>& A_c = ws.candidates_;
    std::vector<Index>& count = ws.count_;
    A.clear();
    std::fill(count.begin(), count.end(), 0);
    Index addTndex = -1;
    Index N_Co_added = 0;

    for (Index k = 0; k < steps; ++k) {
        check_cancelled();
        ero = Y - beta.row(k).transpose();
        c.noalias() = f.M * ero;
        for (Index j : lock) c[j] = 0.0;
        const double C = largest_magnitude(c);

        const double q = quadratic_statistic(f.D, f.DIAG, ero, ws.r1_, ws.r2_, ws.r3_);
        ws.mse_[ws.nmse_++] = q;
        if (q < limit_line) break;

        if (k == 0) {
            for (Index j = 0; j < m; ++j)
                if (std::abs(c[j]) == C) {
                    addTndex = j;
                    break;
                }
            if (addTndex < 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
        }
        A.push_back(addTndex);
        ++count[addTndex];
        ++N_Co_added;
        A_c.clear();
        for (Index j = 0; j < m; ++j)
            if (count[j] == 0) A_c.push_back(j);
        const Index num_Zero_Coeff = static_cast<Index>(A_c.size());
        const Index na = static_cast<Index>(A.size());

        for (Index i = 0; i < na; ++i) s[i] = sign(c[A[i]]);

        // G_A = X_A^T X_A with X_A = X[:, A] * diag(s): signs of -1, 0, +1 scale exactly
        if (ws.pinv_[na].size() != na) {
            ws.pinv_[na] = SvdPinv(na);
            ws.gram_a_[na].resize(na, na);
            ws.inv_ga_[na].resize(na, na);
        }
        Matrix& G_A = ws.gram_a_[na];
        for (Index j = 0; j < na; ++j)
            for (Index i = 0; i < na; ++i) G_A(i, j) = s[i] * f.gram(A[i], A[j]) * s[j];
        Matrix& inv_GA = ws.inv_ga_[na];
        ws.pinv_[na].compute(G_A, inv_GA);

        // A_A = 1 / sqrt(1^T inv_GA 1): column sums, then their sum
        double total = 0.0;
        for (Index j = 0; j < na; ++j) {
            double col = 0.0;
            for (Index i = 0; i < na; ++i) col += inv_GA(i, j);
            total += col;
        }
        const double A_A = 1.0 / std::sqrt(total);
        bool finite = std::isfinite(A_A);
        for (Index i = 0; i < na; ++i) {
            double row = 0.0;
            for (Index j = 0; j < na; ++j) row += A_A * inv_GA(i, j);
            w[i] = row;
            finite = finite && std::isfinite(row);
        }
        // No finite equiangular direction (all correlations zero, or the stale index re-appended
        // once the active correlations vanish): the path so far is the answer.
        if (!finite) break;

        for (Index i = 0; i < na; ++i) ws.xa_.col(i) = X.col(A[i]) * s[i];
        u.noalias() = ws.xa_.leftCols(na) * w.head(na);
        a.noalias() = X.transpose() * u;

        double gamma;
        if (N_Co_added == m - 1 || num_Zero_Coeff == 0) {
            // The full step; a lone variable has no candidate to search either.
            gamma = C / A_A;
        } else {
            auto table = ws.table_.topRows(num_Zero_Coeff);
            for (Index j = 0; j < num_Zero_Coeff; ++j) {
                const Index j_p = A_c[j];
                table(j, 0) = (C - c[j_p]) / (A_A - a[j_p]);
                table(j, 1) = (C + c[j_p]) / (A_A + a[j_p]);
            }
            const MinPosFirst found = min_pos_first(table);
            // A table with no entry at its minimum (NaN from 0/0) gives no step length.
            if (found.row < 0) break;
            gamma = found.value;
            addTndex = A_c[found.row];
        }
        if (!std::isfinite(gamma)) break;

        beta.row(k + 1).setZero();
        for (Index i = 0; i < na; ++i) beta(k + 1, A[i]) = beta(k, A[i]) + s[i] * (gamma * w[i]);
        ws.rows_ = k + 2;
    }
}

}  // namespace quorvel::isolation
