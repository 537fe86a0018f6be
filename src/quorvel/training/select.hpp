#pragma once
// Choosing the number of retained components from the data: Horn's parallel analysis and
// element-wise cross-validation of the reconstruction error.
#include <cstdint>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::training {

using numeric::Index;
using numeric::Matrix;
using numeric::Vector;

// Eigenvalues of the correlation matrix of `x` (columns scaled by their standard deviation,
// n - 1 in the denominator), largest first. Every column must have some spread.
Vector correlation_eigenvalues(const Matrix& x);

// The random data of parallel analysis: draw d is filled row by row from a Mersenne Twister
// seeded with kParallelSeed + d, each value a standard normal by the polar method from
// 53-bit uniforms, the stream numpy.random.RandomState(kParallelSeed + d).standard_normal
// gives, so that anyone can repeat the draws.
inline constexpr std::uint32_t kParallelSeed = 1965;
inline constexpr Index kParallelDraws = 100;
inline constexpr double kParallelPercentile = 95.0;

struct ParallelAnalysis {
    Vector eigenvalues;  // of the data's correlation matrix, largest first
    Vector random;       // per rank: the 95th percentile of the random data's eigenvalues
    Index K = 0;
};

// Horn's parallel analysis: K is the number of leading eigenvalues that exceed the 95th
// percentile (linear interpolation between draws) of the eigenvalue of the same rank of
// random normal data of the same shape; at least 1, at most max_k. The draws run in parallel
// and each has its own generator, so the result does not depend on the thread count.
// With `given` (the rows as given, NaN where missing; `data` is them filled in) the
// eigenvalues are those of the fit of history with holes: each column scaled by its observed
// cells' spread.
ParallelAnalysis parallel_analysis(const Matrix& data, Index max_k, const Matrix* given = nullptr);

// The stopping rule of cross-validation: K is the first count whose next component lowers
// PRESS by less than this share.
inline constexpr double kPressGain = 0.01;

struct CrossValidation {
    Vector press;  // entry K, for K = 0 .. max_k: the prediction error sum of squares
    Index K = 0;
};

// Element-wise k-fold cross-validation: the rows are split into `folds` contiguous blocks;
// for each block a model is fitted on the other rows, and every value of a held-out row
// (scaled by that model) is predicted from the row's other values through the first K
// loadings (least squares on the loadings without that variable's row, which leaves that
// value's residual divided by 1 - h, h the variable's squared loading norm). PRESS(K) sums the
// squared errors over all rows and variables; PRESS(0) is the sum of squares. K is the first
// K >= 1 at which PRESS(K + 1) > (1 - kPressGain) PRESS(K), else max_k. A value whose
// variable lies entirely in the subspace (1 - h below 1e-12) cannot be predicted: PRESS is
// infinite there. ValueError for fewer than 2 folds or fewer rows than 2 per fold. With
// `given` (as for parallel_analysis) each fold's model scales its columns by the spread of its
// training rows' observed cells, as the fit of history with holes does.
CrossValidation cross_validate_k(const Matrix& data, Index max_k, Index folds, const Matrix* given = nullptr);

// The largest K both rules may return for `rows` rows (in each fold's fit) and `cols` columns.
Index largest_k(Index rows, Index cols);

// ValueError unless 1 <= max_k <= largest.
void check_max_k(Index max_k, Index largest);

// The share of the total variance the first 1, 2, ... eigenvalues reach: their running sum over
// the total, as the variance rule reads it.
Vector explained_shares(const Vector& eigenvalues);

}  // namespace quorvel::training
