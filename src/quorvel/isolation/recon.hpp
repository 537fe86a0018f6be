#pragma once
#include <Eigen/LU>

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::isolation {

using numeric::Index;
using numeric::Matrix;
using numeric::SvdPinv;
using numeric::Vector;

// Reconstruction matrices whose determinant is at or below this count as singular.
inline constexpr double kDetGate = 1e-15;

using ScoredIndex = std::pair<Index, double>;  // (variable, score)

struct ReconEquations {
    Matrix ke_si;  // n x n
    Vector k;      // n
};

// Reconstruction equations of sample x for the variable set s (membership only).
ReconEquations recon_system(const Vector& x, const Matrix& m, std::span<const Index> s);

struct Reconstruction {
    bool accepted = false;    // false: no set accepted (Python sees the empty list)
    Vector fault;             // n entries, zero outside the set (empty when not accepted)
    std::vector<Index> index; // the set, in ranking order (given order for the direct form)
};

// Scratch storage of one thread's reconstructions. Storage for each set size is made on first
// use; later calls with samples of the same length do not allocate.
class ReconWorkspace {
public:
    ReconWorkspace() = default;

private:
    friend struct ReconAccess;
    struct Sized {
        Matrix block, inv;  // the set's system and its pseudo-inverse
        Vector k, f;        // right-hand side and solution on the set
        SvdPinv pinv;
        Eigen::PartialPivLU<Matrix> lu;  // for the determinant gate
    };
    std::vector<Sized> by_size_;
    std::vector<Index> vars_, ranking_;
    std::vector<ScoredIndex> fault_para_;
    Vector placed_, r_, rm_;  // n

    // The system of a ranking in ranking order, factored as L U (L unit lower triangular) one
    // leading block at a time: each prefix of the ranking has a leading block as its system, so
    // one factorisation serves every prefix. `lu_` holds U on and above the diagonal and the
    // system itself below; `lt_` = L^T. For each prefix size: the determinant, and a bound on
    // the condition number from the inverses of the factors (`linv_t_` = L^-T, `uinv_`).
    Matrix lu_, lt_, linv_t_, uinv_;
    Vector nest_k_, nest_y_, nest_f_;
    std::vector<double> nest_det_, nest_bound_;
    std::vector<char> seen_;
};

// Backward search over the nested prefixes of the ranking; k_p bounds the set size by n - k_p.
Reconstruction recon_fault_diagnosis_r(const Vector& x, const Matrix& m, double limit_line,
                                       std::span<const ScoredIndex> beta_value, long k_p,
                                       const std::vector<ScoredIndex>* rbc = nullptr);

// Magnitudes along the given set; always a result.
Reconstruction recon_fault_diagnosis_r_l(const Vector& x, const Matrix& m, std::span<const Index> fault_index);

// The same two into a caller's workspace and outputs; `fault` and `index` are written only
// when a set is accepted (the backward search returns whether one was). `fault_index` may be
// `index` itself. `m_finite`: the caller has found every entry of m finite (as for a matrix that
// serves many samples), so that each call need not look again.
bool recon_fault_diagnosis_r(const Vector& x, const Matrix& m, double limit_line,
                             std::span<const ScoredIndex> beta_value, long k_p, ReconWorkspace& ws, Vector& fault,
                             std::vector<Index>& index, const std::vector<ScoredIndex>* rbc = nullptr,
                             bool m_finite = false);
void recon_fault_diagnosis_r_l(const Vector& x, const Matrix& m, std::span<const Index> fault_index,
                               ReconWorkspace& ws, Vector& fault, std::vector<Index>& index, bool m_finite = false);

}  // namespace quorvel::isolation
