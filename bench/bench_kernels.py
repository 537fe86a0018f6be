"""This core's peak and every wide kernel's rate against it. The peak: 12 independent chains of
fused multiply-adds held in registers (assembly), 256- and 512-bit, best of 9. Each kernel: its
best of 50 calls on a block of rows (the operands made once, so that they stay in the cache where
they fit), on each instruction set the processor has (the same bits on either); a fused
multiply-add counts two flops, and the Gram update counts the lower triangle it must form.
One thread, pinned to one core."""
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python" / "support"))
from quorvel import _core  # noqa: E402

# (kernel, rows, n, flops of one call)
KERNELS = [
    ("gram_update", 256, 16, lambda r, n: r * n * (n + 1)),
    ("gram_update", 256, 100, lambda r, n: r * n * (n + 1)),
    ("gram_update", 128, 500, lambda r, n: r * n * (n + 1)),
    ("multiply", 256, 14, lambda r, n: 2 * r * n * ((n + 3) // 4 * 4)),
    ("multiply", 256, 50, lambda r, n: 2 * r * n * ((n + 3) // 4 * 4)),
    ("multiply", 256, 100, lambda r, n: 2 * r * n * ((n + 3) // 4 * 4)),
    ("centre_rows", 256, 100, lambda r, n: 4 * r * n),  # sum, extremes, centre, offset: about 4 per entry
    ("scale_rows", 256, 100, lambda r, n: 2 * r * n),
    ("row_dots", 256, 100, lambda r, n: 2 * r * n),
    ("weighted_squares", 256, 100, lambda r, n: 2 * r * n),
]


def main():
    everything = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(everything)})
    try:
        peak = {bits: _core._fma_peak(bits) for bits in (256, 512)}
        print("FMA peak of this core (12 chains in registers, best of 9): " +
              ", ".join(f"{bits}-bit {p / 1e9:.1f} GF/s" for bits, p in peak.items() if p) +
              ("" if peak[512] else "; no 512-bit vectors here"))
        widest = _core._widest_isa()
        isas = ["avx2", "avx512"] if widest == "avx512" else ["avx2"] if widest == "avx2" else []
        before = _core._wide_isa()
        top = max(peak.values())
        print(f"{'kernel':17} {'rows':>5} {'n':>4} " + " ".join(
            f"{isa + ' GF/s':>12} {'/its peak':>9} {'/512 peak' if peak[512] else '':>9}" for isa in isas))
        for name, rows, n, flops in KERNELS:
            cells = []
            for isa in isas:
                _core._wide_isa(isa)
                rate = flops(rows, n) / _core._kernel_time(name, rows, n, 50)
                own = peak[512 if isa == "avx512" else 256]
                cells.append(f"{rate / 1e9:12.1f} {100 * rate / own:8.0f}% " +
                             (f"{100 * rate / top:8.0f}%" if peak[512] else f"{'':9}"))
            print(f"{name:17} {rows:5} {n:4} " + " ".join(cells), flush=True)
        _core._wide_isa(before)
    finally:
        os.sched_setaffinity(0, everything)
    print("centre_rows, scale_rows, row_dots and weighted_squares run at the rate of the memory they pass over, not "
          "of the multipliers; on AVX-512 centre_rows has 512-bit code of its own and the others keep the AVX2 "
          "build's (the same bits either way)")


if __name__ == "__main__":
    main()
