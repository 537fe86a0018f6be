/*
 * Chooses, at each call, which build of one loop does the work: 512-bit, AVX or baseline. The
 * first two are only declared here, by the public function's own type, while the baseline is
 * compiled in place from the included source. The choice follows wide::isa, so set_isa moves this
 * loop along with the products.
 */
#include "quorvel/platform/numeric/unfused.hpp"

#include <cstddef>

#include "quorvel/platform/numeric/wide.hpp"

namespace quorvel::numeric {

#if defined(__x86_64__)
namespace avx {  // column_products_avx.cpp
decltype(numeric::add_weighted_differences) add_weighted_differences;
}  // namespace avx
namespace wide::avx512::unfused {  // wide_avx512.cpp
decltype(numeric::add_weighted_differences) add_weighted_differences;
}  // namespace wide::avx512::unfused
#endif

namespace baseline {
#include "quorvel/platform/numeric/unfused_tiles.inc"
}  // namespace baseline

void add_weighted_differences(double* total, std::ptrdiff_t ldt, std::ptrdiff_t m, std::ptrdiff_t j0,
                              std::ptrdiff_t j1, const double* d, const double* e, std::ptrdiff_t ld, const double* w,
                              std::ptrdiff_t blocks) {
#if defined(__x86_64__)
    // the products' choice of width (QUORVEL_ISA), though every build gives these entries one set of bits
    const wide::Isa isa = wide::isa();
    if (isa == wide::Isa::Avx512)
        return wide::avx512::unfused::add_weighted_differences(total, ldt, m, j0, j1, d, e, ld, w, blocks);
    // The processor is asked once, on the first call to get this far; a Baseline choice takes the
    // last loop even where AVX exists.
    static const bool has_avx = __builtin_cpu_supports("avx");
    if (has_avx && isa != wide::Isa::Baseline)
        return avx::add_weighted_differences(total, ldt, m, j0, j1, d, e, ld, w, blocks);
#endif
    baseline::add_weighted_differences(total, ldt, m, j0, j1, d, e, ld, w, blocks);
}

}  // namespace quorvel::numeric
