#include "quorvel/isolation/recon.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::isolation {

namespace {

void check_inputs(const Vector& x, const Matrix& m, bool m_finite = false) {
    const Index n = x.size();
    if (m.rows() != n || m.cols() != n)
        throw ShapeError("shapes (" + std::to_string(m.rows()) + "," + std::to_string(m.cols()) + ") and (" +
                         std::to_string(n) + ",1) not aligned: " + std::to_string(m.cols()) +
                         " (dim 1) != " + std::to_string(n) + " (dim 0)");
    // Every diagonal entry is read through a product with a unit or zero column, so one
    // value that is not finite poisons all of them and the 1x1 inverses cannot be formed.
    if (n > 0 && !m_finite && !m.allFinite()) throw LinAlgError("SVD did not converge");
}

void check_index(Index s, Index n) {
    if (s < 0 || s >= n)
        throw IndexError("index " + std::to_string(s) + " is out of bounds for axis 0 with size " + std::to_string(n));
}

// 1 / a as the pseudo-inverse of the 1x1 matrix [a]: 0 for a = 0.
double pinv1(double a) { return a == 0.0 ? 0.0 : 1.0 / a; }

// A set whose condition-number bound is within numeric::kFastCondition is solved from its LU
// factors.
using numeric::kFastCondition;

// Determinants within this relative distance of the gate, and statistics within this relative
// distance of the limit, are decided by the pseudo-inverse form, as rounding could decide them.
constexpr double kGateMargin = 1e-3;
constexpr double kLimitMargin = 1e-9;

}  // namespace

// Outside the set the equations are the identity with a zero right-hand side, so the system is
// block diagonal: the set's own rows and columns, and ones. Only that block is formed and solved.
struct ReconAccess {
    using Sized = ReconWorkspace::Sized;

    static void prepare(ReconWorkspace& ws, Index n) {
        if (ws.placed_.size() == n) return;
        ws.placed_.resize(n);
        ws.r_.resize(n);
        ws.rm_.resize(n);
        ws.vars_.reserve(static_cast<std::size_t>(n));
        ws.lu_.resize(n, n);
        ws.lt_.resize(n, n);
        ws.linv_t_.resize(n, n);
        ws.uinv_.resize(n, n);
        ws.nest_k_.resize(n);
        ws.nest_y_.resize(n);
        ws.nest_f_.resize(n);
        ws.nest_det_.assign(static_cast<std::size_t>(n) + 1, 0.0);
        ws.nest_bound_.assign(static_cast<std::size_t>(n) + 1, 0.0);
        ws.seen_.assign(static_cast<std::size_t>(n), 0);
    }

    // How many of the first `smax` variables of `items` come before the first repeated one or
    // index outside x's n entries.
    static Index distinct_prefix(ReconWorkspace& ws, std::span<const Index> items, Index smax, Index n) {
        Index s = 0;
        while (s < smax) {
            const Index i = items[static_cast<std::size_t>(s)];
            if (i < 0 || i >= n || ws.seen_[static_cast<std::size_t>(i)]) break;
            ws.seen_[static_cast<std::size_t>(i)] = 1;
            ++s;
        }
        for (Index a = 0; a < s; ++a) ws.seen_[static_cast<std::size_t>(items[static_cast<std::size_t>(a)])] = 0;
        return s;
    }

    // The block of the first s variables of `items` and its right-hand side, entry by entry as
    // set_system forms them.
    static void form_nest(ReconWorkspace& ws, const Vector& x, const Matrix& m, std::span<const Index> items,
                          Index s) {
        const Index n = x.size();
        Matrix& B = ws.lu_;
        for (Index a = 0; a < s; ++a) {
            const Index i = items[static_cast<std::size_t>(a)];
            const double p = pinv1(m(i, i));
            double ki = 0.0;
            for (Index j = 0; j < n; ++j) ki += x[j] * (m(j, i) * p);
            ws.nest_k_[a] = ki;
            for (Index b = 0; b < s; ++b) B(a, b) = a == b ? 1.0 : m(items[static_cast<std::size_t>(b)], i) * p;
        }
    }

    // Extends the LU factors from block t to block t + 1: column t of U (rows 0..t-1), row t of
    // L, and the pivot returned (not yet stored); the new entries of B join |B|_F^2.
    static double next_pivot(ReconWorkspace& ws, Index t, double& norm_b2) {
        Matrix &B = ws.lu_, &Lt = ws.lt_;
        for (Index r = 0; r <= t; ++r) norm_b2 += B(r, t) * B(r, t);
        for (Index j = 0; j < t; ++j) norm_b2 += B(t, j) * B(t, j);
        for (Index i = 0; i < t; ++i) {
            double v = B(i, t);
            for (Index r = 0; r < i; ++r) v -= Lt(r, i) * B(r, t);
            B(i, t) = v;
        }
        for (Index j = 0; j < t; ++j) {
            double v = B(t, j);
            for (Index r = 0; r < j; ++r) v -= Lt(r, t) * B(r, j);
            Lt(j, t) = v / B(j, j);
        }
        double piv = B(t, t);
        for (Index r = 0; r < t; ++r) piv -= Lt(r, t) * B(r, t);
        return piv;
    }

    // Column t of L^-T and of U^-1 from the factors' column t, their squares joining the norms.
    static void extend_inverses(ReconWorkspace& ws, Index t, double piv, double& norm_linv2, double& norm_uinv2) {
        Matrix &B = ws.lu_, &Lt = ws.lt_, &LinvT = ws.linv_t_, &Uinv = ws.uinv_;
        // column t of L^-T: -(L^-T)_t * L^T(0..t-1, t); 1 on the diagonal
        for (Index i = 0; i < t; ++i) LinvT(i, t) = 0.0;
        for (Index r = 0; r < t; ++r) {
            const double l = Lt(r, t);
            for (Index i = 0; i <= r; ++i) LinvT(i, t) += LinvT(i, r) * l;
        }
        LinvT(t, t) = 1.0;
        norm_linv2 += 1.0;
        for (Index i = 0; i < t; ++i) {
            const double v = -LinvT(i, t);
            LinvT(i, t) = v;
            norm_linv2 += v * v;
        }
        // column t of U^-1: -U^-1_t U(0..t-1, t) / piv; 1 / piv on the diagonal
        for (Index i = 0; i < t; ++i) Uinv(i, t) = 0.0;
        for (Index r = 0; r < t; ++r) {
            const double u = B(r, t);
            for (Index i = 0; i <= r; ++i) Uinv(i, t) += Uinv(i, r) * u;
        }
        Uinv(t, t) = 1.0 / piv;
        norm_uinv2 += Uinv(t, t) * Uinv(t, t);
        for (Index i = 0; i < t; ++i) {
            const double v = -Uinv(i, t) / piv;
            Uinv(i, t) = v;
            norm_uinv2 += v * v;
        }
    }

    // Factors the system of the first `smax` variables of `items` (see ReconWorkspace) and
    // returns how many leading blocks are ready: it stops at the first repeated variable or
    // index outside x, and at the first zero pivot. Nothing is ready for an x that is not finite.
    static Index factor_nest(ReconWorkspace& ws, const Vector& x, const Matrix& m, std::span<const Index> items,
                             Index smax) {
        if (!x.allFinite()) return 0;
        const Index s = distinct_prefix(ws, items, smax, x.size());
        form_nest(ws, x, m, items, s);
        double det = 1.0, norm_b2 = 0.0, norm_linv2 = 0.0, norm_uinv2 = 0.0;
        Index t = 0;
        for (; t < s; ++t) {
            const double piv = next_pivot(ws, t, norm_b2);
            if (!(piv != 0.0) || !std::isfinite(piv)) break;
            ws.lu_(t, t) = piv;
            extend_inverses(ws, t, piv, norm_linv2, norm_uinv2);
            det *= piv;
            ws.nest_det_[static_cast<std::size_t>(t) + 1] = det;
            // cond(B) <= |B|_F |L^-1|_F |U^-1|_F
            ws.nest_bound_[static_cast<std::size_t>(t) + 1] = std::sqrt(norm_b2 * norm_linv2 * norm_uinv2);
            // forward substitution, one entry per block
            double y = ws.nest_k_[t];
            for (Index r = 0; r < t; ++r) y -= ws.lt_(r, t) * ws.nest_y_[r];
            ws.nest_y_[t] = y;
        }
        return t;
    }

    // Whether the prefix of `size` can be solved from the factors.
    static bool nest_usable(const ReconWorkspace& ws, Index size, Index ready) {
        if (size < 1 || size > ready) return false;
        const double bound = ws.nest_bound_[static_cast<std::size_t>(size)];
        return std::isfinite(bound) && bound <= kFastCondition;
    }

    // The solution on the prefix of `size`, placed at its variables into ws.placed_.
    static void nest_solve_place(ReconWorkspace& ws, std::span<const Index> items, Index size) {
        const Matrix& U = ws.lu_;
        Vector& f = ws.nest_f_;
        for (Index i = 0; i < size; ++i) f[i] = ws.nest_y_[i];
        for (Index i = size - 1; i >= 0; --i) {
            const double v = f[i] / U(i, i);
            f[i] = v;
            for (Index r = 0; r < i; ++r) f[r] -= U(r, i) * v;
        }
        ws.placed_.setZero();
        for (Index a = 0; a < size; ++a) ws.placed_[items[static_cast<std::size_t>(a)]] = f[a];
    }

    // The variables of a set, ascending and once each; an index outside 0..n-1 names no variable.
    // Then the set's block of ke_si and k_matrix, in the workspace's storage for its size.
    static Sized& set_system(ReconWorkspace& ws, const Vector& x, const Matrix& m, std::span<const Index> s) {
        const Index n = x.size();
        std::vector<Index>& vars = ws.vars_;
        vars.clear();
        for (Index i : s)
            if (i >= 0 && i < n) vars.push_back(i);
        std::sort(vars.begin(), vars.end());
        vars.erase(std::unique(vars.begin(), vars.end()), vars.end());
        const Index ks = static_cast<Index>(vars.size());
        if (ws.by_size_.size() <= static_cast<std::size_t>(ks)) ws.by_size_.resize(static_cast<std::size_t>(ks) + 1);
        Sized& sys = ws.by_size_[static_cast<std::size_t>(ks)];
        if (sys.pinv.rows() != ks || sys.block.rows() != ks) {
            sys.block.resize(ks, ks);
            sys.inv.resize(ks, ks);
            sys.k.resize(ks);
            sys.f.resize(ks);
            sys.pinv = SvdPinv(ks);
            sys.lu = Eigen::PartialPivLU<Matrix>(ks);
        }
        for (Index a = 0; a < ks; ++a) {
            const Index i = vars[a];
            const double p = pinv1(m(i, i));
            // fai = (column i of m) * p; k_i = x . fai over every variable
            double ki = 0.0;
            for (Index j = 0; j < n; ++j) ki += x[j] * (m(j, i) * p);
            sys.k[a] = ki;
            for (Index b = 0; b < ks; ++b) sys.block(a, b) = a == b ? 1.0 : m(vars[b], i) * p;
        }
        return sys;
    }

    // det of the set's block by LU with partial pivoting (1 for the empty set)
    static double det(Sized& sys) {
        if (sys.block.size() == 0) return 1.0;
        sys.lu.compute(sys.block);
        return sys.lu.determinant();
    }

    // pinv(ke_si) * k_matrix on the set, into sys.f. The ones outside the set are singular values
    // of the whole matrix, so they take part in the cut-off.
    static void solve(Sized& sys, Index n) {
        const Index ks = sys.block.rows();
        if (ks == 0) return;
        sys.pinv.compute(sys.block, sys.inv, n > ks ? 1.0 : 0.0);
        sys.f.noalias() = sys.inv * sys.k;
    }

    // f_matrix_1: the solution at the set's positions, zero elsewhere, into ws.placed_;
    // IndexError for a position outside x.
    static void place(ReconWorkspace& ws, const Sized& sys, std::span<const Index> s, Index n) {
        ws.placed_.setZero();
        for (Index i : s) {
            check_index(i, n);
            const auto at = std::lower_bound(ws.vars_.begin(), ws.vars_.end(), i) - ws.vars_.begin();
            ws.placed_[i] = sys.f[at];
        }
    }

    // r * m * r^T with r = x - f, left to right
    static double statistic(ReconWorkspace& ws, const Vector& x, const Matrix& m) {
        ws.r_ = x - ws.placed_;
        ws.rm_.noalias() = m.transpose() * ws.r_;
        return ws.rm_.dot(ws.r_);
    }

    // The variables by their score, descending, equal scores in input order; a NaN score ranks last.
    static const std::vector<Index>& ranked(ReconWorkspace& ws, std::span<const ScoredIndex> beta_value,
                                            const std::vector<ScoredIndex>* rbc) {
        std::vector<ScoredIndex>& fault_para = ws.fault_para_;
        if (rbc)
            fault_para.assign(rbc->begin(), rbc->end());
        else
            fault_para.assign(beta_value.begin(), beta_value.end());
        std::stable_sort(fault_para.begin(), fault_para.end(), [](const ScoredIndex& a, const ScoredIndex& b) {
            if (std::isnan(a.second)) return false;
            if (std::isnan(b.second)) return true;
            return a.second > b.second;
        });
        std::vector<Index>& ranking = ws.ranking_;
        ranking.clear();
        for (const auto& p : fault_para) ranking.push_back(p.first);
        return ranking;
    }

    // Whether a set of `size` variables leaves the model room: at most n - k_p of them.
    static bool fits(Index size, Index n, long k_p) {
        return !(static_cast<long double>(size) > static_cast<long double>(n) - static_cast<long double>(k_p));
    }

    // The statistic of x with the set `item` reconstructed, into `stat`; false when the set's
    // determinant does not clear the gate. From the nested factors where they stand in for the
    // set's own system, which decides wherever rounding could.
    static bool set_statistic(ReconWorkspace& ws, const Vector& x, const Matrix& m, std::span<const Index> item,
                              Index ready, double limit_line, double& stat) {
        const Index n = x.size(), size = static_cast<Index>(item.size());
        if (nest_usable(ws, size, ready)) {
            double d = ws.nest_det_[static_cast<std::size_t>(size)];
            if (std::abs(d - kDetGate) <= kGateMargin * kDetGate) d = det(set_system(ws, x, m, item));
            if (!(d > kDetGate)) return false;
            nest_solve_place(ws, item, size);
            stat = statistic(ws, x, m);
            const double scale = ws.rm_.cwiseAbs().dot(ws.r_.cwiseAbs());
            if (!(std::abs(stat - limit_line) <= kLimitMargin * (std::abs(limit_line) + scale))) return true;
            Sized& sys = set_system(ws, x, m, item);
            solve(sys, n);
            place(ws, sys, item, n);
            stat = statistic(ws, x, m);
            return true;
        }
        Sized& sys = set_system(ws, x, m, item);
        if (!(det(sys) > kDetGate)) return false;
        solve(sys, n);
        place(ws, sys, item, n);
        stat = statistic(ws, x, m);
        return true;
    }

    static bool backward(const Vector& x, const Matrix& m, double limit_line, std::span<const ScoredIndex> beta_value,
                         long k_p, ReconWorkspace& ws, Vector& fault, std::vector<Index>& index,
                         const std::vector<ScoredIndex>* rbc, bool m_finite) {
        const Index L = static_cast<Index>(beta_value.size());
        if (L == 0) return false;
        check_inputs(x, m, m_finite);
        const Index n = x.size();
        prepare(ws, n);
        const std::vector<Index>& ranking = ranked(ws, beta_value, rbc);
        const Index R = static_cast<Index>(ranking.size());

        // the largest set the search can try
        Index smax = 0;
        for (Index len = L; len >= 1; --len) {
            const Index size = std::min(len, R);
            if (!fits(size, n, k_p)) continue;
            smax = size;
            break;
        }
        const Index ready = factor_nest(ws, x, m, ranking, smax);

        bool accepted = false;
        for (Index len = L; len >= 1; --len) {
            const std::span<const Index> item(ranking.data(), static_cast<std::size_t>(std::min(len, R)));
            double stat;
            if (!fits(static_cast<Index>(item.size()), n, k_p) ||
                !set_statistic(ws, x, m, item, ready, limit_line, stat))
                continue;
            if (!(stat < limit_line)) break;
            accepted = true;
            fault = ws.placed_;
            index.assign(item.begin(), item.end());
        }
        return accepted;
    }

    static void direct(const Vector& x, const Matrix& m, std::span<const Index> fault_index, ReconWorkspace& ws,
                       Vector& fault, std::vector<Index>& index, bool m_finite) {
        check_inputs(x, m, m_finite);
        const Index n = x.size();
        prepare(ws, n);
        const Index size = static_cast<Index>(fault_index.size());
        if (size <= n && nest_usable(ws, size, factor_nest(ws, x, m, fault_index, size))) {
            nest_solve_place(ws, fault_index, size);
        } else {
            Sized& sys = set_system(ws, x, m, fault_index);
            solve(sys, n);
            place(ws, sys, fault_index, n);
        }
        fault = ws.placed_;
        if (index.data() != fault_index.data()) index.assign(fault_index.begin(), fault_index.end());
    }
};

ReconEquations recon_system(const Vector& x, const Matrix& m, std::span<const Index> s) {
    check_inputs(x, m);
    const Index n = x.size();
    std::vector<char> in_s(n, 0);
    for (Index i : s)
        if (i >= 0 && i < n) in_s[i] = 1;
    ReconEquations eq{Matrix::Zero(n, n), Vector::Zero(n)};
    Vector fai(n);
    for (Index i = 0; i < n; ++i) {
        if (in_s[i]) {
            const double p = pinv1(m(i, i));
            for (Index j = 0; j < n; ++j) fai[j] = m(j, i) * p;
        } else {
            fai.setZero();
        }
        for (Index j = 0; j < n; ++j) eq.ke_si(i, j) = j == i ? 1.0 : (in_s[j] ? fai[j] : 0.0);
        double ki = 0.0;
        for (Index j = 0; j < n; ++j) ki += x[j] * fai[j];
        eq.k[i] = ki;
    }
    return eq;
}

Reconstruction recon_fault_diagnosis_r(const Vector& x, const Matrix& m, double limit_line,
                                       std::span<const ScoredIndex> beta_value, long k_p,
                                       const std::vector<ScoredIndex>* rbc) {
    Reconstruction result;
    ReconWorkspace ws;
    result.accepted =
        ReconAccess::backward(x, m, limit_line, beta_value, k_p, ws, result.fault, result.index, rbc, false);
    return result;
}

Reconstruction recon_fault_diagnosis_r_l(const Vector& x, const Matrix& m, std::span<const Index> fault_index) {
    Reconstruction result;
    ReconWorkspace ws;
    ReconAccess::direct(x, m, fault_index, ws, result.fault, result.index, false);
    result.accepted = true;
    return result;
}

bool recon_fault_diagnosis_r(const Vector& x, const Matrix& m, double limit_line,
                             std::span<const ScoredIndex> beta_value, long k_p, ReconWorkspace& ws, Vector& fault,
                             std::vector<Index>& index, const std::vector<ScoredIndex>* rbc, bool m_finite) {
    return ReconAccess::backward(x, m, limit_line, beta_value, k_p, ws, fault, index, rbc, m_finite);
}

void recon_fault_diagnosis_r_l(const Vector& x, const Matrix& m, std::span<const Index> fault_index,
                               ReconWorkspace& ws, Vector& fault, std::vector<Index>& index, bool m_finite) {
    ReconAccess::direct(x, m, fault_index, ws, fault, index, m_finite);
}

}  // namespace quorvel::isolation
