#pragma once
// The simulated faults of every test row: which variables are faulted and the uniform draws
// that size them, taken in row order (one per faulted variable per row).
#include <memory>
#include <vector>

#include "quorvel/engine/setup.hpp"

namespace quorvel::engine {

struct FaultPlan {
    std::vector<Index> findex;   // faulted variables, ascending
    Index draws_per_row = 0;     // the number of fault magnitudes drawn per row
    // N * draws_per_row draws on [0, 1), rows in order; filled by draw_rows() as the loop runs
    std::unique_ptr<double[]> uniform;

    // Magnitude injected into row i at the t-th faulted variable; a single draw per row
    // applies to every faulted variable, sized by the first one's bounds.
    double magnitude(const TestSetup& s, Index i, std::size_t t) const {
        const std::size_t j = draws_per_row == 1 ? 0 : t;
        const Index v = findex[j];
        const double u = uniform[static_cast<std::size_t>(i * draws_per_row) + j];
        return s.low_f[v] + (s.high_f[v] - s.low_f[v]) * u;
    }
};

// Checks the fault configuration against the first row and makes room for the draws.
// Nothing is read when there are no test rows.
FaultPlan plan_faults(const TestSetup& s, PcaInputs& in);

// Draws the magnitudes of rows [begin, end) into the plan.
void draw_rows(FaultPlan& p, numeric::RandomSource& random, Index begin, Index end);

}  // namespace quorvel::engine
