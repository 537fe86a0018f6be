#include "quorvel/platform/numeric/wide.hpp"

#include <Eigen/Core>

namespace quorvel::numeric::wide {

#if defined(__x86_64__)
namespace avx2 {  // wide_avx2.cpp
void gram_update(const double* z, std::ptrdiff_t rows, std::ptrdiff_t n, double* c);
void multiply(const double* a, std::ptrdiff_t rows, std::ptrdiff_t inner, const double* b, std::ptrdiff_t cols,
              double* out);
}  // namespace avx2
#endif

namespace baseline {
#include "quorvel/platform/numeric/wide_kernels.inc"
}  // namespace baseline

namespace {

#if defined(__x86_64__)
bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}
#endif

}  // namespace

void gram_update(const double* z, std::ptrdiff_t rows, std::ptrdiff_t n, double* c) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2::gram_update(z, rows, n, c);
#endif
    baseline::gram_update(z, rows, n, c);
}

void multiply(const double* a, std::ptrdiff_t rows, std::ptrdiff_t inner, const double* b, std::ptrdiff_t cols,
              double* out) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2::multiply(a, rows, inner, b, cols, out);
#endif
    baseline::multiply(a, rows, inner, b, cols, out);
}

}  // namespace quorvel::numeric::wide
