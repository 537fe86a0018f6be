#pragma once
// A distribution-free upper confidence bound for a quantile of autocorrelated rows: the order
// statistic that the binomial law puts above the quantile with the asked-for probability, on
// the rows' effective number rather than their count.
#include <cstddef>
#include <vector>

namespace quorvel::training {

// The integrated autocorrelation time 1 + 2 sum_k rho_k of a series made of contiguous
// segments (each centred on its own mean, the lag products pooled over segments), summed up to
// the lag before the first rho_k that is not positive and at most a quarter of the longest
// segment. 1 when the series is too short to say.
double autocorrelation_time(const std::vector<std::vector<double>>& segments);

struct QuantileBound {
    double value = 0.0;
    double effective_rows = 0.0;  // rows / autocorrelation time
    // True when the effective rows are too few for any order statistic to reach the level:
    // the value is then the largest row, the bound's conservative end.
    bool fell_back = false;
};

// Upper bound at `level` for the q quantile of `values`: with N the effective rows (rounded
// down, at least 1), the smallest j with P(Binomial(N, q) <= j - 1) >= level, and the value at
// the same rank j / N among all the rows (the ceil(j n / N)-th smallest).
QuantileBound quantile_upper_bound(std::vector<double> values, double q, double level, double effective_rows);

struct RateRange {
    double rate = 0.0, low = 0.0, high = 0.0;
};

// The share of `values` at or above `limit` (the one alarm rule), and its Clopper-Pearson interval at `level` (two-sided)
// for that share of `effective_rows` rows.
RateRange exceedance_rate(const std::vector<double>& values, double limit, double level, double effective_rows);

}  // namespace quorvel::training
