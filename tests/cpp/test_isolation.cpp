#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "quorvel/isolation/lars.hpp"
#include "quorvel/isolation/min_pos.hpp"
#include "quorvel/isolation/ranked.hpp"
#include "quorvel/isolation/recon.hpp"
#include "quorvel/platform/numeric/column_products.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/numeric/linalg.hpp"

using namespace quorvel::isolation;
using quorvel::numeric::Index;
using quorvel::numeric::Matrix;
using quorvel::numeric::Vector;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Matrix mat(Index r, Index c, std::initializer_list<double> v) {
    Matrix m(r, c);
    auto it = v.begin();
    for (Index i = 0; i < r; ++i)
        for (Index j = 0; j < c; ++j) m(i, j) = *it++;
    return m;
}

Vector vec(std::initializer_list<double> v) {
    Vector out(static_cast<Index>(v.size()));
    Index i = 0;
    for (double x : v) out[i++] = x;
    return out;
}

Matrix random_matrix(std::mt19937_64& g, Index r, Index c) {
    std::normal_distribution<double> d;
    Matrix m(r, c);
    for (Index j = 0; j < c; ++j)
        for (Index i = 0; i < r; ++i) m(i, j) = d(g);
    return m;
}

LarsFactors identity_factors(Index m) { return {Matrix::Identity(m, m), Matrix::Identity(m, m), Matrix::Identity(m, m)}; }

}  // namespace

// ---------------------------------------------------------------- min_pos

TEST(MinPos, SmallestPositiveEntryWithEveryTieInRowMajorOrder) {
    Matrix t = mat(3, 2, {3, 1, 1, -2, 0, 1});
    MinPos r = min_pos(t);
    EXPECT_EQ(r.value, 1.0);
    EXPECT_EQ(r.rows, (std::vector<Index>{0, 1, 2}));
    EXPECT_EQ(r.cols, (std::vector<Index>{1, 0, 1}));
    // entries <= 0 were overwritten by the largest entry
    EXPECT_EQ(t, mat(3, 2, {3, 1, 1, 3, 3, 1}));
}

TEST(MinPos, NoPositiveEntryGivesZeroWithEveryPosition) {
    for (Matrix t : {mat(2, 2, {0, -1, -2, 0}), mat(2, 2, {-1, -3, -2, -5})}) {
        MinPos r = min_pos(t);
        EXPECT_EQ(r.value, 0.0);
        EXPECT_EQ(r.rows, (std::vector<Index>{0, 0, 1, 1}));
        EXPECT_EQ(r.cols, (std::vector<Index>{0, 1, 0, 1}));
    }
    Matrix neg = mat(1, 2, {-1, -3});
    min_pos(neg);
    EXPECT_EQ(neg, mat(1, 2, {-1, -1}));  // replaced by the (negative) largest entry
}

TEST(MinPos, InfinitiesAndNaN) {
    Matrix t = mat(2, 2, {kInf, -kInf, 2, 0});
    MinPos r = min_pos(t);
    EXPECT_EQ(r.value, 2.0);
    EXPECT_EQ(r.rows, (std::vector<Index>{1}));
    // NaN makes the minimum NaN, which no entry equals
    Matrix n = mat(2, 2, {1, kNaN, -1, 2});
    r = min_pos(n);
    EXPECT_TRUE(std::isnan(r.value));
    EXPECT_TRUE(r.rows.empty());
    EXPECT_TRUE(std::isnan(n(1, 0)));  // the nonpositive entry took the NaN maximum
    Matrix n2 = n;
    EXPECT_EQ(min_pos_first(n2).row, -1);
    Matrix empty(0, 2);
    EXPECT_THROW(min_pos(empty), quorvel::ShapeError);
}

TEST(MinPos, FirstFormAgreesWithFullForm) {
    std::mt19937_64 g(7);
    std::uniform_int_distribution<int> small(-2, 3);
    for (int trial = 0; trial < 200; ++trial) {
        Matrix t(5, 2);
        for (Index i = 0; i < t.size(); ++i) t.data()[i] = small(g);
        Matrix t2 = t;
        MinPos full = min_pos(t);
        MinPosFirst first = min_pos_first(t2);
        EXPECT_EQ(t, t2);
        EXPECT_EQ(full.value, first.value);
        ASSERT_FALSE(full.rows.empty());
        EXPECT_EQ(full.rows.front(), first.row);
    }
}

TEST(MinPos, OnePassScanAgreesWithFullFormOnOddValues) {
    // ties, signed zeros, infinities and NaN, in tables of one to six rows
    const double pool[] = {-kInf, -2.0, -0.0, 0.0, 1.0, 2.0, 3.0, kInf, kNaN};
    std::mt19937_64 g(11);
    std::uniform_int_distribution<int> pick(0, 8), rows(1, 6), nan_odds(0, 9);
    for (int trial = 0; trial < 2000; ++trial) {
        Matrix t(rows(g), 2);
        for (Index i = 0; i < t.size(); ++i) {
            int k = pick(g);
            if (k == 8 && nan_odds(g) != 0) k = 4;  // NaN in about one table in ten
            t.data()[i] = pool[k];
        }
        Matrix full_t = t;
        const MinPos full = min_pos(full_t);
        MinPosScan scan;
        for (Index i = 0; i < t.rows(); ++i)
            for (Index j = 0; j < t.cols(); ++j) scan.add(t(i, j), i);
        // the one pass, and the two passes over the table's two columns
        for (const MinPosFirst first : {scan.result(), min_pos_pairs(t.col(0).data(), t.col(1).data(), t.rows())}) {
            if (std::isnan(full.value)) {
                EXPECT_TRUE(std::isnan(first.value));
            } else {
                EXPECT_EQ(full.value, first.value);
                EXPECT_EQ(std::signbit(full.value), std::signbit(first.value));
            }
            EXPECT_EQ(full.rows.empty() ? -1 : full.rows.front(), first.row);
        }
    }
    EXPECT_THROW(MinPosScan().result(), quorvel::ShapeError);
    EXPECT_THROW(min_pos_pairs(nullptr, nullptr, 0), quorvel::ShapeError);
}

// ---------------------------------------------------------------- Lars

TEST(Lars, HandTracedPathOnIdentityStatistic) {
    // c = residual; step 0 joins variable 0 and stops where variable 1 ties (gamma 2);
    // step 1 (active list at m - 1) takes the full step; step 2 re-appends the stale index 1
    // while every active correlation is exactly 0, so no direction exists and the path ends.
    const LarsFactors f = identity_factors(3);
    const LarsPath p = lars(f, vec({3, 1, 0.5}), 0.1, {});
    EXPECT_EQ(p.mse, (std::vector<double>{10.25, 2.25, 0.25}));
    ASSERT_EQ(p.beta.rows(), 3);
    EXPECT_EQ(p.beta.row(0), vec({0, 0, 0}).transpose());
    EXPECT_EQ(p.beta.row(1), vec({2, 0, 0}).transpose());
    EXPECT_NEAR(p.beta(2, 0), 3.0, 1e-15);
    EXPECT_NEAR(p.beta(2, 1), 1.0, 1e-15);
    EXPECT_EQ(p.beta(2, 2), 0.0);
}

// A caller's first-step products (M Y and the statistic's column-order product by the column
// products) give the path of the call that forms them itself: every step, estimate and statistic
// the same, on correlated statistics of several sizes.
TEST(Lars, GivenFirstProductsGiveTheSamePath) {
    std::mt19937_64 g(5);
    std::normal_distribution<double> d;
    for (const Index m : {1, 2, 7, 50}) {
        Matrix x(m + 3, m);
        for (Index j = 0; j < m; ++j)
            for (Index i = 0; i < m + 3; ++i) x(i, j) = d(g);
        const Matrix S = x.transpose() * x / static_cast<double>(m);
        const LarsFactors f(x, S, Matrix(S.diagonal().cwiseInverse().asDiagonal()));
        const quorvel::numeric::ColumnProducts M(f.M), D(f.D);
        for (int sample = 0; sample < 20; ++sample) {
            Vector Y(m);
            for (Index j = 0; j < m; ++j) Y[j] = d(g) * (sample % 3 == 0 ? 5.0 : 1.0);
            std::vector<double> MY(static_cast<std::size_t>(M.stride())), DR(static_cast<std::size_t>(D.stride()));
            M.apply(Y.data(), 1, MY.data());
            Vector r1, r2;
            quadratic_statistic_inner(f.D, f.DIAG, Y, r1, r2);
            D.apply(r2.data(), 1, DR.data());
            const Vector r3 = Eigen::Map<const Vector>(DR.data(), D.rows());
            const LarsFirst first{MY.data(), quadratic_statistic_outer(r3, Y)};
            LarsWorkspace own, given;
            lars(f, Y, 0.5 * static_cast<double>(m), {}, own);
            lars(f, Y, 0.5 * static_cast<double>(m), {}, given, &first);
            ASSERT_EQ(own.rows(), given.rows()) << m;
            EXPECT_EQ(Matrix(own.beta()), Matrix(given.beta())) << m;
            EXPECT_TRUE(std::equal(own.mse().begin(), own.mse().end(), given.mse().begin(), given.mse().end())) << m;
        }
    }
}

TEST(Lars, LockedVariableStaysOutAndShortensThePath) {
    const LarsFactors f = identity_factors(3);
    const Index lock[] = {0};
    const LarsPath p = lars(f, vec({3, 1, 0.5}), 0.1, lock);
    // c[0] forced to 0: variable 1 joins, variable 2 at gamma 0.5, then the full step
    EXPECT_EQ(p.mse, (std::vector<double>{10.25, 9.5}));
    ASSERT_EQ(p.beta.rows(), 3);
    EXPECT_EQ(p.beta.row(1), vec({0, 0.5, 0}).transpose());
    EXPECT_NEAR(p.beta(2, 1), 1.0, 1e-15);
    EXPECT_NEAR(p.beta(2, 2), 0.5, 1e-15);
    EXPECT_EQ(p.beta(2, 0), 0.0);
}

TEST(Lars, StopsAtStrictlyBelowLimit) {
    const LarsFactors f = identity_factors(3);
    // already below: one statistic, the zero row
    LarsPath p = lars(f, vec({0.1, 0, 0}), 0.5, {});
    EXPECT_EQ(p.mse.size(), 1u);
    EXPECT_EQ(p.beta.rows(), 1);
    // equal to the limit does not stop
    p = lars(f, vec({3, 1, 0.5}), 2.25, {});
    EXPECT_EQ(p.mse.size(), 3u);
    p = lars(f, vec({3, 1, 0.5}), 2.25 + 1e-12, {});
    EXPECT_EQ(p.mse.size(), 2u);
    EXPECT_EQ(p.beta.rows(), 2);
}

TEST(Lars, AllCorrelationsZeroEndsWithoutDirection) {
    // Y in the null space of M: C = 0, the first index with |c| = 0 joins with sign 0.
    Matrix d = mat(2, 1, {1, -1});
    const LarsFactors f(mat(1, 2, {1, -1}), d, Matrix::Identity(1, 1));
    const LarsPath p = lars(f, vec({1, 1}), -1.0, {});
    EXPECT_EQ(p.mse, (std::vector<double>{0.0}));
    EXPECT_EQ(p.beta.rows(), 1);
    EXPECT_TRUE(p.beta.allFinite());
}

TEST(Lars, IdenticalColumnsEndAtNaNStepTable) {
    // Two identical columns: once one is active the other's step lengths are 0/0.
    Matrix x = mat(3, 3, {1, 1, 0, 2, 2, 1, 0, 0, 3});
    const Matrix mm = x.transpose() * x;
    const LarsFactors f(x, x.transpose(), Matrix::Identity(3, 3));
    (void)mm;
    const LarsPath p = lars(f, vec({2, 2, 0.3}), -1.0, {});
    EXPECT_TRUE(p.beta.allFinite());
    EXPECT_EQ(static_cast<Index>(p.mse.size()), p.beta.rows());
    EXPECT_LT(p.beta.rows(), 4);
}

TEST(Lars, SingleVariableTakesTheFullStep) {
    const LarsFactors f(mat(1, 1, {2}), mat(1, 1, {2}), mat(1, 1, {1}));
    const LarsPath p = lars(f, vec({-1.5}), 0.0, {});
    ASSERT_EQ(p.beta.rows(), 2);
    EXPECT_DOUBLE_EQ(p.beta(1, 0), -1.5);
}

TEST(Lars, ShapeAndIndexErrors) {
    EXPECT_THROW(LarsFactors(Matrix::Identity(3, 3), Matrix::Identity(3, 2), Matrix::Identity(3, 3)),
                 quorvel::ShapeError);
    EXPECT_THROW(LarsFactors(Matrix::Identity(3, 3), Matrix::Identity(2, 2), Matrix::Identity(2, 2)),
                 quorvel::ShapeError);
    const LarsFactors f = identity_factors(3);
    EXPECT_THROW(lars(f, vec({1, 2}), 0.0, {}), quorvel::ShapeError);
    const Index bad[] = {3};
    EXPECT_THROW(lars(f, vec({1, 2, 3}), 0.0, bad), quorvel::IndexError);
    const Index neg[] = {-1};
    EXPECT_THROW(lars(f, vec({1, 2, 3}), 0.0, neg), quorvel::IndexError);
    // as many locks as variables: no step, nothing read
    const Index all[] = {0, 1, 7};
    const LarsPath p = lars(f, vec({1, 2}), 0.0, all);
    EXPECT_EQ(p.beta.rows(), 1);
    EXPECT_TRUE(p.mse.empty());
}

TEST(Lars, WorkspaceReuseGivesTheSamePathAsFreshCalls) {
    std::mt19937_64 g(11);
    const Index m = 8;
    const Matrix x = random_matrix(g, m, m);
    const Matrix diag = Matrix::Identity(m, m);
    const LarsFactors f(x, x.transpose(), diag);
    LarsWorkspace ws;
    for (int trial = 0; trial < 20; ++trial) {
        const Vector y = random_matrix(g, m, 1).col(0) * 3.0;
        const Index lock[] = {static_cast<Index>(trial % m)};
        const std::span<const Index> locks = trial % 2 ? std::span<const Index>(lock) : std::span<const Index>();
        lars(f, y, 1.0, locks, ws);
        const LarsPath fresh = lars(f, y, 1.0, locks);
        EXPECT_EQ(ws.beta(), fresh.beta);
        ASSERT_EQ(ws.mse().size(), fresh.mse.size());
        for (std::size_t k = 0; k < fresh.mse.size(); ++k) EXPECT_EQ(ws.mse()[k], fresh.mse[k]);
        // factors of another shape in between: the workspace resizes and comes back
        const Matrix x3 = random_matrix(g, 2, 3);
        const LarsFactors small(x3, x3.transpose(), Matrix::Identity(2, 2));
        const Vector y3 = random_matrix(g, 3, 1).col(0);
        lars(small, y3, -1.0, {}, ws);
        EXPECT_EQ(ws.beta(), lars(small, y3, -1.0, {}).beta);
    }
}

TEST(Lars, MseIsTheStatisticOfEachRowAndLocksHoldOnRandomProblems) {
    std::mt19937_64 g(3);
    for (int trial = 0; trial < 50; ++trial) {
        const Index m = 6, p = 4;
        const Matrix d = random_matrix(g, m, p);
        Matrix diag = Matrix::Zero(p, p);
        for (Index i = 0; i < p; ++i) diag(i, i) = 0.5 + i;
        const Matrix x = (d * diag.cwiseSqrt()).transpose();  // X^T X = D DIAG D^T
        const LarsFactors f(x, d, diag);
        const Vector y = random_matrix(g, m, 1).col(0) * 2.0;
        const Index lock[] = {static_cast<Index>(trial % m), static_cast<Index>((trial + 2) % m)};
        const LarsPath path = lars(f, y, -1.0, lock);
        EXPECT_LE(static_cast<Index>(path.mse.size()), m - 2);
        for (std::size_t k = 0; k < path.mse.size(); ++k) {
            const Vector r = y - path.beta.row(static_cast<Index>(k)).transpose();
            EXPECT_NEAR(path.mse[k], r.dot(f.M * r), 1e-9 * (1 + std::abs(path.mse[k])));
        }
        for (Index k = 0; k < path.beta.rows(); ++k)
            for (Index j : lock) EXPECT_EQ(path.beta(k, j), 0.0);
    }
}

// ---------------------------------------------------------------- reconstruction

TEST(Recon, BackwardSearchWorkedExample) {
    const Matrix m = Matrix::Identity(3, 3);
    const Vector x = vec({3, 0.1, 0.2});
    const std::vector<ScoredIndex> bv{{0, 0.9}, {2, 0.5}, {1, 0.1}};
    Reconstruction r = recon_fault_diagnosis_r(x, m, 1.0, bv, 0);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.index, (std::vector<Index>{0}));
    EXPECT_EQ(r.fault, vec({3, 0, 0}));
    r = recon_fault_diagnosis_r(x, m, 0.03, bv, 0);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.index, (std::vector<Index>{0, 2}));
    EXPECT_EQ(r.fault, vec({3, 0, 0.2}));
    r = recon_fault_diagnosis_r(x, m, 0.0, bv, 0);
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(r.index.empty());
}

TEST(Recon, GivenSetWorkedExample) {
    const Matrix m = mat(2, 2, {2, 1, 1, 2});
    const Vector x = vec({1, 1});
    const Index one[] = {0};
    const Index both[] = {0, 1};
    EXPECT_EQ(recon_fault_diagnosis_r_l(x, m, one).fault, vec({1.5, 0}));
    const Reconstruction r = recon_fault_diagnosis_r_l(x, m, both);
    EXPECT_NEAR(r.fault[0], 1.0, 1e-15);
    EXPECT_NEAR(r.fault[1], 1.0, 1e-15);
}

TEST(Recon, WorkspaceReuseGivesTheResultsOfFreshCalls) {
    // One workspace through sets of every size, samples of two lengths, rejected searches and
    // a failing call in between: nothing of an earlier call may leak into a later one.
    std::mt19937_64 g(17);
    ReconWorkspace ws;
    for (int trial = 0; trial < 40; ++trial) {
        const Index n = trial % 3 == 2 ? 4 : 7;
        const Matrix a = random_matrix(g, n, n);
        const Matrix m = a * a.transpose() + Matrix::Identity(n, n);
        const Vector x = random_matrix(g, n, 1).col(0) * 4.0;
        std::vector<ScoredIndex> bv;
        for (Index v = 0; v < 1 + trial % n; ++v) bv.emplace_back((v * 3 + trial) % n, std::abs(x[(v * 3 + trial) % n]));
        const double limit = trial % 4 == 0 ? -1.0 : 0.5 * x.dot(m * x);  // -1: no set accepted
        const Reconstruction fresh = recon_fault_diagnosis_r(x, m, limit, bv, 1);
        Vector fault = Vector::Constant(n, kNaN);
        std::vector<Index> index{99};
        const bool accepted = recon_fault_diagnosis_r(x, m, limit, bv, 1, ws, fault, index);
        ASSERT_EQ(accepted, fresh.accepted);
        if (accepted) {
            EXPECT_EQ(fault, fresh.fault);
            EXPECT_EQ(index, fresh.index);
        } else {
            EXPECT_EQ(index, std::vector<Index>{99});  // outputs untouched
        }

        std::vector<Index> set;
        for (const auto& p : bv) set.push_back(p.first);
        const Reconstruction direct = recon_fault_diagnosis_r_l(x, m, set);
        recon_fault_diagnosis_r_l(x, m, set, ws, fault, set);  // the set is its own output
        EXPECT_EQ(fault, direct.fault);
        EXPECT_EQ(set, direct.index);

        const Index outside[] = {n};
        EXPECT_THROW(recon_fault_diagnosis_r_l(x, m, outside, ws, fault, index), quorvel::IndexError);
    }
}

TEST(Recon, EquationsMatchTheClosedForm) {
    std::mt19937_64 g(5);
    const Index n = 5;
    Matrix m = random_matrix(g, n, n);
    m(3, 3) = 0.0;  // a set variable with a zero diagonal keeps its unit row
    const Vector x = random_matrix(g, n, 1).col(0);
    const Index s[] = {1, 3, 4};
    const ReconEquations eq = recon_system(x, m, s);
    const Vector xm = m.transpose() * x;
    for (Index i = 0; i < n; ++i) {
        const bool in_i = i == 1 || i == 3 || i == 4;
        for (Index j = 0; j < n; ++j) {
            const bool in_j = j == 1 || j == 3 || j == 4;
            double expect = i == j ? 1.0 : 0.0;
            if (i != j && in_i && in_j && i != 3) expect = m(j, i) / m(i, i);
            EXPECT_NEAR(eq.ke_si(i, j), expect, 1e-14) << i << "," << j;
        }
        const double k_expect = in_i && i != 3 ? xm[i] / m(i, i) : 0.0;
        EXPECT_NEAR(eq.k[i], k_expect, 1e-13 * (1 + std::abs(k_expect)));
    }
}

// The search solves only the set's block; the full n x n system must give the same answer,
// cut-off included (the identity part's unit singular values count towards the largest).
TEST(Recon, BlockSolutionEqualsFullSystem) {
    std::mt19937_64 g(9);
    std::uniform_int_distribution<int> pick(0, 6);
    for (int trial = 0; trial < 300; ++trial) {
        const Index n = 7;
        Matrix a = random_matrix(g, n, n);
        if (trial % 3 == 0) a.col(1) = 2.0 * a.col(0);  // proportional columns: singular sets
        Matrix m = trial % 2 ? Matrix(a * a.transpose()) : a;
        if (trial % 5 == 0) m *= 1e-3;  // block singular values below the identity's ones
        const Vector x = random_matrix(g, n, 1).col(0);
        std::vector<Index> s;
        const int len = 1 + trial % 5;
        for (int i = 0; i < len; ++i) s.push_back(pick(g));
        const ReconEquations eq = recon_system(x, m, s);
        const Vector full = quorvel::numeric::pinv(eq.ke_si) * eq.k;
        const Reconstruction r = recon_fault_diagnosis_r_l(x, m, s);
        for (Index i : s) EXPECT_NEAR(r.fault[i], full[i], 1e-9 * (1 + std::abs(full[i])));
        // determinant gate of the search: the same decision on the block as on the full matrix.
        // With the limit just above the whole set's corrected statistic the whole set is
        // accepted exactly when it is eligible (prefixes of a symmetric m explain less).
        if (trial % 2 == 0) continue;
        std::vector<Index> distinct = s;
        std::sort(distinct.begin(), distinct.end());
        if (std::unique(distinct.begin(), distinct.end()) != distinct.end()) continue;
        const double det_full = quorvel::numeric::det(eq.ke_si);
        Vector f1 = Vector::Zero(n);
        for (Index i : s) f1[i] = full[i];
        const Vector res = x - f1;
        const double t = res.dot(m * res);
        std::vector<ScoredIndex> bv;
        for (std::size_t i = 0; i < s.size(); ++i) bv.emplace_back(s[i], 10.0 - static_cast<double>(i));
        const Reconstruction rr = recon_fault_diagnosis_r(x, m, t * (1 + 1e-9) + 1e-12, bv, 0);
        if (det_full > 1e-14) {
            ASSERT_TRUE(rr.accepted) << trial;
        } else if (det_full < 1e-16) {
            EXPECT_FALSE(rr.accepted && rr.index.size() == s.size()) << trial;
        }
    }
}

TEST(Recon, SearchEdgeCases) {
    const Matrix m = Matrix::Identity(6, 6);
    const Vector x = vec({5, 4, 3, 2, 1, 0});
    // five candidates, n = 6, k_p = 2: the five-variable set is passed over
    const std::vector<ScoredIndex> bv{{0, 5}, {1, 4}, {2, 3}, {3, 2}, {4, 1}};
    Reconstruction r = recon_fault_diagnosis_r(x, m, 1e9, bv, 2);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.index, (std::vector<Index>{0}));
    // the statistic equal to the limit fails: removing 0..3 leaves 1*1 = 1
    r = recon_fault_diagnosis_r(x, m, 1.0, bv, 2);
    EXPECT_FALSE(r.accepted);
    // ranking follows rbc, the count follows beta_value
    const std::vector<ScoredIndex> rbc{{4, 0.1}, {1, 0.9}, {0, 0.5}};
    const std::vector<ScoredIndex> two{{0, 1}, {2, 1}};
    r = recon_fault_diagnosis_r(x, m, 1e9, two, 0, &rbc);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.index, (std::vector<Index>{1}));
    r = recon_fault_diagnosis_r(x, m, 26.0, two, 0, &rbc);  // [1, 0] leaves 9+4+1 = 14; [1] leaves 39
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.index, (std::vector<Index>{1, 0}));
    // equal scores keep input order
    const std::vector<ScoredIndex> ties{{3, 1.0}, {1, 1.0}, {2, 2.0}};
    r = recon_fault_diagnosis_r(x, m, 1e9, ties, 0);
    EXPECT_EQ(r.index, (std::vector<Index>{2}));
    r = recon_fault_diagnosis_r(x, m, 43.0, ties, 0);  // [2,3,1] leaves 25+1 = 26; [2,3] leaves 42
    EXPECT_EQ(r.index, (std::vector<Index>{2, 3}));
    // empty ranking: nothing computed, nothing read
    r = recon_fault_diagnosis_r(x, Matrix::Identity(2, 2), 1.0, {}, 0);
    EXPECT_FALSE(r.accepted);
}

TEST(Recon, SingularSetIsPassedOverBySearchButSolvedByGivenSet) {
    // columns 0 and 1 of m proportional: the two-variable system is singular
    const Matrix m = mat(3, 3, {1, 2, 0, 2, 4, 0, 0, 0, 1});
    const Vector x = vec({1, 1, 1});
    const std::vector<ScoredIndex> bv{{0, 2}, {1, 1}};
    const Reconstruction r = recon_fault_diagnosis_r(x, m, 1e9, bv, 0);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.index, (std::vector<Index>{0}));
    const Index both[] = {0, 1};
    const Reconstruction rl = recon_fault_diagnosis_r_l(x, m, both);
    // minimum-norm solution of [[1,2],[.5,1]] f = (3, 1.5): f = (3, 6)/5
    EXPECT_NEAR(rl.fault[0], 0.6, 1e-12);
    EXPECT_NEAR(rl.fault[1], 1.2, 1e-12);
    EXPECT_EQ(rl.fault[2], 0.0);
}

TEST(Recon, Errors) {
    const Matrix m = Matrix::Identity(3, 3);
    const Vector x = vec({1, 2, 3});
    const Index out[] = {0, 3};
    EXPECT_THROW(recon_fault_diagnosis_r_l(x, m, out), quorvel::IndexError);
    EXPECT_THROW(recon_fault_diagnosis_r_l(x, Matrix::Identity(2, 3), {}), quorvel::ShapeError);
    Matrix bad = m;
    bad(2, 0) = kNaN;
    EXPECT_THROW(recon_fault_diagnosis_r_l(x, bad, {}), quorvel::LinAlgError);
    // the workspace forms look at the matrix too unless the caller has
    ReconWorkspace ws;
    Vector f;
    std::vector<Index> named;
    EXPECT_THROW(recon_fault_diagnosis_r_l(x, bad, {}, ws, f, named), quorvel::LinAlgError);
    const std::vector<ScoredIndex> one{{0, 2}};
    EXPECT_THROW(recon_fault_diagnosis_r(x, bad, 1e9, one, 0, ws, f, named), quorvel::LinAlgError);
    // an index outside the sample passed over when its candidate is ineligible (size), raised otherwise
    const std::vector<ScoredIndex> bv{{0, 2}, {9, 1}};
    EXPECT_THROW(recon_fault_diagnosis_r(x, m, 1e9, bv, 0), quorvel::IndexError);
    const Reconstruction r = recon_fault_diagnosis_r(x, m, 1e9, bv, 2);
    EXPECT_TRUE(r.accepted);
    // repeated index: written once per occurrence, kept in the returned set
    const Index rep[] = {1, 1};
    const Reconstruction rr = recon_fault_diagnosis_r_l(x, m, rep);
    EXPECT_EQ(rr.index, (std::vector<Index>{1, 1}));
    EXPECT_EQ(rr.fault, vec({0, 2, 0}));
}

// M = [[2, 1], [1, 2]], x = (1, 1): M x = (3, 3), x^T M x = 6. The first variable alone leaves
// 6 - 3^2 / 2 = 1.5 at f = (1.5, 0); both leave 0 at f = (1, 1).
TEST(Ranked, ShortestLeadingRunUnderTheLimit) {
    Matrix M(2, 2);
    M << 2, 1, 1, 2;
    const Vector x = (Vector(2) << 1, 1).finished();
    const Vector Mx = M * x;
    RankedWorkspace ws;
    Vector f(2);
    struct Case {
        double limit;
        std::vector<Index> ranking;
        Index length;
        std::vector<double> f;
    };
    for (const Case& c : {Case{2.0, {0, 1}, 1, {1.5, 0}}, Case{1.5, {0, 1}, 2, {1, 1}},  // 1.5 is not below 1.5
                          Case{1.0, {1, 0}, 2, {1, 1}}, Case{2.0, {1, 0}, 1, {0, 1.5}},
                          Case{7.0, {0, 1}, 1, {1.5, 0}},     // already under: still one variable named
                          Case{-1.0, {0, 1}, 2, {1, 1}}}) {  // never under: the whole ranking
        bool cleared = true;
        const Index n = reconstruct_ranked(M, Mx, x.dot(Mx), c.limit, c.ranking, ws, f, &cleared);
        EXPECT_EQ(n, c.length) << c.limit;
        EXPECT_EQ(cleared, c.limit > 0.0) << c.limit;  // only the negative limit is never got under
        EXPECT_NEAR(f[0], c.f[0], 1e-14) << c.limit;
        EXPECT_NEAR(f[1], c.f[1], 1e-14) << c.limit;
        // the leading variable alone: cleared exactly when the whole search stops at it, with its bits
        Vector f1(2);
        const Index one = reconstruct_ranked(M, Mx, x.dot(Mx), c.limit, std::span(c.ranking).first(1), ws, f1, &cleared);
        EXPECT_EQ(one, 1);
        EXPECT_EQ(cleared, c.length == 1) << c.limit;
        if (cleared) EXPECT_EQ(std::memcmp(f1.data(), f.data(), sizeof(double) * 2), 0) << c.limit;
    }
    // an empty ranking names nothing and clears nothing
    bool cleared = true;
    EXPECT_EQ(reconstruct_ranked(M, Mx, x.dot(Mx), 7.0, std::span<const Index>(), ws, f, &cleared), 0);
    EXPECT_FALSE(cleared);
}

// Against the closed form on random problems: the run's statistic after reconstruction is
// x^T M x - b^T M_SS^-1 b with b = (M x)_S, and each shorter run stays at or above the limit.
TEST(Ranked, AgreesWithTheNormalEquationsAndSkipsDependentVariables) {
    std::mt19937_64 gen(5);
    std::normal_distribution<double> g;
    const Index m = 9, rank = 6;
    Matrix F(rank, m);
    for (Index i = 0; i < F.size(); ++i) F.data()[i] = g(gen);
    const Matrix M = F.transpose() * F;  // rank 6: a run of 7 has a dependent variable
    RankedWorkspace ws;
    Vector f(m);
    for (int trial = 0; trial < 50; ++trial) {
        Vector x(m);
        for (Index i = 0; i < m; ++i) x[i] = g(gen);
        const Vector Mx = M * x;
        const double q = x.dot(Mx);
        std::vector<Index> ranking(static_cast<std::size_t>(m));
        for (Index i = 0; i < m; ++i) ranking[static_cast<std::size_t>(i)] = (i * 4 + trial) % m;
        auto rest = [&](Index s) {
            std::vector<Index> S(ranking.begin(), ranking.begin() + s);
            Matrix MS(s, s);
            Vector b(s);
            for (Index a = 0; a < s; ++a) {
                b[a] = Mx[S[a]];
                for (Index c = 0; c < s; ++c) MS(a, c) = M(S[a], S[c]);
            }
            return q - b.dot(MS.completeOrthogonalDecomposition().solve(b));
        };
        const double limit = q * (0.05 + 0.1 * (trial % 5));
        const Index n = reconstruct_ranked(M, Mx, q, limit, ranking, ws, f);
        ASSERT_GE(n, 1);
        EXPECT_LT(rest(n), limit + 1e-9 * q) << trial;
        if (n > 1) {
            EXPECT_GE(rest(n - 1), limit - 1e-9 * q) << trial;
        }
        const Vector e = x - f;
        EXPECT_NEAR(e.dot(M * e), rest(n), 1e-9 * q) << trial;
        for (Index t = n; t < m; ++t) EXPECT_EQ(f[ranking[static_cast<std::size_t>(t)]], 0.0);
    }
}
