/*
 * Checks the numeric helpers and the wide kernels against references that the tests work out
 * themselves: hand values, plain scalar loops, or Eigen's own solvers. Where a result must be
 * exact it is compared with memcmp, which unlike == tells -0.0 from 0.0 and can match a NaN; where
 * rounding may differ a tolerance is used. The tests that switch the kernels' instruction set keep
 * the current one first, pass over a set that set_isa refuses, and put the kept one back at the
 * end, because the choice outlives the call. Random inputs come from generators with fixed seeds,
 * so adding or reordering draws changes every later input of that test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "quorvel/platform/numeric/column_products.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/numeric/unfused.hpp"
#include "quorvel/platform/numeric/linalg.hpp"
#include "quorvel/platform/numeric/symmetric_eigen.hpp"
#include "quorvel/platform/numeric/wide.hpp"
#include "quorvel/platform/parallel.hpp"

#include <Eigen/Eigenvalues>

using namespace quorvel::numeric;

TEST(Linalg, PinvOfRankDeficientMatrixMatchesHandComputed) {
    // [[1,1],[1,1]] has pinv [[.25,.25],[.25,.25]]
    Matrix a(2, 2);
    a << 1, 1, 1, 1;
    // The singular values are 2 and 0, and (1, 1) / sqrt(2) belongs to the 2. The pseudo-inverse
    // is that vector's outer product, 0.5 in each entry, divided by 2, which gives 0.25.
    Matrix expect = Matrix::Constant(2, 2, 0.25);
    EXPECT_LT((pinv(a) - expect).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(Linalg, PinvOfZeroIsZeroAndOfNonSquareIsTransposedShape) {
    // With a largest singular value of 0 the relative cut-off is 0 as well, so a value equal to
    // the cut-off has to be dropped; keeping it would divide by zero.
    EXPECT_EQ(pinv(Matrix::Zero(1, 1))(0, 0), 0.0);
    Matrix a(1, 2);
    a << 3, 4;  // pinv = a^T / 25
    // The row's squared length is 9 + 16 = 25. The result is 2 x 1, and the shape is asserted
    // first because the reads of p(1, 0) need a second row.
    Matrix p = pinv(a);
    ASSERT_EQ(p.rows(), 2);
    EXPECT_NEAR(p(0, 0), 3.0 / 25, 1e-16);
    EXPECT_NEAR(p(1, 0), 4.0 / 25, 1e-16);
}

TEST(Linalg, PinvCutoffIsRelativeToLargestSingularValue) {
    Matrix a = Matrix::Zero(2, 2);
    a(0, 0) = 1.0;
    a(1, 1) = 1e-16;  // below 1e-15 * 1: counted as zero
    EXPECT_EQ(pinv(a)(1, 1), 0.0);
    a(1, 1) = 1e-14;
    // 1e-14 is ten times the cut-off and so is inverted. Doubles near 1e14 are 1/64 apart, so a
    // tolerance of 1e-2 accepts no neighbour of 1e14.
    EXPECT_NEAR(pinv(a)(1, 1), 1e14, 1e-2);
}

TEST(Linalg, CholeskyAndInverseFailures) {
    Matrix a(2, 2);
    a << 4, 2, 2, 3;
    // By hand the factor is [[2, 0], [1, sqrt(2)]]: 2 * 2 = 4, 2 * 1 = 2 and 1 + 2 = 3.
    Matrix l = cholesky_lower(a);
    EXPECT_LT((l * l.transpose() - a).cwiseAbs().maxCoeff(), 1e-14);
    // The entry above the diagonal must be cleared and not keep the input's 2, since callers
    // multiply with the whole matrix, as the product above does.
    EXPECT_EQ(l(0, 1), 0.0);
    Matrix b(2, 2);
    b << 1, 2, 2, 1;  // indefinite
    // The first pivot is 1 and the second is 1 - 2 * 2 = -3, which has no real square root.
    EXPECT_THROW(cholesky_lower(b), quorvel::LinAlgError);
    EXPECT_THROW(inverse(Matrix::Zero(2, 2)), quorvel::LinAlgError);
    Matrix d = Matrix::Zero(2, 2);
    // Tiny next to the other pivot, yet not zero: its reciprocal 1e300 still fits a double, so
    // inverse must not reject the matrix on a relative threshold.
    d(0, 0) = 1e-300;
    d(1, 1) = 2;
    EXPECT_NO_THROW(inverse(d));
}

// The inverse of a positive diagonal, taken without the factorisation, has the factorisation's
// bits, its zeros' signs included; and so does one whose inverse overflows (NaN throughout).
TEST(Linalg, InverseOfAPositiveDiagonalIsTheFullPivotLusBitForBit) {
    std::mt19937_64 g(17);
    std::normal_distribution<double> d;
    for (const bool overflow : {false, true})
        for (const Index m : {1, 2, 7, 50, 120}) {
            Matrix a = Matrix::Zero(m, m);
            // One standard deviation of the draw is a factor of e^40, about 2e17, so the pivots
            // lie many magnitudes apart and full pivoting has to reorder them.
            for (Index i = 0; i < m; ++i) a(i, i) = std::exp(40.0 * d(g));
            if (overflow) a(m / 2, m / 2) = 1e-310;  // below the normal range: 1 / d is infinite
            Eigen::FullPivLU<Matrix> lu(a);
            // With the default threshold the small pivots of such a spread would be counted as
            // zero and left out of the solution. At 0 each nonzero pivot is used.
            lu.setThreshold(0.0);
            const Matrix want = lu.inverse(), got = inverse(a);
            // The NaNs come from the infinite reciprocal meeting the zeros off the diagonal. A 1 x
            // 1 matrix has no such zero, so its overflowing inverse is not NaN.
            ASSERT_EQ(std::isnan(want(0, 0)), overflow && m > 1) << m;
            ASSERT_EQ(std::memcmp(want.data(), got.data(), sizeof(double) * static_cast<std::size_t>(m * m)), 0)
                << m << (overflow ? " with an overflow" : "");
        }
}

TEST(Linalg, Round3IsHalfToEvenInDoublePrecision) {
    // 0.0625 * 1000 is exactly 62.5, a tie that goes down to the even 62; the next line's 63.5
    // goes up to the even 64.
    EXPECT_EQ(round3(0.0625), 0.062);
    EXPECT_EQ(round3(0.0635), 0.064);
    EXPECT_EQ(round3(2.0 / 3.0), 0.667);
    EXPECT_EQ(round3(1.0 / 1.000001), 1.0);
    // -0.5 rounds to negative zero, but == cannot see the sign of a zero, which is why the next
    // two lines ask signbit.
    EXPECT_EQ(round3(-0.0005), -0.0);
    EXPECT_TRUE(std::signbit(round3(-0.0004)));
    EXPECT_FALSE(std::signbit(round3(0.0004)));
    EXPECT_TRUE(std::isnan(round3(std::nan(""))));
    EXPECT_EQ(round3(INFINITY), INFINITY);
    EXPECT_EQ(round3(-INFINITY), -INFINITY);
}

TEST(Linalg, Round3AgreesWithTheLibraryRoundingEverywhere) {
    // nearbyint(x * 1000) / 1000 bit for bit: ties, both signs, every magnitude up to beyond
    // the range of the shortcut, and the neighbours of the boundaries
    std::mt19937_64 gen(7);
    // Times 1000, 2251799813685.248 is 2^51 and 4503599627370.495 is 2^52 - 1. From 2^52 on a
    // double has no fraction bits left, so rounding to an integer changes nothing there.
    std::vector<double> xs = {0.0, -0.0, 0.0005, -0.0005, 0.0015, -0.0025, 2251799813685.247, 2251799813685.248,
                              -2251799813685.248, 2251799813685.2485, 4503599627370.495, 1e300, -1e300, 5e-324};
    // The exponent moves by three, a factor of 8 a step, from 2^-36 to 2^60, so the scaled values
    // run from far below one half to well past 2^52.
    for (int e = -12; e <= 20; ++e)
        for (int k = 0; k < 2000; ++k) {
            const double x = std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(gen), e * 3);
            xs.push_back(x);
            xs.push_back(std::nextafter(x, 0.0));
            // For x = 0.0123 this gives floor(12.3) + 0.5 = 12.5, so 0.0125. The division rounds,
            // so the product with 1000 may land on the tie or just beside it.
            xs.push_back((std::floor(x * 1000.0) + 0.5) / 1000.0);  // near a tie
        }
    for (double x : xs) {
        // nearbyint follows the current rounding mode, which by default is to nearest with ties to
        // even.
        const double want = std::nearbyint(x * 1000.0) / 1000.0;
        const double got = round3(x);
        ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << x;
    }
}

// The block products against plain loops, on shapes with ragged edges; a row's bits do not
// depend on how many rows are multiplied with it.
TEST(Linalg, WideProductsAgreeWithPlainLoops) {
    using quorvel::numeric::wide::padded;
    std::mt19937_64 g(11);
    std::normal_distribution<double> d;
    for (const auto& [rows, inner, cols] : std::vector<std::array<std::ptrdiff_t, 3>>{
             {1, 1, 1}, {7, 3, 5}, {256, 14, 4}, {301, 45, 100}, {33, 100, 45}, {5, 2, 13}, {64, 19, 8}, {9, 7, 3}}) {
        // The extra column makes a's stride differ from its width, so a kernel that stepped by
        // inner would read shifted rows. The output shares b's padded stride.
        const std::ptrdiff_t lda = inner + 1, ldb = padded(cols);
        std::vector<double> a(static_cast<std::size_t>(rows * lda)), b(static_cast<std::size_t>(inner * ldb), 0.0);
        // The spare column is filled too: if it were zero, reading it by mistake could go
        // unnoticed.
        for (double& v : a) v = d(g);
        for (std::ptrdiff_t t = 0; t < inner; ++t)
            for (std::ptrdiff_t j = 0; j < cols; ++j) b[t * ldb + j] = d(g);
        std::vector<double> out(static_cast<std::size_t>(rows * ldb));
        quorvel::numeric::wide::multiply(a.data(), rows, inner, lda, b.data(), ldb, out.data());
        for (std::ptrdiff_t i = 0; i < rows; ++i)
            for (std::ptrdiff_t j = 0; j < cols; ++j) {
                double want = 0.0;
                for (std::ptrdiff_t t = 0; t < inner; ++t) want += a[i * lda + t] * b[t * ldb + j];
                // A tolerance and not bits, because a kernel that fuses its multiply-adds rounds
                // once where this loop rounds twice.
                EXPECT_NEAR(out[i * ldb + j], want, 1e-12 * (1.0 + std::abs(want))) << rows << "x" << inner;
            }
        for (std::ptrdiff_t i = 0; i < rows; i += 3) {
            std::vector<double> one(static_cast<std::size_t>(ldb));
            // One row multiplied alone must repeat its bits from the full product, so a caller may
            // split the rows into batches of any size without changing results.
            quorvel::numeric::wide::multiply(a.data() + i * lda, 1, inner, lda, b.data(), ldb, one.data());
            ASSERT_EQ(std::memcmp(one.data(), out.data() + i * ldb, sizeof(double) * cols), 0) << "row " << i;
        }
        // the cross products of a's rows (padded with zero columns), added to what c held
        const std::ptrdiff_t ld = padded(inner);
        std::vector<double> z(static_cast<std::size_t>(rows * ld), 0.0);
        for (std::ptrdiff_t r = 0; r < rows; ++r)
            for (std::ptrdiff_t j = 0; j < inner; ++j) z[r * ld + j] = a[r * lda + j];
        // Starting from 1 and not 0 shows whether the update adds to c or overwrites it.
        std::vector<double> c(static_cast<std::size_t>(ld * ld), 1.0);
        quorvel::numeric::wide::gram_update(z.data(), rows, inner, c.data());
        // Just the entries with i >= j are checked, the lower triangle when c is read by rows.
        for (std::ptrdiff_t j = 0; j < inner; ++j)
            for (std::ptrdiff_t i = j; i < inner; ++i) {
                double want = 1.0;
                for (std::ptrdiff_t r = 0; r < rows; ++r) want += a[r * lda + i] * a[r * lda + j];
                EXPECT_NEAR(c[i * ld + j], want, 1e-12 * (1.0 + std::abs(want))) << rows << "x" << inner;
            }
    }
}

// On every instruction set of the processor that fuses multiply-adds (AVX2, AVX-512), each entry of
// the products is exactly the chain of fused multiply-adds over the inner index in order: the
// same bits on either path, whatever the widths, the row count and the tiles' edges.
TEST(Linalg, WideProductsAreEachEntrysFusedChainOnEveryInstructionSet) {
    namespace wide = quorvel::numeric::wide;
    using wide::padded;
    // Without a fused instruction set the kernels round each product and each sum apart, so a
    // chain of std::fma is not their reference.
    if (wide::widest_isa() == wide::Isa::Baseline) GTEST_SKIP() << "no fused multiply-add here";
    const wide::Isa before = wide::isa();
    std::mt19937_64 g(17);
    std::normal_distribution<double> d;
    for (const wide::Isa isa : {wide::Isa::Avx2, wide::Isa::Avx512}) {
        if (!wide::set_isa(isa)) continue;
        for (const auto& [rows, inner, cols] : std::vector<std::array<std::ptrdiff_t, 3>>{
                 {1, 1, 1}, {3, 5, 4}, {7, 47, 44}, {300, 50, 100}, {5, 100, 23}, {260, 130, 130}, {2, 3, 60}}) {
            const std::ptrdiff_t lda = inner + 3, ldb = padded(cols);
            std::vector<double> a(static_cast<std::size_t>(rows * lda)), b(static_cast<std::size_t>(inner * ldb), 0.0);
            for (double& v : a) v = d(g);
            for (std::ptrdiff_t t = 0; t < inner; ++t)
                for (std::ptrdiff_t j = 0; j < cols; ++j) b[t * ldb + j] = d(g);
            std::vector<double> out(static_cast<std::size_t>(rows * ldb));
            wide::multiply(a.data(), rows, inner, lda, b.data(), ldb, out.data());
            for (std::ptrdiff_t i = 0; i < rows; ++i)
                for (std::ptrdiff_t j = 0; j < cols; ++j) {
                    double want = 0.0;
                    // The chain starts at 0 and takes t in ascending order with one rounding a
                    // step. A kernel that split the inner index into partial sums would give other
                    // last bits.
                    for (std::ptrdiff_t t = 0; t < inner; ++t) want = std::fma(a[i * lda + t], b[t * ldb + j], want);
                    ASSERT_EQ(std::memcmp(&want, &out[i * ldb + j], sizeof want), 0)
                        << wide::isa_name(isa) << " " << rows << "x" << inner << "x" << cols << " at " << i << "," << j;
                }
            const std::ptrdiff_t ld = padded(inner);
            std::vector<double> z(static_cast<std::size_t>(rows * ld), 0.0), c(static_cast<std::size_t>(ld * ld));
            for (std::ptrdiff_t r = 0; r < rows; ++r)
                for (std::ptrdiff_t j = 0; j < inner; ++j) z[r * ld + j] = a[r * lda + j];
            for (double& v : c) v = d(g);
            // The update works in place, so the old contents are kept here as the start of each
            // expected chain.
            const std::vector<double> start = c;
            wide::gram_update(z.data(), rows, inner, c.data());
            for (std::ptrdiff_t j = 0; j < inner; ++j)
                for (std::ptrdiff_t i = j; i < inner; ++i) {
                    double want = start[i * ld + j];
                    // The chain begins at the old entry. Summing the rows first and adding that
                    // sum to the entry afterwards would round differently.
                    for (std::ptrdiff_t r = 0; r < rows; ++r) want = std::fma(z[r * ld + i], z[r * ld + j], want);
                    ASSERT_EQ(std::memcmp(&want, &c[i * ld + j], sizeof want), 0)
                        << wide::isa_name(isa) << " gram " << rows << "x" << inner << " at " << i << "," << j;
                }
        }
    }
    wide::set_isa(before);
}

// A block's centring has the bits of the plain loops on every instruction set: each column's sum
// over the rows in order, its extremes, the rows less sum / rows, and their sum, for widths
// around the vectors of four and eight and rows around the passes of four.
TEST(Linalg, CentringIsThePlainLoopsOnEveryInstructionSet) {
    namespace wide = quorvel::numeric::wide;
    std::mt19937_64 g(23);
    std::normal_distribution<double> d;
    const wide::Isa before = wide::isa();
    for (std::ptrdiff_t rows : {1, 3, 4, 7, 65})
        for (std::ptrdiff_t n : {1, 3, 4, 5, 8, 9, 13, 17, 100}) {
            const std::ptrdiff_t stride = n + 3, ld = wide::padded(n);
            std::vector<double> x(static_cast<std::size_t>(rows * stride));
            // Values near 1000 with deviations of very different sizes make the sums round at
            // nearly every step, so a changed order of additions shows in the bits.
            for (double& v : x) v = 1e3 + d(g) * std::exp(3.0 * d(g));
            const auto at = [&](std::ptrdiff_t i, std::ptrdiff_t j) { return x[static_cast<std::size_t>(i * stride + j)]; };
            // The running values start off neutral on purpose: the kernel has to continue from
            // what it is given. Extremes starting at 1000, amid the data, can be either replaced
            // or kept.
            std::vector<double> sum(static_cast<std::size_t>(n), 0.5), lo(sum.size(), 1e3), hi(sum.size(), 1e3),
                mean(sum.size()), z(static_cast<std::size_t>(rows * ld)), offset(sum.size(), 0.25);
            // The expected z starts as zeros with its padding included, and the whole buffer is
            // compared later, so the padding columns must still be zero after the call.
            std::vector<double> want_z = z, want_sum = sum, want_lo = lo, want_hi = hi, want_offset = offset;
            for (std::ptrdiff_t j = 0; j < n; ++j) {
                const auto jj = static_cast<std::size_t>(j);
                for (std::ptrdiff_t i = 0; i < rows; ++i) {
                    want_sum[jj] += at(i, j);
                    want_lo[jj] = at(i, j) < want_lo[jj] ? at(i, j) : want_lo[jj];
                    want_hi[jj] = at(i, j) > want_hi[jj] ? at(i, j) : want_hi[jj];
                }
                // The mean uses the sum with its starting value. For one row holding 1000, the sum
                // is 1000.5 and so is the mean, z is -0.5, and the offset goes from 0.25 to -0.25.
                const double mu = want_sum[jj] / static_cast<double>(rows);
                for (std::ptrdiff_t i = 0; i < rows; ++i) {
                    want_z[static_cast<std::size_t>(i * ld + j)] = at(i, j) - mu;
                    want_offset[jj] += at(i, j) - mu;
                }
            }
            for (const wide::Isa isa : {wide::Isa::Baseline, wide::Isa::Avx2, wide::Isa::Avx512}) {
                if (!wide::set_isa(isa)) continue;
                // Each instruction set gets fresh copies; the kernel accumulates in place, and a
                // second run on the same buffers would count the rows twice.
                std::vector<double> s = sum, l = lo, h = hi, zz = z, e = offset;
                // The mean is not compared by itself. An error in it shows in the centred rows,
                // which are.
                wide::centre_rows(x.data(), rows, stride, n, s.data(), l.data(), h.data(), mean.data(), zz.data(),
                                  e.data());
                const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
                    return std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
                };
                ASSERT_TRUE(same(s, want_sum) && same(l, want_lo) && same(h, want_hi) && same(zz, want_z) &&
                            same(e, want_offset))
                    << wide::isa_name(isa) << " rows " << rows << " n " << n;
            }
        }
    wide::set_isa(before);
}

// The kernels of rows with missing cells on every instruction set: each cell's scaled value and
// seen flag, the bits of the numbers and the infinite flag, and the residual energy with the bits
// of its four running sums written out; at every length across the vectors' edges.
TEST(Linalg, MissingCellKernelsAreEachCellsOwnOnEveryInstructionSet) {
    namespace wide = quorvel::numeric::wide;
    const wide::Isa before = wide::isa();
    std::mt19937_64 g(23);
    std::normal_distribution<double> d;
    for (const wide::Isa isa : {wide::Isa::Baseline, wide::Isa::Avx2, wide::Isa::Avx512}) {
        if (!wide::set_isa(isa)) continue;
        for (const std::ptrdiff_t n : {1, 3, 4, 5, 8, 11, 16, 17, 64}) {
            std::vector<double> x(static_cast<std::size_t>(n)), mean(x.size()), inverse(x.size()), y(x.size()), seen(x.size());
            for (std::size_t j = 0; j < x.size(); ++j) {
                // Every third cell from index 1 is missing. Since 3 shares no factor with 4 or 8,
                // the gaps fall in different lanes from one vector to the next.
                x[j] = j % 3 == 1 ? std::nan("") : d(g) * 50.0;
                mean[j] = d(g);
                inverse[j] = 1.0 / (1.0 + std::abs(d(g)));
            }
            bool infinite = false;
            std::uint64_t want_bits = 0;
            // Bit j stands for cell j: with n = 5, cells 1 and 4 are missing and the bits are 1 +
            // 4 + 8 = 13. The shifted one must be 64 bits wide, as n reaches 64.
            for (std::ptrdiff_t j = 0; j < n; ++j)
                if (j % 3 != 1) want_bits |= std::uint64_t{1} << j;
            EXPECT_EQ(wide::number_bits(x.data(), n, infinite), want_bits) << n;
            EXPECT_FALSE(infinite);
            wide::scale_seen(x.data(), n, mean.data(), inverse.data(), y.data(), seen.data());
            for (std::size_t j = 0; j < x.size(); ++j) {
                // The scale is a multiplication by the stored inverse; dividing by the spread
                // instead could change the last bit. A missing cell must give +0.0, not NaN.
                const double want = j % 3 == 1 ? 0.0 : (x[j] - mean[j]) * inverse[j];
                ASSERT_EQ(std::memcmp(&want, &y[j], sizeof want), 0) << wide::isa_name(isa) << " " << n << " at " << j;
                EXPECT_EQ(seen[j], j % 3 == 1 ? 0.0 : 1.0);
            }
            // An infinity counts as a number, so its bit is set, and the flag is raised besides.
            // The last cell is used because it falls in the scalar tail or in a vector's last
            // lane.
            x[static_cast<std::size_t>(n - 1)] = -std::numeric_limits<double>::infinity();
            infinite = false;
            // The shift binds tighter than the &, so this takes out bit n - 1 alone.
            EXPECT_EQ(wide::number_bits(x.data(), n, infinite) >> (n - 1) & 1, 1u);
            EXPECT_TRUE(infinite) << wide::isa_name(isa) << " " << n;
            // listed rows of a table, in the list's order (one repeated, one an infinite cell)
            {
                const std::ptrdiff_t stride = n + 3, table_rows = 6;
                std::vector<double> table(static_cast<std::size_t>(table_rows * stride));
                for (std::size_t k = 0; k < table.size(); ++k) table[k] = k % 5 == 2 ? std::nan("") : d(g);
                // Row 4 is listed twice and rows 1 and 3 not at all, so the outputs must follow
                // the position in the list and not the row's number in the table.
                const std::ptrdiff_t listed[] = {4, 0, 4, 2, 5};
                std::uint64_t bits[5];
                // The listed outputs are packed at n values a row, unlike the table they are read
                // from, whose stride is n + 3.
                std::vector<double> ly(static_cast<std::size_t>(5 * n)), lseen(ly.size());
                infinite = false;
                wide::listed_number_bits(table.data(), stride, listed, 5, n, bits, infinite);
                EXPECT_FALSE(infinite);
                wide::listed_scale_seen(table.data(), stride, listed, 5, n, mean.data(), inverse.data(), ly.data(),
                                        lseen.data());
                for (std::ptrdiff_t u = 0; u < 5; ++u) {
                    std::uint64_t want = 0;
                    for (std::ptrdiff_t j = 0; j < n; ++j) {
                        const double v = table[static_cast<std::size_t>(listed[u] * stride + j)];
                        const bool there = !std::isnan(v);
                        want |= static_cast<std::uint64_t>(there) << j;
                        const double wy = there ? (v - mean[static_cast<std::size_t>(j)]) * inverse[static_cast<std::size_t>(j)] : 0.0;
                        ASSERT_EQ(std::memcmp(&wy, &ly[static_cast<std::size_t>(u * n + j)], sizeof wy), 0)
                            << wide::isa_name(isa) << " " << n << " listed " << u << " at " << j;
                        EXPECT_EQ(lseen[static_cast<std::size_t>(u * n + j)], there ? 1.0 : 0.0);
                    }
                    EXPECT_EQ(bits[u], want) << wide::isa_name(isa) << " " << n << " listed " << u;
                }
                // This is the last cell of row 5, which is the last one listed, so the flag has to
                // be gathered up to the very end.
                table[static_cast<std::size_t>(5 * stride + n - 1)] = std::numeric_limits<double>::infinity();
                wide::listed_number_bits(table.data(), stride, listed, 5, n, bits, infinite);
                EXPECT_TRUE(infinite) << wide::isa_name(isa) << " " << n;
            }
            // the residual energy of three rows
            const std::ptrdiff_t rows = 3, ldf = n + 2;
            std::vector<double> yy(static_cast<std::size_t>(rows * n)), ss(yy.size()), f(static_cast<std::size_t>(rows * ldf)), out(3);
            for (std::size_t k = 0; k < yy.size(); ++k) {
                yy[k] = d(g);
                ss[k] = k % 4 == 2 ? 0.0 : 1.0;
            }
            for (double& v : f) v = d(g);
            wide::seen_residual_energy(yy.data(), ss.data(), n, f.data(), ldf, rows, out.data());
            for (std::ptrdiff_t i = 0; i < rows; ++i) {
                double sum[4] = {0.0, 0.0, 0.0, 0.0};
                for (std::ptrdiff_t j = 0; j < n; ++j) {
                    const double e = (yy[i * n + j] - f[i * ldf + j]) * ss[i * n + j];
                    // With n = 11, cells 0 to 7 go to the four sums in turn and the tail cells 8,
                    // 9 and 10 to sums 0, 1 and 2. An unseen cell has a zero factor and adds
                    // nothing.
                    sum[j < n / 4 * 4 ? j % 4 : j - n / 4 * 4] += e * e;
                }
                // The order of this final reduction is part of the expected bits; adding the four
                // sums from left to right could round differently.
                const double want = (sum[0] + sum[1]) + (sum[2] + sum[3]);
                ASSERT_EQ(std::memcmp(&want, &out[i], sizeof want), 0) << wide::isa_name(isa) << " " << n << " row " << i;
            }
        }
    }
    wide::set_isa(before);
}

// From the divide and conquer's size on, the eigenpairs are Eigen's own solver's (an independent
// algorithm) to rounding, on sizes around the blocks of reflectors and of eigenvectors, with a
// spectrum whose gaps define every vector; and the same bits with or without workers.
TEST(Linalg, SymmetricEigenFromDivideAndConquerIsTheQrIterationsToRounding) {
    std::mt19937_64 g(29);
    std::normal_distribution<double> d;
    quorvel::platform::WorkerPool pool(3);
    for (Index n : {Index{128}, Index{131}, Index{161}}) {
        // The Householder Q of a random square matrix is orthogonal, so a below is symmetric with
        // the chosen eigenvalues up to rounding.
        Matrix q = Matrix::NullaryExpr(n, n, [&] { return d(g); }).householderQr().householderQ();
        Vector lambda(n);
        // The values fall geometrically from 100 to just above 0.01. For n = 128 each is about 7
        // percent below the one before, so no two are close enough to leave their vectors
        // undefined.
        for (Index i = 0; i < n; ++i) lambda[i] = std::pow(10.0, 2.0 - 4.0 * static_cast<double>(i) / static_cast<double>(n));
        const Matrix a = q * lambda.asDiagonal() * q.transpose();
        const SymmetricEigen got = symmetric_eigen(a), threaded = symmetric_eigen(a, &pool);
        ASSERT_EQ(std::memcmp(got.vectors.data(), threaded.vectors.data(), sizeof(double) * static_cast<std::size_t>(n * n)), 0);
        ASSERT_EQ(std::memcmp(got.values.data(), threaded.values.data(), sizeof(double) * static_cast<std::size_t>(n)), 0);
        const Eigen::SelfAdjointEigenSolver<Matrix> ref(a);
        for (Index j = 0; j < n; ++j) {
            // The tolerance is scaled by the largest eigenvalue, 100, so the small ones are held
            // to an absolute error and not to a relative one. Comparing by index also requires
            // Eigen's ascending order.
            EXPECT_NEAR(got.values[j], ref.eigenvalues()[j], 1e-12 * 100.0) << n << " value " << j;
            // each vector as the reference's up to its sign, within rounding over its gap
            EXPECT_NEAR(std::abs(got.vectors.col(j).dot(ref.eigenvectors().col(j))), 1.0, 1e-10) << n << " vector " << j;
        }
        // These two checks need no reference: the vectors are orthonormal, and each one satisfies
        // a v = value * v. Together they also catch a vector paired with the wrong value.
        EXPECT_LT((got.vectors.transpose() * got.vectors - Matrix::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-13);
        EXPECT_LT((a * got.vectors - got.vectors * got.values.asDiagonal()).cwiseAbs().maxCoeff(), 1e-12);
    }
}

// The fit's correction has the bits of the plain expression, block after block, at every entry
// on and below the diagonal, and leaves the others as they were: for sizes around its tiles of
// 8 and 16 rows, any range of columns, zero signs and magnitudes far apart, on every width.
TEST(Linalg, WeightedDifferencesAreEachEntrysPlainChain) {
    namespace wide = quorvel::numeric::wide;
    std::mt19937_64 g(19);
    std::normal_distribution<double> d;
    const wide::Isa before = wide::isa();
    // The columns j0 up to but not including j1 are updated, among them a single column inside the
    // matrix (5 to 6) and the last seven of 131.
    for (const auto& [m, blocks, j0, j1] : std::vector<std::array<std::ptrdiff_t, 4>>{
             {1, 1, 0, 1}, {3, 2, 0, 3}, {7, 5, 0, 7}, {8, 3, 0, 8}, {9, 4, 2, 9}, {17, 7, 0, 17}, {17, 7, 5, 6},
             {33, 3, 8, 16}, {40, 11, 0, 40}, {131, 6, 0, 131}, {131, 6, 124, 131}}) {
        const auto ms = static_cast<std::size_t>(m);
        std::vector<double> total(ms * ms), x(ms * static_cast<std::size_t>(blocks)), e(x.size()),
            w(static_cast<std::size_t>(blocks));
        for (double& v : total) v = d(g) * std::exp(8.0 * d(g));
        for (std::size_t k = 0; k < x.size(); ++k) {
            // A negative zero here turns the product into a signed zero, and the tiny product of
            // the e values is then all that is left of the difference.
            x[k] = k % 7 == 0 ? -0.0 : d(g);
            e[k] = d(g) * 1e-9;
        }
        for (double& v : w) v = std::floor(300.0 * std::exp(d(g)));
        // Starting from a copy means that entries above the diagonal or outside the columns are
        // expected to keep their old bits, since the whole matrix is compared.
        std::vector<double> want = total;
        for (std::ptrdiff_t j = j0; j < j1; ++j)
            for (std::ptrdiff_t t = j; t < m; ++t)
                for (std::ptrdiff_t k = 0; k < blocks; ++k) {
                    const auto at = [&](std::ptrdiff_t i) { return static_cast<std::size_t>(k * m + i); };
                    // Both products are rounded, then subtracted, then weighted, then added, one
                    // block after another. Fusing a step or summing the blocks first would give
                    // other bits.
                    want[static_cast<std::size_t>(j * m + t)] +=
                        w[static_cast<std::size_t>(k)] * (x[at(t)] * x[at(j)] - e[at(t)] * e[at(j)]);
                }
        for (const wide::Isa isa : {wide::Isa::Baseline, wide::Isa::Avx2, wide::Isa::Avx512}) {
            if (!wide::set_isa(isa)) continue;
            std::vector<double> got = total;
            quorvel::numeric::add_weighted_differences(got.data(), m, m, j0, j1, x.data(), e.data(), m, w.data(),
                                                       blocks);
            for (std::size_t k = 0; k < got.size(); ++k)
                ASSERT_EQ(std::memcmp(&want[k], &got[k], sizeof(double)), 0)
                    << wide::isa_name(isa) << " m " << m << " columns " << j0 << ".." << j1 << " entry " << k % ms
                    << "," << k / ms;
        }
    }
    wide::set_isa(before);
}

// The weighted squares have the bits of (a a) w entry by entry, whatever the output's alignment
// and on both sides of the size from which the output is streamed (rows crossing vectors).
TEST(Linalg, WeightedSquaresAreEachEntrysOwnProduct) {
    std::mt19937_64 g(13);
    std::normal_distribution<double> d;
    for (const auto& [rows, n, lda] : std::vector<std::array<std::ptrdiff_t, 3>>{
             {1, 1, 4}, {3, 5, 8}, {256, 50, 52}, {41, 7, 7}, {100, 33, 36}}) {
        std::vector<double> a(static_cast<std::size_t>(rows * lda)), w(static_cast<std::size_t>(n));
        for (double& v : a) v = d(g) * std::exp(5.0 * d(g));
        for (double& v : w) v = std::exp(d(g));
        // Each shift moves the output by 8 bytes, so the four of them cover every position a
        // double can have within a 32-byte vector.
        for (std::ptrdiff_t shift = 0; shift < 4; ++shift) {
            // The -1.0 cells around the output act as guards: a square times a positive weight is
            // never negative, so a stray write cannot look like an untouched cell.
            std::vector<double> out(static_cast<std::size_t>(rows * n + shift + 1), -1.0);
            quorvel::numeric::wide::weighted_squares(a.data(), rows, lda, n, w.data(), out.data() + shift);
            for (std::ptrdiff_t i = 0; i < rows; ++i)
                for (std::ptrdiff_t j = 0; j < n; ++j) {
                    // Evaluated from the left as (x * x) * w; x * (x * w) could differ in the last
                    // bit.
                    const double x = a[i * lda + j], want = x * x * w[j];
                    ASSERT_EQ(std::memcmp(&want, &out[shift + i * n + j], sizeof want), 0)
                        << rows << "x" << n << " shift " << shift << " at " << i << "," << j;
                }
            ASSERT_EQ(out[rows * n + shift], -1.0);  // nothing past the end
            for (std::ptrdiff_t k = 0; k < shift; ++k) ASSERT_EQ(out[k], -1.0);
        }
    }
}

// Each column product has the bits of Eigen's X * e, on both builds: the sum that the product's
// column-order kernel forms, by plain loops (blocks of 16 columns from 128 columns on, of 4 for
// columns of 4000 rows or more), and the one-row matrix's dot product; counts odd and even.
TEST(Linalg, ColumnProductsHaveTheMatrixVectorProductsBits) {
    std::mt19937_64 g(12);
    std::normal_distribution<double> d;
    for (const auto& [rows, cols, count] : std::vector<std::array<Index, 3>>{
             {50, 50, 33}, {13, 7, 2}, {1, 5, 3}, {2, 1, 1}, {6, 200, 5}, {4001, 130, 3}, {21, 17, 0}}) {
        Matrix x(rows, cols);
        for (Index j = 0; j < cols; ++j)
            for (Index i = 0; i < rows; ++i) x(i, j) = d(g) * std::exp(3.0 * d(g));
        std::vector<double> e(static_cast<std::size_t>(count * cols));
        for (double& v : e) v = d(g) * std::exp(3.0 * d(g));
        const ColumnProducts products(x);
        ASSERT_EQ(products.rows(), rows);
        ASSERT_GE(products.stride(), rows);
        // With a count of 0 this buffer is empty, and apply must then write nothing.
        std::vector<double> out(static_cast<std::size_t>(count * products.stride()));
        products.apply(e.data(), count, out.data());
        // A column's size in bytes picks the block: 4001 rows make 32008, so blocks of 4, while 6
        // rows make 48, so blocks of 16. Below 128 columns one block takes them all.
        const Index block = cols < 128 ? cols : (rows * 8 < 32000 ? 16 : 4);
        for (Index t = 0; t < count; ++t) {
            const Vector et = Eigen::Map<const Vector>(e.data() + t * cols, cols);
            const Vector eigen = x * et;
            for (Index i = 0; i < rows; ++i) {
                double want = 0.0;
                if (rows == 1) {
                    // Started from the first product and not from 0.0, because 0.0 + -0.0 is +0.0
                    // and would lose the sign of a negative zero.
                    want = x(0, 0) * et[0];
                    for (Index j = 1; j < cols; ++j) want += x(0, j) * et[j];
                } else {
                    for (Index j0 = 0; j0 < cols; j0 += block) {
                        // Each block is summed from zero and then added to the entry. With 200
                        // columns there are 13 blocks, the last holding the 8 columns from 192 on,
                        // and one running sum over all of them would round differently.
                        double sum = 0.0;
                        for (Index j = j0; j < std::min(j0 + block, cols); ++j) sum += x(i, j) * et[j];
                        want += sum;
                    }
                }
                const double got = out[static_cast<std::size_t>(t * products.stride() + i)];
                EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << rows << "x" << cols << " entry " << i;
                // Comparing with Eigen as well as with the loop tells a kernel that went wrong
                // from an Eigen product that no longer sums in the order written out above.
                EXPECT_EQ(std::memcmp(&got, &eigen[i], sizeof got), 0) << rows << "x" << cols << " entry " << i;
            }
        }
    }
}
