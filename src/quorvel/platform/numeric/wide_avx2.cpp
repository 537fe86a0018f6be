// Built with -mavx2 -mfma (CMakeLists.txt) and called only once the processor is known to
// have both.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "quorvel/platform/numeric/wide.hpp"

namespace quorvel::numeric::wide::avx2 {
#include "quorvel/platform/numeric/wide_kernels.inc"
}  // namespace quorvel::numeric::wide::avx2
