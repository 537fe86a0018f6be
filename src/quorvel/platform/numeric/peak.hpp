#pragma once
// What one core can do at the most: its rate of double-precision fused multiply-adds with the
// operands in registers (twelve independent chains, so that neither latency nor memory limits
// it), against which the bench states each kernel's rate.
namespace quorvel::numeric {

// flop/s (a fused multiply-add counts two) of the best of `trials` runs of about `seconds` each,
// with 256- or 512-bit vectors; 0 when the processor lacks them.
double fma_peak(int bits, double seconds = 0.02, int trials = 9);

}  // namespace quorvel::numeric
