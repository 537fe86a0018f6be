// Built with -mavx and without fused multiply-add (CMakeLists.txt), called only once the
// processor is known to have AVX. It includes nothing but the intrinsics and <cstddef>, so
// that no inline function of a header the rest of the library shares is built here for those
// instructions.
#include <immintrin.h>

#include <cstddef>

namespace quorvel::numeric::avx {

namespace {

using Index = std::ptrdiff_t;

// Entries i0 .. i0 + 4P - 1 of R products over columns j0 .. j1 - 1: each entry's sum from zero,
// a product and then an addition per column in order, then that sum added to the entry (to
// zero for the first block), as Eigen's column-order kernel forms it.
template <int P, int R>
inline void band(const double* x, Index ld, Index j0, Index j1, const double* e, Index m, double* out, Index stride,
                 bool first) {
    __m256d acc[R][P];
    for (int r = 0; r < R; ++r)
        for (int p = 0; p < P; ++p) acc[r][p] = _mm256_setzero_pd();
    for (Index j = j0; j < j1; ++j) {
        const double* col = x + j * ld;
        __m256d xs[P];
        for (int p = 0; p < P; ++p) xs[p] = _mm256_loadu_pd(col + 4 * p);
        for (int r = 0; r < R; ++r) {
            const __m256d v = _mm256_broadcast_sd(e + r * m + j);
            for (int p = 0; p < P; ++p) acc[r][p] = _mm256_add_pd(_mm256_mul_pd(xs[p], v), acc[r][p]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int p = 0; p < P; ++p) {
            double* o = out + r * stride + 4 * p;
            _mm256_storeu_pd(o, _mm256_add_pd(acc[r][p], first ? _mm256_setzero_pd() : _mm256_loadu_pd(o)));
        }
}

// The products of every vector with one band of P packets of rows, two vectors at a time.
template <int P>
void bands(const double* x, Index ld, Index j0, Index j1, const double* e, Index m, Index count, double* out,
           bool first) {
    Index t = 0;
    for (; t + 2 <= count; t += 2) band<P, 2>(x, ld, j0, j1, e + t * m, m, out + t * ld, ld, first);
    if (t < count) band<P, 1>(x, ld, j0, j1, e + t * m, m, out + t * ld, ld, first);
}

}  // namespace

// x: rows4 x cols, column order, rows4 a multiple of 4; out: count x rows4, row order.
void column_products(const double* x, Index rows4, Index cols, Index block, const double* e, Index count,
                     double* out) {
    for (Index j0 = 0; j0 < cols; j0 += block) {
        const Index j1 = j0 + block < cols ? j0 + block : cols;
        const bool first = j0 == 0;
        // a band of rows at a time, so that its columns stay in the first-level cache for every vector
        Index i = 0;
        for (; i + 16 <= rows4; i += 16) bands<4>(x + i, rows4, j0, j1, e, cols, count, out + i, first);
        if (i + 8 <= rows4) {
            bands<2>(x + i, rows4, j0, j1, e, cols, count, out + i, first);
            i += 8;
        }
        if (i < rows4) bands<1>(x + i, rows4, j0, j1, e, cols, count, out + i, first);
    }
}

#include "quorvel/platform/numeric/unfused_tiles.inc"

}  // namespace quorvel::numeric::avx
