#pragma once
// The products X e of one matrix with many vectors, several vectors at a time, each with the bits
// of Eigen's matrix-vector product X * e: every entry summed from zero, a product and then an
// addition per column, in the columns' order (in blocks of columns, each block's sum added to
// the entry, from 128 columns on). Where the processor has AVX they run on a build for it, which
// has no fused multiply-add and so gives the same bits; elsewhere on the baseline build.
#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::numeric {

class ColumnProducts {
public:
    explicit ColumnProducts(const Matrix& x);

    Index rows() const { return rows_; }      // entries of each product
    Index stride() const { return stride_; }  // between the products in apply's output

    // out (count products, `stride()` apart, the first `rows()` entries of each) = X e for each
    // of the `count` vectors of e (count x X.cols(), row order).
    void apply(const double* e, Index count, double* out) const;

private:
    Matrix x_;
    Matrix padded_;  // X with zero rows up to a multiple of 4, for the AVX build
    Index rows_ = 0, stride_ = 0, block_ = 0;
    bool wide_ = false;
};

}  // namespace quorvel::numeric
