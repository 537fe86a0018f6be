#include "quorvel/platform/numeric/unfused.hpp"

namespace quorvel::numeric {

#if defined(__x86_64__)
namespace avx {  // column_products_avx.cpp
void add_weighted_difference(double* col, std::ptrdiff_t n, double w, const double* d, double dj, const double* e,
                             double ej);
}  // namespace avx
#endif

void add_weighted_difference(double* col, std::ptrdiff_t n, double w, const double* d, double dj, const double* e,
                             double ej) {
#if defined(__x86_64__)
    static const bool has_avx = __builtin_cpu_supports("avx");
    if (has_avx) return avx::add_weighted_difference(col, n, w, d, dj, e, ej);
#endif
    for (std::ptrdiff_t t = 0; t < n; ++t) col[t] += w * (d[t] * dj - e[t] * ej);
}

}  // namespace quorvel::numeric
