#pragma once
// The two dense products of the per-block loops (model fitting, scoring), on plain arrays in
// row order. Where the processor has AVX2 and FMA they run on a build for those
// instructions; elsewhere on the baseline build. The choice is made once per process, so a
// machine gives the same bits for any thread count.
#include <cstddef>

namespace quorvel::numeric::wide {

// c (n x n, column order, its lower triangle) += z^T z, z being rows x n.
void gram_update(const double* z, std::ptrdiff_t rows, std::ptrdiff_t n, double* c);

// out (rows x cols) = a (rows x inner) * b (inner x cols).
void multiply(const double* a, std::ptrdiff_t rows, std::ptrdiff_t inner, const double* b, std::ptrdiff_t cols,
              double* out);

}  // namespace quorvel::numeric::wide
