#pragma once
// Element-wise loops whose bits are the baseline build's (every product rounded, then every sum:
// no fused multiply-add), run on vectors of the compiler's own: eight lanes on 512-bit
// registers where the processor has them (the products' width, wide::isa), on AVX otherwise.
#include <cstddef>

namespace quorvel::numeric {

// The fit's correction of its blocks' cross products: for each column j in [j0, j1) and row t in
// [j, m) of `total` (column order, ldt apart), for each block k in order,
// total(t, j) += w[k] * (d(t, k) d(j, k) - e(t, k) e(j, k)), each operation rounded in that
// order (no fused multiply-add); d and e are m x blocks, column order, ld apart. The entries are
// held in registers over all the blocks, so that `total` is read and written once. Every width
// gives the same bits.
void add_weighted_differences(double* total, std::ptrdiff_t ldt, std::ptrdiff_t m, std::ptrdiff_t j0,
                              std::ptrdiff_t j1, const double* d, const double* e, std::ptrdiff_t ld, const double* w,
                              std::ptrdiff_t blocks);

}  // namespace quorvel::numeric
