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
// Overwrites the entries <= 0 of x with its largest entry.
MinPos min_pos(Eigen::Ref<Matrix> x);

}  // namespace quorvel::isolation
