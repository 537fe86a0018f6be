#pragma once
// The dense products of the per-block loops (model fitting, scoring), on plain arrays in row
// order. Where the processor has AVX2 and FMA they run on a build for those instructions, the
// Gram update and the products with 512-bit vectors where it has AVX-512 too (the same bits);
// elsewhere on the baseline build. The choice is made once per process, so a machine gives the
// same bits for any thread count.
//
// Every entry is its products added in the order of the inner index, one after the other, so
// that an entry's bits depend only on its own row and column of the operands: not on how many
// rows are multiplied at once, nor where a row sits among them.
#include <cstddef>
#include <cstdint>

namespace quorvel::numeric::wide {

// The instruction sets the products are built for. AVX2 and AVX-512 give the same bits (every
// entry's sum is formed in the same order, with the same fused multiply-adds); the baseline,
// without fused multiply-adds, its own.
enum class Isa { Baseline, Avx2, Avx512 };

// The widest the processor has.
Isa widest_isa();
// The one the products run on: the widest, unless QUORVEL_ISA (read at the first product) names
// "avx2" or "avx512" and the processor has it.
Isa isa();
// Runs the products on `isa` from now on, when the processor has it (false when it has not).
bool set_isa(Isa isa);
const char* isa_name(Isa isa);

// The row stride of the padded layout: n rounded up to whole vectors of 4. The products read
// and write whole vectors, so the columns past n must be there (and zero where they are read).
constexpr std::ptrdiff_t padded(std::ptrdiff_t n) { return (n + 3) / 4 * 4; }

// c (ld x ld, row order, ld = padded(n)) += z^T z for every entry (i, j) with j <= i (some above
// the diagonal too), z being rows x ld with zero columns past n. The `ahead_bytes` from `ahead`
// (what the caller reads next) are fetched into the cache meanwhile.
void gram_update(const double* z, std::ptrdiff_t rows, std::ptrdiff_t n, double* c, const void* ahead = nullptr,
                 std::ptrdiff_t ahead_bytes = 0);

// Of `rows` rows of n values, `stride` apart: each column's sum added to `sum`, its smallest and
// largest values folded into lo and hi; then the rows centred on mean = sum / rows into z (row
// stride padded(n)), and each column's centred values added to `offset`.
void centre_rows(const double* x, std::ptrdiff_t rows, std::ptrdiff_t stride, std::ptrdiff_t n, double* sum,
                 double* lo, double* hi, double* mean, double* z, double* offset);

// y (rows x n, row order) = (x - mean) / std, row by row, x's rows `stride` apart.
void scale_rows(const double* x, std::ptrdiff_t rows, std::ptrdiff_t stride, std::ptrdiff_t n, const double* mean,
                const double* std, double* y);

// out[i] = the sum over j < n of a_ij b_ij (times w_j when w is given), a's rows lda apart and
// b's ldb: four running sums, the j-th product into sum j mod 4, then (s0 + s1) + (s2 + s3).
void row_dots(const double* a, std::ptrdiff_t lda, const double* b, std::ptrdiff_t ldb, std::ptrdiff_t rows,
              std::ptrdiff_t n, const double* w, double* out);

// out (rows x n, row order) = a_ij^2 w_j, a's rows lda apart: (a_ij a_ij) w_j, each entry
// rounded as written.
void weighted_squares(const double* a, std::ptrdiff_t rows, std::ptrdiff_t lda, std::ptrdiff_t n, const double* w,
                      double* out);

// out (rows x ldb, row stride ldb) = a (rows x inner, row stride lda) * b (inner x ldb, row stride
// ldb), ldb a multiple of 4.
void multiply(const double* a, std::ptrdiff_t rows, std::ptrdiff_t inner, std::ptrdiff_t lda, const double* b,
              std::ptrdiff_t ldb, double* out);

// Rows with missing (NaN) cells, each cell on its own (the same bits on every build):
// of n (at most 64) contiguous values from x, a bit j for each x_j that is a number (not NaN), and
// `infinite` set when any is infinite;
std::uint64_t number_bits(const double* x, std::ptrdiff_t n, bool& infinite);
// y = (x - mean) * inverse for n contiguous values from x, 0 where x is NaN, and seen 1 where x
// is a number, 0 where it is NaN;
void scale_seen(const double* x, std::ptrdiff_t n, const double* mean, const double* inverse, double* y, double* seen);
// number_bits of rows rows[0 .. count - 1] of x (row i at x + i * stride) into bits, in one call;
void listed_number_bits(const double* x, std::ptrdiff_t stride, const std::ptrdiff_t* rows, std::ptrdiff_t count,
                        std::ptrdiff_t n, std::uint64_t* bits, bool& infinite);
// scale_seen of those rows, the u-th into y + u * n and seen + u * n, in one call;
void listed_scale_seen(const double* x, std::ptrdiff_t stride, const std::ptrdiff_t* rows, std::ptrdiff_t count,
                       std::ptrdiff_t n, const double* mean, const double* inverse, double* y, double* seen);
// out[i] = the sum over j < n of ((y_ij - f_ij) seen_ij)^2, y's and seen's rows n apart and f's
// ldf: four running sums, the j-th into sum j mod 4, then (s0 + s1) + (s2 + s3).
void seen_residual_energy(const double* y, const double* seen, std::ptrdiff_t n, const double* f, std::ptrdiff_t ldf,
                          std::ptrdiff_t rows, double* out);

}  // namespace quorvel::numeric::wide
