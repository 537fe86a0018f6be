#include "quorvel/isolation/min_pos.hpp"

#include <cmath>
#include <limits>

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

MinPosFirst min_pos_pairs(const double* down, const double* up, Index n) {
    if (n <= 0) throw ShapeError("zero-size array to reduction operation maximum which has no identity");
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Values only: the smallest positive entry (+inf standing for the others, `positive` telling
    // a positive +inf apart) and the largest entry, whose zero sign is wanted only below.
    bool nan = false, positive = false;
    double low_d = inf, low_u = inf, top_d = -inf, top_u = -inf;
    for (Index j = 0; j < n; ++j) {
        const double d = down[j], u = up[j];
        nan |= std::isnan(d) | std::isnan(u);
        positive |= (d > 0) | (u > 0);
        const double pd = d > 0 ? d : inf, pu = u > 0 ? u : inf;
        low_d = pd < low_d ? pd : low_d;
        low_u = pu < low_u ? pu : low_u;
        top_d = d > top_d ? d : top_d;
        top_u = u > top_u ? u : top_u;
    }
    if (nan) return {std::nan(""), -1};
    if (!positive) {  // the largest entry in the order of the one-pass scan, for its zero sign
        MinPosScan scan;
        for (Index j = 0; j < n; ++j) {
            scan.add(down[j], j);
            scan.add(up[j], j);
        }
        return scan.result();
    }
    const double low = low_d < low_u ? low_d : low_u;
    // where no entry exceeds the smallest positive one, the entries <= 0 stand at it too
    const bool level = !(top_d > low) && !(top_u > low);
    for (Index j = 0; j < n; ++j) {
        const double d = down[j], u = up[j];
        if (d == low || u == low || (level && (d <= 0 || u <= 0))) return {low, j};
    }
    return {low, n - 1};  // not reached: low is an entry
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
