#pragma once
// Contiguous blocks of rows for held-out checks: neighbouring rows of a process history are
// alike, so a block held out of a fit is new to it in a way that scattered rows are not.
#include <string>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::training {

using numeric::Index;
using numeric::Matrix;

class Folds {
public:
    // Block f holds rows f n / folds .. (f + 1) n / folds - 1. ValueError naming `what` for fewer
    // than 2 folds or fewer than 2 rows per block.
    Folds(Index rows, Index folds, const std::string& what);

    Index count() const { return folds_; }
    Index begin(Index f) const { return f * rows_ / folds_; }
    Index end(Index f) const { return (f + 1) * rows_ / folds_; }
    Index smallest_training() const;  // rows in the fit without the largest block

    Matrix training(const Matrix& data, Index f) const;  // the rows outside block f, in order
    Matrix held_out(const Matrix& data, Index f) const;  // the rows of block f

private:
    Index rows_, folds_;
};

}  // namespace quorvel::training
