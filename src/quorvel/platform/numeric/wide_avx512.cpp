// Built with -mavx512f (CMakeLists.txt) and called only once the processor is known to have it
// (wide.cpp). The products here give every entry the bits of the AVX2 build's: each is its own
// sum, its products fused-added one after the other in the order of the inner index, from the
// same start; only how many entries share a vector differs.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quorvel/platform/numeric/wide.hpp"

namespace quorvel::numeric::wide::avx512 {

using Index = std::ptrdiff_t;

namespace {

// out[r][c] (+)= the sum over t of a[r * ars + t * acs] * b[t * ldb + c], for R rows and
// 8 W + 4 H columns (W vectors of eight, then H of four), each entry's products added in order of
// t. The accumulators are named, not an array, so that they stay in registers.
#define QZ_ROW_W(r, X) \
    if constexpr (W > 0) { X(r, 0) } if constexpr (W > 1) { X(r, 1) } if constexpr (W > 2) { X(r, 2) }
#define QZ_EACH(X)                                                              \
    QZ_ROW_W(0, X) if constexpr (R > 1) { QZ_ROW_W(1, X) } if constexpr (R > 2) { QZ_ROW_W(2, X) } \
    if constexpr (R > 3) { QZ_ROW_W(3, X) }
#define QZ_ROWS(X) X(0) if constexpr (R > 1) { X(1) } if constexpr (R > 2) { X(2) } if constexpr (R > 3) { X(3) }
#define QZ_LOAD(r, w) c##r##w = add ? _mm512_loadu_pd(out + r * ldo + 8 * w) : _mm512_setzero_pd();
#define QZ_STORE(r, w) _mm512_storeu_pd(out + r * ldo + 8 * w, c##r##w);
#define QZ_HLOAD(r) h##r = add ? _mm256_loadu_pd(out + r * ldo + 8 * W) : _mm256_setzero_pd();
#define QZ_HSTORE(r) _mm256_storeu_pd(out + r * ldo + 8 * W, h##r);
#define QZ_ROW(r)                                                                    \
    {                                                                                \
        const double* s = a + r * ars + t * acs;                                     \
        const __m512d z = _mm512_set1_pd(*s);                                        \
        if constexpr (W > 0) c##r##0 = _mm512_fmadd_pd(z, b0, c##r##0);              \
        if constexpr (W > 1) c##r##1 = _mm512_fmadd_pd(z, b1, c##r##1);              \
        if constexpr (W > 2) c##r##2 = _mm512_fmadd_pd(z, b2, c##r##2);              \
        if constexpr (H) h##r = _mm256_fmadd_pd(_mm512_castpd512_pd256(z), bh, h##r); \
    }
template <int R, int W, bool H>
inline void tile(const double* a, Index ars, Index acs, const double* b, Index ldb, Index inner, double* out,
                 Index ldo, bool add) {
    __m512d c00 = _mm512_setzero_pd(), c01 = c00, c02 = c00, c10 = c00, c11 = c00, c12 = c00, c20 = c00,
            c21 = c00, c22 = c00, c30 = c00, c31 = c00, c32 = c00;
    __m256d h0 = _mm256_setzero_pd(), h1 = h0, h2 = h0, h3 = h0;
    QZ_EACH(QZ_LOAD)
    if constexpr (H) { QZ_ROWS(QZ_HLOAD) }
    for (Index t = 0; t < inner; ++t) {
        const double* bt = b + t * ldb;
        const __m512d b0 = W > 0 ? _mm512_loadu_pd(bt) : _mm512_setzero_pd();
        const __m512d b1 = W > 1 ? _mm512_loadu_pd(bt + 8) : b0;
        const __m512d b2 = W > 2 ? _mm512_loadu_pd(bt + 16) : b0;
        const __m256d bh = H ? _mm256_loadu_pd(bt + 8 * W) : _mm256_setzero_pd();
        QZ_ROWS(QZ_ROW)
    }
    QZ_EACH(QZ_STORE)
    if constexpr (H) { QZ_ROWS(QZ_HSTORE) }
}
#undef QZ_ROW_W
#undef QZ_ROWS
#undef QZ_EACH
#undef QZ_LOAD
#undef QZ_STORE
#undef QZ_HLOAD
#undef QZ_HSTORE
#undef QZ_ROW

// A tile of R rows over `cols` columns (a multiple of 4, at most 24).
template <int R>
void tile_of(Index cols, const double* a, Index ars, Index acs, const double* b, Index ldb, Index inner, double* out,
             Index ldo, bool add) {
    switch (cols) {
        case 24: return tile<R, 3, false>(a, ars, acs, b, ldb, inner, out, ldo, add);
        case 20: return tile<R, 2, true>(a, ars, acs, b, ldb, inner, out, ldo, add);
        case 16: return tile<R, 2, false>(a, ars, acs, b, ldb, inner, out, ldo, add);
        case 12: return tile<R, 1, true>(a, ars, acs, b, ldb, inner, out, ldo, add);
        case 8: return tile<R, 1, false>(a, ars, acs, b, ldb, inner, out, ldo, add);
        case 4: return tile<R, 0, true>(a, ars, acs, b, ldb, inner, out, ldo, add);
        default: return;
    }
}

}  // namespace

void gram_update(const double* z, Index rows, Index n, double* c, const void* ahead_data, Index ahead_bytes) {
    const char* ahead = static_cast<const char*>(ahead_data);
    const Index ld = padded(n);
    // As the AVX2 build: rows at a time, so that a panel (here of 24 columns) over them stays in
    // the first-level cache; out rows i0..i0+3 over the columns of each panel up to the diagonal.
    const Index parts = (rows + 127) / 128, depth_max = parts ? (rows + parts - 1) / parts : 0;
    Index tiles = 0;
    for (Index c0 = 0; c0 < ld; c0 += 24) tiles += (ld - c0) / 4;
    tiles *= parts;
    const Index lines = (ahead_bytes + 63) / 64, per_tile = tiles ? (lines + tiles - 1) / tiles : 0;
    Index next_line = 0;
    for (Index begin = 0; begin < rows; begin += depth_max) {
        const Index depth = std::min(depth_max, rows - begin);
        const double* zb = z + begin * ld;
        for (Index c0 = 0; c0 < ld; c0 += 24) {
            for (Index i0 = c0; i0 < ld; i0 += 4) {
                const Index cols = std::min({Index{24}, ld - c0, i0 + 4 - c0});
                tile_of<4>(cols, zb + i0, 1, ld, zb + c0, ld, depth, c + i0 * ld + c0, ld, true);
                for (Index k = 0; k < per_tile && next_line < lines; ++k, ++next_line)
                    __builtin_prefetch(ahead + next_line * 64, 0, 2);
            }
        }
    }
}

void multiply(const double* a, Index rows, Index inner, Index lda, const double* b, Index ldb, double* out) {
    for (Index c0 = 0; c0 < ldb; c0 += 24) {
        const Index cols = std::min(Index{24}, ldb - c0);
        Index r = 0;
        for (; r + 4 <= rows; r += 4)
            tile_of<4>(cols, a + r * lda, lda, 1, b + c0, ldb, inner, out + r * ldb + c0, ldb, false);
        const Index left = rows - r;
        const double* ar = a + r * lda;
        double* o = out + r * ldb + c0;
        if (left == 3) tile_of<3>(cols, ar, lda, 1, b + c0, ldb, inner, o, ldb, false);
        if (left == 2) tile_of<2>(cols, ar, lda, 1, b + c0, ldb, inner, o, ldb, false);
        if (left == 1) tile_of<1>(cols, ar, lda, 1, b + c0, ldb, inner, o, ldb, false);
    }
}

namespace {

// The first pass: each column's sum (its rows one after another) and range, four rows at a time.
void sum_and_range(const double* x, Index rows, Index stride, Index n, double* sum, double* lo, double* hi) {
    Index i = 0;
    for (; i + 4 <= rows; i += 4) {
        const double* __restrict r0 = x + i * stride;
        const double* __restrict r1 = r0 + stride;
        const double* __restrict r2 = r1 + stride;
        const double* __restrict r3 = r2 + stride;
        Index j = 0;
        for (; j + 8 <= n; j += 8) {
            const __m512d v0 = _mm512_loadu_pd(r0 + j), v1 = _mm512_loadu_pd(r1 + j), v2 = _mm512_loadu_pd(r2 + j),
                          v3 = _mm512_loadu_pd(r3 + j);
            __m512d t = _mm512_loadu_pd(sum + j);
            t = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(_mm512_add_pd(t, v0), v1), v2), v3);
            _mm512_storeu_pd(sum + j, t);
            __m512d a = _mm512_loadu_pd(lo + j), b = _mm512_loadu_pd(hi + j);
            a = _mm512_min_pd(v0, a), b = _mm512_max_pd(v0, b);
            a = _mm512_min_pd(v1, a), b = _mm512_max_pd(v1, b);
            a = _mm512_min_pd(v2, a), b = _mm512_max_pd(v2, b);
            a = _mm512_min_pd(v3, a), b = _mm512_max_pd(v3, b);
            _mm512_storeu_pd(lo + j, a), _mm512_storeu_pd(hi + j, b);
        }
        for (; j + 4 <= n; j += 4) {
            const __m256d v0 = _mm256_loadu_pd(r0 + j), v1 = _mm256_loadu_pd(r1 + j), v2 = _mm256_loadu_pd(r2 + j),
                          v3 = _mm256_loadu_pd(r3 + j);
            __m256d t = _mm256_loadu_pd(sum + j);
            t = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_add_pd(t, v0), v1), v2), v3);
            _mm256_storeu_pd(sum + j, t);
            __m256d a = _mm256_loadu_pd(lo + j), b = _mm256_loadu_pd(hi + j);
            a = _mm256_min_pd(v0, a), b = _mm256_max_pd(v0, b);
            a = _mm256_min_pd(v1, a), b = _mm256_max_pd(v1, b);
            a = _mm256_min_pd(v2, a), b = _mm256_max_pd(v2, b);
            a = _mm256_min_pd(v3, a), b = _mm256_max_pd(v3, b);
            _mm256_storeu_pd(lo + j, a), _mm256_storeu_pd(hi + j, b);
        }
        for (; j < n; ++j) {
            const double v0 = r0[j], v1 = r1[j], v2 = r2[j], v3 = r3[j];
            sum[j] = (((sum[j] + v0) + v1) + v2) + v3;
            double a = lo[j], b = hi[j];
            a = v0 < a ? v0 : a, b = v0 > b ? v0 : b;
            a = v1 < a ? v1 : a, b = v1 > b ? v1 : b;
            a = v2 < a ? v2 : a, b = v2 > b ? v2 : b;
            a = v3 < a ? v3 : a, b = v3 > b ? v3 : b;
            lo[j] = a, hi[j] = b;
        }
    }
    for (; i < rows; ++i) {
        const double* __restrict row = x + i * stride;
        for (Index j = 0; j < n; ++j) {
            const double v = row[j];
            sum[j] += v;
            lo[j] = v < lo[j] ? v : lo[j];
            hi[j] = v > hi[j] ? v : hi[j];
        }
    }
}

// The second pass: the rows less the mean into z (rows padded to ld), and each column's sum of them.
void centred(const double* x, Index rows, Index stride, Index n, const double* mean, double* z, double* offset) {
    const Index ld = padded(n);
    Index i = 0;
    for (; i + 4 <= rows; i += 4) {
        const double* __restrict r0 = x + i * stride;
        const double* __restrict r1 = r0 + stride;
        const double* __restrict r2 = r1 + stride;
        const double* __restrict r3 = r2 + stride;
        double* __restrict o0 = z + i * ld;
        double* __restrict o1 = o0 + ld;
        double* __restrict o2 = o1 + ld;
        double* __restrict o3 = o2 + ld;
        Index j = 0;
        for (; j + 8 <= n; j += 8) {
            const __m512d u = _mm512_loadu_pd(mean + j);
            const __m512d d0 = _mm512_sub_pd(_mm512_loadu_pd(r0 + j), u), d1 = _mm512_sub_pd(_mm512_loadu_pd(r1 + j), u),
                          d2 = _mm512_sub_pd(_mm512_loadu_pd(r2 + j), u), d3 = _mm512_sub_pd(_mm512_loadu_pd(r3 + j), u);
            _mm512_storeu_pd(o0 + j, d0), _mm512_storeu_pd(o1 + j, d1), _mm512_storeu_pd(o2 + j, d2),
                _mm512_storeu_pd(o3 + j, d3);
            _mm512_storeu_pd(offset + j,
                             _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(offset + j), d0), d1),
                                                         d2),
                                           d3));
        }
        for (; j + 4 <= n; j += 4) {
            const __m256d u = _mm256_loadu_pd(mean + j);
            const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(r0 + j), u), d1 = _mm256_sub_pd(_mm256_loadu_pd(r1 + j), u),
                          d2 = _mm256_sub_pd(_mm256_loadu_pd(r2 + j), u), d3 = _mm256_sub_pd(_mm256_loadu_pd(r3 + j), u);
            _mm256_storeu_pd(o0 + j, d0), _mm256_storeu_pd(o1 + j, d1), _mm256_storeu_pd(o2 + j, d2),
                _mm256_storeu_pd(o3 + j, d3);
            _mm256_storeu_pd(offset + j,
                             _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(offset + j), d0), d1),
                                                         d2),
                                           d3));
        }
        for (; j < n; ++j) {
            const double d0 = r0[j] - mean[j], d1 = r1[j] - mean[j], d2 = r2[j] - mean[j], d3 = r3[j] - mean[j];
            o0[j] = d0, o1[j] = d1, o2[j] = d2, o3[j] = d3;
            offset[j] = (((offset[j] + d0) + d1) + d2) + d3;
        }
    }
    for (; i < rows; ++i) {
        const double* __restrict row = x + i * stride;
        double* __restrict out = z + i * ld;
        for (Index j = 0; j < n; ++j) {
            out[j] = row[j] - mean[j];
            offset[j] += out[j];
        }
    }
}

}  // namespace

// As the AVX2 build's centre_rows, eight columns to a vector (then four, then one): each
// column's sum still takes its rows one after another, and min(v, a) is v < a ? v : a on every
// path, so the bits are the same.
void centre_rows(const double* x, Index rows, Index stride, Index n, double* sum, double* lo, double* hi, double* mean,
                 double* z, double* offset) {
    sum_and_range(x, rows, stride, n, sum, lo, hi);
    const double count = static_cast<double>(rows);
    for (Index j = 0; j < n; ++j) mean[j] = sum[j] / count;
    centred(x, rows, stride, n, mean, z, offset);
}

// unfused's loop on eight lanes a vector (no fused multiply-add: the build contracts nothing).
namespace unfused {
#include "quorvel/platform/numeric/unfused_tiles.inc"
}  // namespace unfused

}  // namespace quorvel::numeric::wide::avx512
