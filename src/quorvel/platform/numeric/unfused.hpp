#pragma once
// Element-wise loops whose bits are the baseline build's (every product rounded, then every sum:
// no fused multiply-add), run four entries at a time where the processor has AVX.
#include <cstddef>

namespace quorvel::numeric {

// col[t] += w * (d[t] * dj - e[t] * ej) for t < n, each operation rounded in that order.
void add_weighted_difference(double* col, std::ptrdiff_t n, double w, const double* d, double dj, const double* e,
                             double ej);

}  // namespace quorvel::numeric
