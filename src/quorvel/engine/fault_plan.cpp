/*
 * Picks the faulted variables and checks their configuration before the loop, then fills in the
 * random draws a range of rows at a time. plan_faults only makes room, so draw_rows must have
 * covered a row before its magnitude is read, and ranges must come in ascending order for the
 * draws to follow row order.
 */
#include "quorvel/engine/fault_plan.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::engine {

FaultPlan plan_faults(const TestSetup& s, PcaInputs& in) {
    FaultPlan p;
    // Only an exact zero leaves a variable out; a negative or NaN bound marks it as faulted.
    for (Index v = 0; v < s.low_f.size(); ++v)
        if (s.low_f[v] != 0.0) p.findex.push_back(v);
    if (s.N == 0) return p;

    const std::int64_t nfv = in.number_fault_variable();
    const auto nf = static_cast<std::int64_t>(p.findex.size());
    if (nfv > nf)
        throw IndexError("number_fault_variable is " + std::to_string(nfv) + ", more than the " + std::to_string(nf) +
                         " variables given a fault (the non-zero entries of low_f)");
    const Index draws = nfv > 0 ? static_cast<Index>(nfv) : 0;
    const Index m = s.numbel_variable;
    for (Index v : p.findex)
        if (v >= m)
            throw IndexError("index " + std::to_string(v) + " is out of bounds for axis 1 with size " +
                             std::to_string(m));
    // With three faulted variables, 3 draws size each one separately and 1 is shared by all, while
    // 0 or 2 throws.
    if (draws != nf && draws != 1)
        throw ShapeError("shape mismatch: value array of shape (" + std::to_string(draws) +
                         ",) could not be broadcast to indexing result of shape (" + std::to_string(nf) + ",)");
    if (s.width != m)
        throw ShapeError("operands could not be broadcast together with shapes (" + std::to_string(s.width) +
                         ",) (" + std::to_string(m) + ",)");

    p.draws_per_row = draws;
    p.uniform.reset(new double[static_cast<std::size_t>(s.N * draws)]);
    return p;
}

void draw_rows(FaultPlan& p, numeric::RandomSource& random, Index begin, Index end) {
    const auto count = static_cast<std::size_t>((end - begin) * p.draws_per_row);
    if (count == 0) return;
    const std::vector<double> u = random.uniform01(count);
    // A longer vector would spill into later rows' draws or past the buffer, and a shorter one
    // would leave entries unset.
    if (u.size() != count) throw std::length_error("the random source gave too few draws");
    std::copy(u.begin(), u.end(), p.uniform.get() + begin * p.draws_per_row);
}

}  // namespace quorvel::engine
