#include "quorvel/isolation/min_pos.hpp"

#include <cmath>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::isolation {

namespace {

// Replaces the entries <= 0 by the largest entry and returns the smallest entry of the result.
// Both reductions propagate NaN.
double largest(const Eigen::Ref<Matrix>& x) {
    double top = x(0, 0);
    for (Index j = 0; j < x.cols(); ++j)
        for (Index i = 0; i < x.rows(); ++i) {
            const double v = x(i, j);
            if (std::isnan(v)) return v;
            if (v > top) top = v;
        }
    return top;
}

double clamp_and_min(Eigen::Ref<Matrix> x) {
    if (x.size() == 0) throw ShapeError("zero-size array to reduction operation maximum which has no identity");
    const double top = largest(x);
    double low = top;
    bool nan = std::isnan(top);
    for (Index j = 0; j < x.cols(); ++j)
        for (Index i = 0; i < x.rows(); ++i) {
            double& v = x(i, j);
            if (v <= 0) v = top;
            if (std::isnan(v))
                nan = true;
            else if (v < low)
                low = v;
        }
    return nan ? std::nan("") : low;
}

}  // namespace

MinPos min_pos(Eigen::Ref<Matrix> x) {
    const double low = clamp_and_min(x);
    MinPos out{low < 0 ? 0.0 : low, {}, {}};
    for (Index i = 0; i < x.rows(); ++i)
        for (Index j = 0; j < x.cols(); ++j)
            if (x(i, j) == low) {
                out.rows.push_back(i);
                out.cols.push_back(j);
            }
    return out;
}

MinPosFirst MinPosScan::result() const {
    if (first_row_ < 0) throw ShapeError("zero-size array to reduction operation maximum which has no identity");
    // The entries <= 0 stand for the largest entry: the smallest is the smallest positive one,
    // or the largest entry when none is positive; a NaN leaves no entry at it.
    if (nan_) return {std::nan(""), -1};
    if (!positive_) return {top_ < 0 ? 0.0 : top_, first_row_};
    Index row = low_row_;
    if (top_ == low_ && nonpositive_row_ >= 0 && nonpositive_row_ < row) row = nonpositive_row_;
    return {low_, row};
}

MinPosFirst min_pos_first(Eigen::Ref<Matrix> x) {
    MinPosScan scan;
    for (Index i = 0; i < x.rows(); ++i)
        for (Index j = 0; j < x.cols(); ++j) scan.add(x(i, j), i);
    const MinPosFirst out = scan.result();
    const double top = largest(x);
    for (Index j = 0; j < x.cols(); ++j)
        for (Index i = 0; i < x.rows(); ++i)
            if (x(i, j) <= 0) x(i, j) = top;
    return out;
}

}  // namespace quorvel::isolation
