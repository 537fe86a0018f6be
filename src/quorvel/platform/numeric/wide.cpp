/*
 * Forwards the dense kernels to one of two builds of the same source: wide_kernels.inc is included
 * here inside baseline, and wide_avx2.cpp includes it inside avx2. The public functions share one
 * shape: on x86-64 they ask has_avx2() and return from the AVX2 build, otherwise they fall through
 * to baseline. Arguments pass through unchanged, so the layout and padding rules of the header
 * bind both builds alike.
 */
#include "quorvel/platform/numeric/wide.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quorvel::numeric::wide {

#if defined(__x86_64__)
namespace avx2 {  // wide_avx2.cpp: the same functions, declared by their types here
// Taking the type from the public function keeps these declarations in step with the header: a
// changed signature there carries over without an edit here.
decltype(wide::gram_update) gram_update;
decltype(wide::multiply) multiply;
decltype(wide::centre_rows) centre_rows;
decltype(wide::scale_rows) scale_rows;
decltype(wide::row_dots) row_dots;
decltype(wide::weighted_squares) weighted_squares;
}  // namespace avx2
#endif

namespace baseline {
#include "quorvel/platform/numeric/wide_kernels.inc"
}  // namespace baseline

namespace {

#if defined(__x86_64__)
// Both features are tested because the AVX2 build is compiled with both flags. The static is
// initialised once, thread-safely, on the first call; later calls just read it.
bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}
#endif

}  // namespace

void gram_update(const double* z, std::ptrdiff_t rows, std::ptrdiff_t n, double* c, const void* ahead,
                 std::ptrdiff_t ahead_bytes) {
#if defined(__x86_64__)
    // The return matters: falling through would run the baseline kernel as well and add z^T z to c
    // a second time.
    if (has_avx2()) return avx2::gram_update(z, rows, n, c, ahead, ahead_bytes);
#endif
    baseline::gram_update(z, rows, n, c, ahead, ahead_bytes);
}

void multiply(const double* a, std::ptrdiff_t rows, std::ptrdiff_t inner, std::ptrdiff_t lda, const double* b,
              std::ptrdiff_t ldb, double* out) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2::multiply(a, rows, inner, lda, b, ldb, out);
#endif
    baseline::multiply(a, rows, inner, lda, b, ldb, out);
}

void centre_rows(const double* x, std::ptrdiff_t rows, std::ptrdiff_t stride, std::ptrdiff_t n, double* sum,
                 double* lo, double* hi, double* mean, double* z, double* offset) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2::centre_rows(x, rows, stride, n, sum, lo, hi, mean, z, offset);
#endif
    // On other architectures the test above is compiled out and this is the whole function body.
    baseline::centre_rows(x, rows, stride, n, sum, lo, hi, mean, z, offset);
}

void scale_rows(const double* x, std::ptrdiff_t rows, std::ptrdiff_t stride, std::ptrdiff_t n, const double* mean,
                const double* std, double* y) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2::scale_rows(x, rows, stride, n, mean, std, y);
#endif
    baseline::scale_rows(x, rows, stride, n, mean, std, y);
}

void row_dots(const double* a, std::ptrdiff_t lda, const double* b, std::ptrdiff_t ldb, std::ptrdiff_t rows,
              std::ptrdiff_t n, const double* w, double* out) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2::row_dots(a, lda, b, ldb, rows, n, w, out);
#endif
    baseline::row_dots(a, lda, b, ldb, rows, n, w, out);
}

void weighted_squares(const double* a, std::ptrdiff_t rows, std::ptrdiff_t lda, std::ptrdiff_t n, const double* w,
                      double* out) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2::weighted_squares(a, rows, lda, n, w, out);
#endif
    baseline::weighted_squares(a, rows, lda, n, w, out);
}

}  // namespace quorvel::numeric::wide
