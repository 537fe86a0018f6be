#include "quorvel/platform/numeric/column_products.hpp"

#include <cstddef>

namespace quorvel::numeric {

#if defined(__x86_64__)
namespace avx {  // column_products_avx.cpp
void column_products(const double* x, std::ptrdiff_t rows4, std::ptrdiff_t cols, std::ptrdiff_t block,
                     const double* e, std::ptrdiff_t count, double* out);
}  // namespace avx
#endif

namespace {

bool has_avx() {
#if defined(__x86_64__)
    static const bool yes = __builtin_cpu_supports("avx");
    return yes;
#else
    return false;
#endif
}

}  // namespace

ColumnProducts::ColumnProducts(const Matrix& x) : x_(x), rows_(x.rows()), stride_(x.rows()) {
    // One row makes Eigen's product a dot product, summed otherwise: that case stays Eigen's.
    wide_ = has_avx() && rows_ > 1 && x.cols() > 0;
    if (!wide_) return;
    stride_ = (rows_ + 3) / 4 * 4;
    padded_ = Matrix::Zero(stride_, x.cols());
    padded_.topRows(rows_) = x;
    // Eigen's column blocks: all the columns below 128, else 16 (4 for a long column)
    const Index cols = x.cols();
    block_ = cols < 128 ? cols : (rows_ * static_cast<Index>(sizeof(double)) < 32000 ? 16 : 4);
}

void ColumnProducts::apply(const double* e, Index count, double* out) const {
    const Index m = x_.cols();
#if defined(__x86_64__)
    if (wide_) return avx::column_products(padded_.data(), stride_, m, block_, e, count, out);
#endif
    for (Index t = 0; t < count; ++t) {
        Eigen::Map<Vector> r(out + t * stride_, rows_);
        r.noalias() = x_ * Eigen::Map<const Vector>(e + t * m, m);
    }
}

}  // namespace quorvel::numeric
