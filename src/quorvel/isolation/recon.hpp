#pragma once
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::isolation {

using numeric::Index;
using numeric::Matrix;
using numeric::Vector;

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

// Backward search over the nested prefixes of the ranking; k_p bounds the set size by n - k_p.
Reconstruction recon_fault_diagnosis_r(const Vector& x, const Matrix& m, double limit_line,
                                       std::span<const ScoredIndex> beta_value, long k_p,
                                       const std::vector<ScoredIndex>* rbc = nullptr);

// Magnitudes along the given set; always a result.
Reconstruction recon_fault_diagnosis_r_l(const Vector& x, const Matrix& m, std::span<const Index> fault_index);

}  // namespace quorvel::isolation
