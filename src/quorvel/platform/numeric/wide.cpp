/*
 * Sends each dense kernel to the build that suits the processor, passing the arguments through
 * unchanged. The first need of a choice reads the processor's features and QUORVEL_ISA and keeps
 * the result in one process-wide atomic, which set_isa can replace and each later kernel call
 * reads again. Three kernels have a 512-bit build; the others run their AVX2 build under either
 * wide choice. Away from x86-64 just the baseline, compiled here from the included source,
 * remains.
 */
#include "quorvel/platform/numeric/wide.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quorvel::numeric::wide {

#if defined(__x86_64__)
namespace avx2 {  // wide_avx2.cpp: the same functions, declared by their types here
// Taking the type from wide.hpp keeps these declarations in step with the public signatures.
// Default arguments are not part of a type, so the calls below must pass every argument, the
// prefetch pair of gram_update included.
decltype(wide::gram_update) gram_update;
decltype(wide::multiply) multiply;
decltype(wide::centre_rows) centre_rows;
decltype(wide::scale_rows) scale_rows;
decltype(wide::row_dots) row_dots;
decltype(wide::weighted_squares) weighted_squares;
decltype(wide::number_bits) number_bits;
decltype(wide::scale_seen) scale_seen;
decltype(wide::listed_number_bits) listed_number_bits;
decltype(wide::listed_scale_seen) listed_scale_seen;
decltype(wide::seen_residual_energy) seen_residual_energy;
}  // namespace avx2
#endif

#if defined(__x86_64__)
namespace avx512 {  // wide_avx512.cpp
decltype(wide::gram_update) gram_update;
decltype(wide::multiply) multiply;
decltype(wide::centre_rows) centre_rows;
}  // namespace avx512
#endif

namespace baseline {
#include "quorvel/platform/numeric/wide_kernels.inc"
}  // namespace baseline

Isa widest_isa() {
#if defined(__x86_64__)
    // The order of the tests matters: a processor without AVX2 or FMA is Baseline even if it
    // reports AVX-512, since the Avx512 choice also runs AVX2 kernels.
    static const Isa widest = !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) ? Isa::Baseline
                              : __builtin_cpu_supports("avx512f")                              ? Isa::Avx512
                                                                                                : Isa::Avx2;
    return widest;
#else
    return Isa::Baseline;
#endif
}

const char* isa_name(Isa isa) { return isa == Isa::Avx512 ? "avx512" : isa == Isa::Avx2 ? "avx2" : "baseline"; }

namespace {

// Relies on the enumerators rising with width: where the widest is Avx2 (1), Avx512 (2) fails 2 <=
// 1. Baseline is refused on a processor with AVX2 and FMA, because its sums round differently from
// the fused ones.
bool available(Isa isa) {
    // AVX-512 only beside AVX2 and FMA, whose products give the same bits
    return isa == Isa::Baseline ? widest_isa() == Isa::Baseline : static_cast<int>(isa) <= static_cast<int>(widest_isa());
}

// An unset, unknown or unavailable name falls back to the widest without any message. In effect
// only "avx2" on a processor with AVX-512 changes the outcome, as "avx512" is accepted just where
// it is already the widest.
Isa first_isa() {
    const char* asked = std::getenv("QUORVEL_ISA");
    if (asked && std::strcmp(asked, "avx2") == 0 && available(Isa::Avx2)) return Isa::Avx2;
    if (asked && std::strcmp(asked, "avx512") == 0 && available(Isa::Avx512)) return Isa::Avx512;
    return widest_isa();
}

// A function-local static, so the environment is read on first use, once, even if several threads
// arrive together. A set_isa call that comes first also triggers that read, then overwrites its
// result.
std::atomic<int>& chosen() {
    static std::atomic<int> isa{static_cast<int>(first_isa())};
    return isa;
}

#if defined(__x86_64__)
// True for Avx512 as well, so the kernels with no 512-bit build, and narrow Gram updates, take the
// AVX2 one.
bool has_avx2() { return isa() != Isa::Baseline; }
// The 512-bit Gram update from this width on: below it, most of its tiles are the diagonal's,
// which have too few sums each to keep the multipliers busy (the same bits either way).
constexpr std::ptrdiff_t kWideGramFrom = 48;
#endif

}  // namespace

// Relaxed order is enough: the value stands alone and no other data is published through it.
Isa isa() { return static_cast<Isa>(chosen().load(std::memory_order_relaxed)); }

// On false the earlier choice stays in force. A kernel already dispatched finishes on the build it
// started with.
bool set_isa(Isa isa) {
    if (!available(isa)) return false;
    chosen().store(static_cast<int>(isa));
    return true;
}

void gram_update(const double* z, std::ptrdiff_t rows, std::ptrdiff_t n, double* c, const void* ahead,
                 std::ptrdiff_t ahead_bytes) {
#if defined(__x86_64__)
    // The padded width is what counts: n = 45 pads to 48 and goes to the 512-bit build, n = 44
    // stays at 44 and goes to AVX2.
    if (isa() == Isa::Avx512 && padded(n) >= kWideGramFrom) return avx512::gram_update(z, rows, n, c, ahead, ahead_bytes);
    if (has_avx2()) return avx2::gram_update(z, rows, n, c, ahead, ahead_bytes);
#endif
    baseline::gram_update(z, rows, n, c, ahead, ahead_bytes);
}

// Overwrites out rather than adding to it, unlike gram_update. Results are stored while later
// tiles still read the operands, so out must not overlap a or b.
void multiply(const double* a, std::ptrdiff_t rows, std::ptrdiff_t inner, std::ptrdiff_t lda, const double* b,
              std::ptrdiff_t ldb, double* out) {
#if defined(__x86_64__)
    if (isa() == Isa::Avx512) return avx512::multiply(a, rows, inner, lda, b, ldb, out);
    if (has_avx2()) return avx2::multiply(a, rows, inner, lda, b, ldb, out);
#endif
    baseline::multiply(a, rows, inner, lda, b, ldb, out);
}

// The mean is taken from sum after the rows are added, so sum must start at zero for it to be
// these rows' own. Values 1 and 3 from a zero sum give mean 2 and centred values -1 and 1; from a
// sum of 4 the mean would be 4.
void centre_rows(const double* x, std::ptrdiff_t rows, std::ptrdiff_t stride, std::ptrdiff_t n, double* sum,
                 double* lo, double* hi, double* mean, double* z, double* offset) {
#if defined(__x86_64__)
    if (isa() == Isa::Avx512) return avx512::centre_rows(x, rows, stride, n, sum, lo, hi, mean, z, offset);
    if (has_avx2()) return avx2::centre_rows(x, rows, stride, n, sum, lo, hi, mean, z, offset);
#endif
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

std::uint64_t number_bits(const double* x, std::ptrdiff_t n, bool& infinite) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2::number_bits(x, n, infinite);
#endif
    return baseline::number_bits(x, n, infinite);
}

void scale_seen(const double* x, std::ptrdiff_t n, const double* mean, const double* inverse, double* y, double* seen) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2::scale_seen(x, n, mean, inverse, y, seen);
#endif
    baseline::scale_seen(x, n, mean, inverse, y, seen);
}

// The build is chosen once for the whole list, so its rows cannot be split between two builds by a
// set_isa call.
void listed_number_bits(const double* x, std::ptrdiff_t stride, const std::ptrdiff_t* rows, std::ptrdiff_t count,
                        std::ptrdiff_t n, std::uint64_t* bits, bool& infinite) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2::listed_number_bits(x, stride, rows, count, n, bits, infinite);
#endif
    baseline::listed_number_bits(x, stride, rows, count, n, bits, infinite);
}

void listed_scale_seen(const double* x, std::ptrdiff_t stride, const std::ptrdiff_t* rows, std::ptrdiff_t count,
                       std::ptrdiff_t n, const double* mean, const double* inverse, double* y, double* seen) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2::listed_scale_seen(x, stride, rows, count, n, mean, inverse, y, seen);
#endif
    baseline::listed_scale_seen(x, stride, rows, count, n, mean, inverse, y, seen);
}

// The seen factor removes missing cells: y = (3, 0), seen = (1, 0) and f = (1, 5) give (2 * 1)^2 +
// (-5 * 0)^2 = 4.
void seen_residual_energy(const double* y, const double* seen, std::ptrdiff_t n, const double* f, std::ptrdiff_t ldf,
                          std::ptrdiff_t rows, double* out) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2::seen_residual_energy(y, seen, n, f, ldf, rows, out);
#endif
    baseline::seen_residual_energy(y, seen, n, f, ldf, rows, out);
}

}  // namespace quorvel::numeric::wide
