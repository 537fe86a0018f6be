#pragma once
#include <span>
#include <vector>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::isolation {

using numeric::Index;
using numeric::Matrix;
using numeric::Vector;

// The statistic's factors, prepared once and shared read-only by every sample.
// M = (D * DIAG) * D^T; X^T * X = M.
struct LarsFactors {
    Matrix X;     // n x m
    Matrix D;     // m x p
    Matrix DIAG;  // p x p
    Matrix M;     // m x m

    LarsFactors(Matrix x, Matrix d, Matrix diag);
};

struct LarsPath {
    Matrix beta;              // (steps + 1) x m, row 0 all zeros
    std::vector<double> mse;  // statistic at the start of each step begun
};

// Least-angle regression fault isolation of one sample Y (length m).
// Throws ShapeError for mismatched shapes, IndexError for a lock outside 0..m-1.
LarsPath lars(const LarsFactors& f, const Vector& Y, double limit_line, std::span<const Index> lock);

}  // namespace quorvel::isolation
