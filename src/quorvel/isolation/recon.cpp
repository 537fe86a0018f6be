#include "quorvel/isolation/recon.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quorvel/isolation/svd_pinv.hpp"
#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::isolation {

namespace {

constexpr double kDetGate = 1e-15;

void check_inputs(const Vector& x, const Matrix& m) {
    const Index n = x.size();
    if (m.rows() != n || m.cols() != n)
        throw ShapeError("shapes (" + std::to_string(m.rows()) + "," + std::to_string(m.cols()) + ") and (" +
                         std::to_string(n) + ",1) not aligned: " + std::to_string(m.cols()) +
                         " (dim 1) != " + std::to_string(n) + " (dim 0)");
    // Every diagonal entry is read through a product with a unit or zero column, so one
    // value that is not finite poisons all of them and the 1x1 inverses cannot be formed.
    if (n > 0 && !m.allFinite()) throw LinAlgError("SVD did not converge");
}

void check_index(Index s, Index n) {
    if (s < 0 || s >= n)
        throw IndexError("index " + std::to_string(s) + " is out of bounds for axis 0 with size " + std::to_string(n));
}

// The variables of a set, ascending and once each; an index outside 0..n-1 names no variable.
std::vector<Index> members(std::span<const Index> s, Index n) {
    std::vector<Index> out;
    out.reserve(s.size());
    for (Index i : s)
        if (i >= 0 && i < n) out.push_back(i);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// 1 / a as the pseudo-inverse of the 1x1 matrix [a]: 0 for a = 0.
double pinv1(double a) { return a == 0.0 ? 0.0 : 1.0 / a; }

// Outside the set the equations are the identity with a zero right-hand side, so the system is
// block diagonal: the set's own rows and columns, and ones. Only that block is formed and solved.
struct SetSystem {
    std::vector<Index> vars;
    Matrix block;  // ke_si restricted to the set's rows and columns
    Vector k;      // k_matrix on the set
};

SetSystem set_system(const Vector& x, const Matrix& m, std::span<const Index> s) {
    const Index n = x.size();
    SetSystem sys{members(s, n), {}, {}};
    const Index ks = static_cast<Index>(sys.vars.size());
    sys.block.resize(ks, ks);
    sys.k.resize(ks);
    for (Index a = 0; a < ks; ++a) {
        const Index i = sys.vars[a];
        const double p = pinv1(m(i, i));
        // fai = (column i of m) * p; k_i = x . fai over every variable
        double ki = 0.0;
        for (Index j = 0; j < n; ++j) ki += x[j] * (m(j, i) * p);
        sys.k[a] = ki;
        for (Index b = 0; b < ks; ++b) sys.block(a, b) = a == b ? 1.0 : m(sys.vars[b], i) * p;
    }
    return sys;
}

// pinv(ke_si) * k_matrix on the set. The ones outside the set are singular values of the
// whole matrix, so they take part in the cut-off.
Vector solve(const SetSystem& sys, Index n) {
    const Index ks = static_cast<Index>(sys.vars.size());
    if (ks == 0) return Vector(0);
    SvdPinv pinv(ks);
    Matrix inv(ks, ks);
    pinv.compute(sys.block, inv, n > ks ? 1.0 : 0.0);
    return inv * sys.k;
}

// f_matrix_1: the solution at the set's positions, zero elsewhere; IndexError for a position outside x.
Vector place(const SetSystem& sys, const Vector& f, std::span<const Index> s, Index n) {
    Vector out = Vector::Zero(n);
    for (Index i : s) {
        check_index(i, n);
        const auto at = std::lower_bound(sys.vars.begin(), sys.vars.end(), i) - sys.vars.begin();
        out[i] = f[at];
    }
    return out;
}

// r * m * r^T with r = x - f, left to right
double statistic(const Vector& x, const Matrix& m, const Vector& f) {
    const Vector r = x - f;
    const Vector rm = m.transpose() * r;
    return rm.dot(r);
}

}  // namespace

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
    const Index L = static_cast<Index>(beta_value.size());
    if (L == 0) return result;
    check_inputs(x, m);
    const Index n = x.size();

    std::vector<ScoredIndex> fault_para;
    if (rbc)
        fault_para = *rbc;
    else
        fault_para.assign(beta_value.begin(), beta_value.end());
    // Descending by score, equal scores in input order; a NaN score ranks last.
    std::stable_sort(fault_para.begin(), fault_para.end(), [](const ScoredIndex& a, const ScoredIndex& b) {
        if (std::isnan(a.second)) return false;
        if (std::isnan(b.second)) return true;
        return a.second > b.second;
    });
    std::vector<Index> ranking;
    ranking.reserve(fault_para.size());
    for (const auto& p : fault_para) ranking.push_back(p.first);
    const Index R = static_cast<Index>(ranking.size());

    for (Index len = L; len >= 1; --len) {
        const std::span<const Index> item(ranking.data(), static_cast<std::size_t>(std::min(len, R)));
        const Index size = static_cast<Index>(item.size());
        if (static_cast<long double>(size) > static_cast<long double>(n) - static_cast<long double>(k_p)) continue;
        const SetSystem sys = set_system(x, m, item);
        if (!(numeric::det(sys.block) > kDetGate)) continue;
        const Vector f = solve(sys, n);
        Vector f1 = place(sys, f, item, n);
        if (statistic(x, m, f1) < limit_line) {
            result.accepted = true;
            result.fault = std::move(f1);
            result.index.assign(item.begin(), item.end());
        } else {
            break;
        }
    }
    return result;
}

Reconstruction recon_fault_diagnosis_r_l(const Vector& x, const Matrix& m, std::span<const Index> fault_index) {
    check_inputs(x, m);
    const Index n = x.size();
    const SetSystem sys = set_system(x, m, fault_index);
    const Vector f = solve(sys, n);
    Reconstruction result;
    result.accepted = true;
    result.fault = place(sys, f, fault_index, n);
    result.index.assign(fault_index.begin(), fault_index.end());
    return result;
}

}  // namespace quorvel::isolation
