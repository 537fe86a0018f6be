#pragma once
#include <cmath>
#include <limits>
#include <vector>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::isolation {

using numeric::Index;
using numeric::Matrix;

struct MinPos {
    double value;
    std::vector<Index> rows;  // row-major order of the entries found at the minimum
    std::vector<Index> cols;
};

// Smallest strictly positive entry of x and where it stands (0 when none is positive).
// Overwrites the entries <= 0 of x with its largest entry. A NaN anywhere makes the value
// NaN and leaves no entry at it (NaN equals nothing), as whole-array reductions do.
// ShapeError for an empty x (a reduction without identity).
MinPos min_pos(Eigen::Ref<Matrix> x);

// What the step-length search needs of min_pos, without allocating: the value and the
// row of the first entry (row-major) found at it, or -1 when there is none.
struct MinPosFirst {
    double value;
    Index row;
};
MinPosFirst min_pos_first(Eigen::Ref<Matrix> x);

// The same found in one pass over entries given row by row (row-major order), without keeping
// the table: the step-length search feeds it the two candidate lengths of each variable.
class MinPosScan {
public:
    void add(double v, Index row) {
        if (first_row_ < 0) first_row_ = row;
        if (std::isnan(v)) {
            nan_ = true;
            return;
        }
        if (v > top_) top_ = v;
        if (v > 0) {
            if (!positive_ || v < low_) {
                low_ = v;
                low_row_ = row;
                positive_ = true;
            }
        } else if (nonpositive_row_ < 0) {
            nonpositive_row_ = row;
        }
    }

    // ShapeError when nothing was added.
    MinPosFirst result() const;

private:
    double top_ = -std::numeric_limits<double>::infinity();
    double low_ = 0.0;  // smallest positive entry, once one is seen
    Index first_row_ = -1, low_row_ = -1, nonpositive_row_ = -1;
    bool positive_ = false, nan_ = false;
};

// The same for the table whose rows are (down[j], up[j]), j < n, in two passes without a branch
// per entry: the minimum (kept in independent partial minima, exact in any order), then the
// first row at it. ShapeError for n = 0.
MinPosFirst min_pos_pairs(const double* down, const double* up, Index n);

}  // namespace quorvel::isolation
