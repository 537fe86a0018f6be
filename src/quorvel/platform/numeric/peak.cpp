/*
 * Measures the double-precision multiply-add rate of the calling thread by timing hand-written
 * assembly loops that touch no memory. The entry point checks that the processor supports the
 * requested vector width, picks the matching loop, sizes it with a short trial run, then times
 * several longer runs and turns the fastest into flop/s. The loops return nothing, since only
 * their duration matters. On targets other than x86-64 the loops are not built and the result is
 * 0.
 */
#include "quorvel/platform/numeric/peak.hpp"

#include <algorithm>
#include <chrono>

namespace quorvel::numeric {

namespace {

// Twelve accumulators, each one FMA per pass: at four cycles of latency and two FMA units, eight
// chains would do; twelve leave room. The operands are zeros, which take no longer than others.
#if defined(__x86_64__)
#define QV_CHAINS(R)                                                                                                \
    "vfmadd231pd %%" R "0, %%" R "1, %%" R "4\n\t"                                                                   \
    "vfmadd231pd %%" R "0, %%" R "1, %%" R "5\n\t"                                                                   \
    "vfmadd231pd %%" R "0, %%" R "1, %%" R "6\n\t"                                                                   \
    "vfmadd231pd %%" R "0, %%" R "1, %%" R "7\n\t"                                                                   \
    "vfmadd231pd %%" R "0, %%" R "1, %%" R "8\n\t"                                                                   \
    "vfmadd231pd %%" R "0, %%" R "1, %%" R "9\n\t"                                                                   \
    "vfmadd231pd %%" R "0, %%" R "1, %%" R "10\n\t"                                                                  \
    "vfmadd231pd %%" R "0, %%" R "1, %%" R "11\n\t"                                                                  \
    "vfmadd231pd %%" R "0, %%" R "1, %%" R "12\n\t"                                                                  \
    "vfmadd231pd %%" R "0, %%" R "1, %%" R "13\n\t"                                                                  \
    "vfmadd231pd %%" R "0, %%" R "1, %%" R "14\n\t"                                                                  \
    "vfmadd231pd %%" R "0, %%" R "1, %%" R "15\n\t"
// Naming an xmm register here also covers the ymm and zmm register that contains it, so one list
// serves both loops. Registers 2 and 3 are not used by the chains.
#define QV_CLOBBERS \
    "xmm0", "xmm1", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc"

// `passes` must be at least 1: the loop decrements before it tests, so 0 would wrap around and run
// practically forever.
void chains_256(long passes) {
    // Without volatile the compiler could drop the whole block, because its one output, the
    // counted-down `passes`, is never read.
    asm volatile(
        "vxorpd %%ymm0, %%ymm0, %%ymm0\n\t"
        "vxorpd %%ymm1, %%ymm1, %%ymm1\n\t"
        "vxorpd %%ymm4, %%ymm4, %%ymm4\n\tvmovapd %%ymm4, %%ymm5\n\tvmovapd %%ymm4, %%ymm6\n\tvmovapd %%ymm4, %%ymm7\n\t"
        "vmovapd %%ymm4, %%ymm8\n\tvmovapd %%ymm4, %%ymm9\n\tvmovapd %%ymm4, %%ymm10\n\tvmovapd %%ymm4, %%ymm11\n\t"
        "vmovapd %%ymm4, %%ymm12\n\tvmovapd %%ymm4, %%ymm13\n\tvmovapd %%ymm4, %%ymm14\n\tvmovapd %%ymm4, %%ymm15\n\t"
        "1:\n\t" QV_CHAINS("ymm")
        "dec %0\n\t"
        "jnz 1b\n\t"
        "vzeroupper\n\t"
        : "+r"(passes)
        :
        : QV_CLOBBERS);
}

void chains_512(long passes) {
    // Zeroing uses vpxorq because the zmm form of vxorpd needs AVX-512DQ, while the caller checks
    // for avx512f only.
    asm volatile(
        "vpxorq %%zmm0, %%zmm0, %%zmm0\n\t"
        "vpxorq %%zmm1, %%zmm1, %%zmm1\n\t"
        "vpxorq %%zmm4, %%zmm4, %%zmm4\n\tvmovapd %%zmm4, %%zmm5\n\tvmovapd %%zmm4, %%zmm6\n\tvmovapd %%zmm4, %%zmm7\n\t"
        "vmovapd %%zmm4, %%zmm8\n\tvmovapd %%zmm4, %%zmm9\n\tvmovapd %%zmm4, %%zmm10\n\tvmovapd %%zmm4, %%zmm11\n\t"
        "vmovapd %%zmm4, %%zmm12\n\tvmovapd %%zmm4, %%zmm13\n\tvmovapd %%zmm4, %%zmm14\n\tvmovapd %%zmm4, %%zmm15\n\t"
        "1:\n\t" QV_CHAINS("zmm")
        "dec %0\n\t"
        "jnz 1b\n\t"
        "vzeroupper\n\t"
        : "+r"(passes)
        :
        : QV_CLOBBERS);
}
#undef QV_CHAINS
#undef QV_CLOBBERS
#endif

}  // namespace

double fma_peak(int bits, double seconds, int trials) {
#if defined(__x86_64__)
    const bool has = bits == 256   ? __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                     : bits == 512 ? __builtin_cpu_supports("avx512f")
                                   : false;
    if (!has) return 0.0;
    void (*run)(long) = bits == 256 ? chains_256 : chains_512;
    using clock = std::chrono::steady_clock;
    // passes for about `seconds`, from a short first run
    long passes = 1 << 16;
    auto t0 = clock::now();
    run(passes);
    const double first = std::chrono::duration<double>(clock::now() - t0).count();
    // If the first 65536 passes took 0.0008 s and `seconds` is 0.02, this gives 65536 * 25 =
    // 1638400 passes. The 1e-9 floor avoids dividing by zero when the clock shows no elapsed time,
    // and the outer max keeps the count positive, as the loops require.
    passes = std::max(1L << 16, static_cast<long>(passes * seconds / std::max(first, 1e-9)));
    double best = 1e300;
    // The shortest time counts, since interruptions can only lengthen a run.
    for (int i = 0; i < trials; ++i) {
        t0 = clock::now();
        run(passes);
        best = std::min(best, std::chrono::duration<double>(clock::now() - t0).count());
    }
    // With 256 bits a pass is 12 * 4 * 2 = 96 flop, with 512 bits 192. The 12 must match the
    // number of instructions in QV_CHAINS.
    return static_cast<double>(passes) * 12 * (bits / 64) * 2 / best;
#else
    (void)bits, (void)seconds, (void)trials;
    return 0.0;
#endif
}

}  // namespace quorvel::numeric
