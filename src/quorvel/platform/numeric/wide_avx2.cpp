// Built with -mavx2 -mfma (CMakeLists.txt) and called only once the processor is known to
// have both. Its Eigen is renamed: the inline functions it instantiates for those
// instructions then have names of their own and cannot stand in, at link time, for the
// baseline ones that the rest of the library uses.
#define Eigen quorvel_avx2_Eigen
#include <Eigen/Core>

#include <cstddef>

namespace quorvel::numeric::wide::avx2 {
#include "quorvel/platform/numeric/wide_kernels.inc"
}  // namespace quorvel::numeric::wide::avx2
