#pragma once
// Reconstruction along a ranking of the variables: the shortest leading run of the ranking
// whose reconstruction brings the statistic under its limit. The run grows one variable at a
// time, so a single-sensor fault costs one step, not a factorisation of every candidate set.
#include <span>
#include <vector>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::isolation {

using numeric::Index;
using numeric::Matrix;
using numeric::Vector;

// Scratch of one thread's searches; sized on first use, then reused without allocating.
class RankedWorkspace {
public:
    RankedWorkspace() = default;

private:
    friend struct RankedRun;  // the run's steps (ranked.cpp)
    friend Index reconstruct_ranked(const Matrix&, const Eigen::Ref<const Vector>&, double, double,
                                    std::span<const Index>, RankedWorkspace&, Eigen::Ref<Vector>, bool*);
    Matrix L_;                  // Cholesky factor of the run's independent variables' block of M
    Vector z_, l_, g_;          // L z = (M x) on those variables; a new row of L; the solution
    std::vector<Index> basis_;  // those variables, in ranking order
};

// With M the statistic's (symmetric, positive semidefinite) matrix, x a sample, Mx = M x and
// q = x^T M x: the length s of the shortest leading run of `ranking` for which
// min over f (zero outside the run) of (x - f)^T M (x - f) is below `limit`, or the ranking's
// length when no run gets there. `f` (as long as x) receives that minimiser, zero elsewhere.
// A variable whose column of M depends on the run's earlier ones (to rounding), or whose
// diagonal entry is 0, lowers nothing: it belongs to the run with a zero estimate. `cleared`,
// when given, says whether a run got below the limit (a caller may pass the leading part of a
// ranking first: the search over it is the same as over the whole as far as it goes).
Index reconstruct_ranked(const Matrix& M, const Eigen::Ref<const Vector>& Mx, double q, double limit,
                         std::span<const Index> ranking, RankedWorkspace& ws, Eigen::Ref<Vector> f,
                         bool* cleared = nullptr);

}  // namespace quorvel::isolation
