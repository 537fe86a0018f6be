#pragma once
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

}  // namespace quorvel::isolation
