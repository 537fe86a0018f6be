#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quorvel/platform/parallel.hpp"
#include "quorvel/engine/score.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/training/fit.hpp"
#include "quorvel/training/folds.hpp"
#include "quorvel/training/heldout.hpp"
#include "quorvel/training/impute.hpp"
#include "quorvel/training/lags.hpp"
#include "quorvel/training/limits.hpp"
#include "quorvel/training/model_rules.hpp"
#include "quorvel/training/select.hpp"

using namespace quorvel;
using namespace quorvel::training;

namespace {

// Draws are taken row by row, so the sequence depends only on the seed and the shape. With equal
// seed and column count, a shorter matrix holds the leading rows of a longer one.
Matrix gaussian(Index n, Index m, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> z;
    Matrix a(n, m);
    for (Index i = 0; i < n; ++i)
        for (Index j = 0; j < m; ++j) a(i, j) = z(gen);
    return a;
}

// Correlated data: independent draws mixed by a fixed matrix, shifted and scaled per column.
Matrix plant_like(Index n, unsigned seed) {
    // Upper triangular, so column j mixes draws 0 to j only: column 1 is 0.8 times draw 0 plus 0.6
    // times draw 1. The nonzero diagonal keeps the columns linearly independent, which leaves
    // every correlation eigenvalue above zero.
    Matrix mix(4, 4);
    mix << 1.0, 0.8, 0.3, 0.0,  //
        0.0, 0.6, 0.2, 0.1,     //
        0.0, 0.0, 0.5, 0.4,     //
        0.0, 0.0, 0.0, 0.3;
    Matrix x = gaussian(n, 4, seed) * mix;
    // Gives the columns unlike means and spreads, so centring and scaling matter: column 2 is
    // tripled and shifted by 20, while column 0 stays unchanged with a mean near zero.
    for (Index j = 0; j < 4; ++j) x.col(j) = x.col(j).array() * (j + 1.0) + 10.0 * j;
    return x;
}

// Serves a fitted model to the engine from maps, one for each kind of value, keyed by the names
// the engine asks for.
struct MapModel : engine::ModelSource {
    std::map<std::string, Vector> vectors;
    std::map<std::string, Matrix> matrices;
    std::map<std::string, double> numbers;
    Vector model_vector(const char* key) override { return at(vectors, key); }
    Matrix model_matrix(const char* key) override { return at(matrices, key); }
    double model_number(const char* key) override { return at(numbers, key); }
    template <class M>
    static typename M::mapped_type at(const M& m, const char* key) {
        auto it = m.find(key);
        // A key that the constructor did not fill surfaces as a KeyError, not as a default value
        // that would distort a score.
        if (it == m.end()) throw KeyError(key);
        return it->second;
    }
    // Copies the fitted fields, so the source does not depend on the lifetime of f. The combined
    // limit is not among them: the FAI index is built from the T2 and Q limits alone.
    explicit MapModel(const FittedModel& f) {
        vectors["Train_X_mean"] = f.Train_X_mean;
        vectors["Train_X_std"] = f.Train_X_std;
        vectors["featValue"] = f.featValue;
        matrices["featVec"] = f.featVec;
        numbers["T2CUL_99"] = f.T2CUL_99;
        numbers["QCUL_99"] = f.QCUL_99;
    }
};

}  // namespace

// Closed forms: F(2, d) has the quantile (d/2)((1-p)^(-2/d) - 1); chi2(2) has -2 ln(1-p).
TEST(TrainingLimits, QuantilesMatchClosedForms) {
    for (double p : {0.5, 0.9, 0.99, 0.999}) {
        for (Index n : {4, 11, 200}) {
            // The second degree of freedom is n - K with K = 2. For n = 4 and p = 0.99, d is 2, f
            // is 100 - 1 = 99 and the limit is 2 * 3 * 5 / (4 * 2) * 99 = 371.25.
            const double d = static_cast<double>(n - 2);
            const double f = d / 2.0 * (std::pow(1.0 - p, -2.0 / d) - 1.0);
            const double expected = 2.0 * (n - 1.0) * (n + 1.0) / (n * d) * f;
            // The tolerance is relative because the limits differ by orders of magnitude over
            // these n and p.
            EXPECT_NEAR(t2_limit(2, n, p), expected, 1e-11 * expected) << p << " " << n;
        }
    }
    // a single residual eigenvalue l: theta = (l, l^2, l^3), h0 = 1/3; and the combined index
    // with K/T2^2 + l^2/Q^2 built so that h = 2
    const ResidualMoments r = residual_moments((Vector(3) << 5.0, 2.0, 0.5).finished(), 2);
    // The first two eigenvalues belong to the retained components and are skipped. Only 0.5 is
    // left, and the thetas are the sums of its first, second and third powers.
    EXPECT_DOUBLE_EQ(r.theta1, 0.5);
    EXPECT_DOUBLE_EQ(r.theta2, 0.25);
    EXPECT_DOUBLE_EQ(r.theta3, 0.125);
    const double z = 2.3263478740408408;  // normal quantile at 0.99
    const double h0 = 1.0 / 3.0;
    // The residual limit written out: theta1 * (z * h0 * sqrt(2 * theta2) / theta1 + 1 + theta2 *
    // h0 * (h0 - 1) / theta1^2)^(1 / h0). The exponent is 3 because h0 is 1/3, and the result is
    // about 3.29.
    const double q = 0.5 * std::pow(z * h0 * std::sqrt(0.5) / 0.5 + 1.0 + 0.25 * h0 * (h0 - 1.0) / 0.25, 3.0);
    EXPECT_NEAR(spe_limit(r, 0.99), q, 1e-12 * q);
    // K = 1, T2 = 1, theta1 = Q, theta2 = Q^2: a = 2, b = 2, so g = 1, h = 2
    ResidualMoments rq{3.0, 9.0, 27.0};
    // The limit is g times the chi-square quantile with h degrees of freedom, here -2 ln(0.01),
    // about 9.21.
    EXPECT_NEAR(combined_limit(1, 1.0, 3.0, rq, 0.99), -2.0 * std::log(0.01), 1e-12);
}

TEST(TrainingLimits, SpeLimitGrowsWithConfidenceForNegativeH0) {
    // one large and ten small residual eigenvalues: h0 < 0
    Vector l = Vector::Constant(12, 0.1);
    // The 9.0 is the retained component and stays out of the moments. The residual is 1.0 and ten
    // times 0.1, so theta1 = 2, theta2 = 1.1 and theta3 = 1.01.
    l[0] = 9.0;
    l[1] = 1.0;
    const ResidualMoments r = residual_moments(l, 1);
    // Guards the premise of the test: h0 is 1 - 4.04 / 3.63, about -0.11. The power 1 / h0 is then
    // negative and falls as its base grows, so a sign slip in the z term would make the limit
    // shrink with confidence.
    ASSERT_LT(1.0 - 2.0 * r.theta1 * r.theta3 / (3.0 * r.theta2 * r.theta2), 0.0);
    const double a = spe_limit(r, 0.9), b = spe_limit(r, 0.99);
    EXPECT_GT(a, r.theta1);  // above the mean of the statistic
    EXPECT_GT(b, a);
}

TEST(TrainingFit, TwoVariablesByHand) {
    // columns x and y with mean (2, 5), standard deviations sqrt(2.5) and sqrt(10), covariance 3.5,
    // so correlation 0.7 and eigenvalues 1.7 and 0.3
    Matrix x(5, 2);
    x << 0, 1,  //
        1, 5,   //
        2, 7,   //
        3, 3,   //
        4, 9;
    FitOptions o;
    // With two columns, one component is the most that still leaves a residual eigenvalue for the
    // Q limit.
    o.K = 1;
    const FittedModel f = fit_model(x, o);
    EXPECT_DOUBLE_EQ(f.Train_X_mean[0], 2.0);
    EXPECT_DOUBLE_EQ(f.Train_X_mean[1], 5.0);
    EXPECT_NEAR(f.Train_X_std[0], std::sqrt(2.5), 1e-15);
    EXPECT_NEAR(f.Train_X_std[1], std::sqrt(10.0), 1e-15);
    EXPECT_NEAR(f.featValue[0], 1.7, 1e-14);
    EXPECT_NEAR(f.featValue[1], 0.3, 1e-14);
    // (1, 1)/sqrt2 and (1, -1)/sqrt2: the tie goes to the first entry
    const double s = std::sqrt(0.5);
    EXPECT_NEAR(f.featVec(0, 0), s, 1e-14);
    EXPECT_NEAR(f.featVec(1, 0), s, 1e-14);
    EXPECT_NEAR(f.featVec(0, 1), s, 1e-14);
    EXPECT_NEAR(f.featVec(1, 1), -s, 1e-14);
    EXPECT_EQ(f.K, 1);
    // The eigenvalues of a correlation matrix sum to the number of columns, so the share is 1.7 /
    // 2.
    EXPECT_NEAR(f.explained, 0.85, 1e-14);
    EXPECT_NEAR(f.T2CUL_99, t2_limit(1, 5, 0.99), 1e-12);
    // Powers of the single residual eigenvalue 0.3. No confidence was set in the options, so these
    // two checks also pin the default at 0.99.
    const ResidualMoments r{0.3, 0.09, 0.027};
    EXPECT_NEAR(f.QCUL_99, spe_limit(r, 0.99), 1e-12);
}

TEST(TrainingFit, EigenpairsSatisfyTheirDefinition) {
    const Matrix x = plant_like(500, 7);
    const FittedModel f = fit_model(x, {});
    const Index n = x.rows(), m = x.cols();
    // the correlation matrix, computed column pair by column pair
    Matrix corr(m, m);
    // Built with plain loops from the model's own means and deviations, so a wrong moment or a
    // wrong eigenpair both show up in the checks below.
    for (Index a = 0; a < m; ++a)
        for (Index b = 0; b < m; ++b) {
            double sab = 0.0;
            for (Index i = 0; i < n; ++i)
                sab += (x(i, a) - f.Train_X_mean[a]) * (x(i, b) - f.Train_X_mean[b]);
            corr(a, b) = sab / (n - 1.0) / (f.Train_X_std[a] * f.Train_X_std[b]);
        }
    // The trace of a correlation matrix is its size, so the eigenvalues must add up to m.
    EXPECT_NEAR(f.featValue.sum(), static_cast<double>(m), 1e-12);
    for (Index j = 0; j < m; ++j) {
        EXPECT_LT((corr * f.featVec.col(j) - f.featValue[j] * f.featVec.col(j)).norm(), 1e-12);
        if (j > 0) {
            EXPECT_GE(f.featValue[j - 1], f.featValue[j]);
        }
        // Checks the sign convention: the entry of largest magnitude in each vector is positive.
        // An eigenvector is otherwise defined only up to its sign.
        Index big = 0;
        f.featVec.col(j).cwiseAbs().maxCoeff(&big);
        EXPECT_GT(f.featVec(big, j), 0.0);
    }
    EXPECT_LT((f.featVec.transpose() * f.featVec - Matrix::Identity(m, m)).norm(), 1e-13);
    // the fewest components reaching 85 %
    const double total = f.featValue.sum();
    EXPECT_GE(f.featValue.head(f.K).sum() / total, 0.85);
    // One component fewer must fall short. If K is 1, the head is empty and sums to zero, so the
    // check still holds.
    EXPECT_LT(f.featValue.head(f.K - 1).sum() / total, 0.85);
}

TEST(TrainingFit, SignRuleTieTakesTheFirstEntry) {
    Vector v(4);
    // The third entry is larger by only 5e-13. A strict comparison would pick it and leave the
    // vector alone; treating it as a tie lets the earlier -0.5 decide, so the whole vector is
    // negated.
    v << 0.3, -0.5, 0.5 * (1 + 1e-12), 0.1;  // -0.5 and the third entry tie within rounding
    fix_sign(v);
    EXPECT_GT(v[1], 0.0);
    // All entries are set again because fix_sign works in place. The third entry is already
    // positive, so nothing flips and the second stays negative.
    v << 0.3, -0.5, 0.50001, 0.1;  // a real difference: the third is largest
    fix_sign(v);
    EXPECT_GT(v[2], 0.0);
    EXPECT_LT(v[1], 0.0);
}

TEST(TrainingFit, BadInputIsAValueErrorNamingThePosition) {
    const Matrix good = plant_like(20, 3);
    struct Case {
        const char* what;
        Matrix data;
        FitOptions options;
        const char* message;
    };
    Matrix one_row = good.topRows(1), one_col = good.leftCols(1), nan = good, flat = good, huge = good;
    // Both values are finite and pass the check for finite input, but their spread is too large
    // for a double once squared.
    huge(0, 0) = 1e308;
    huge(1, 0) = -1e308;
    // Positions in the messages count from zero, so this entry is reported as row 4, column 2.
    nan(4, 2) = std::nan("");
    flat.col(1).setConstant(3.5);
    FitOptions k0, k4, k_rows, v0, v2, c0, c1, cnan;
    k0.K = 0;
    k4.K = 4;
    // Three is a valid K for four columns, so the case that uses it with three rows reaches the
    // check against the row count.
    k_rows.K = 3;
    v0.variance = 0.0;
    v2.variance = 1.5;
    c0.confidence = 0.0;
    c1.confidence = 1.0;
    cnan.confidence = std::nan("");
    const Case cases[] = {
        {"one row", one_row, {}, "at least 2 rows"},
        {"one column", one_col, {}, "at least 2 columns"},
        {"not finite", nan, {}, "row 4, column 2 is not finite"},
        {"no spread", flat, {}, "column 1 has no spread"},
        {"overflowing spread", huge, {}, "column 0 cannot be scaled"},
        {"K zero", good, k0, "K must be between 1 and 3"},
        {"K = m", good, k4, "K must be between 1 and 3"},
        {"K not below n", good.topRows(3), k_rows, "needs more than 3 rows"},
        {"variance 0", good, v0, "variance must be in (0, 1]"},
        {"variance above 1", good, v2, "variance must be in (0, 1]"},
        {"confidence 0", good, c0, "confidence must be in (0, 1)"},
        {"confidence 1", good, c1, "confidence must be in (0, 1)"},
        {"confidence nan", good, cnan, "confidence must be in (0, 1)"},
    };
    for (const Case& c : cases) {
        // Caught by hand because the message matters as well as the type. ADD_FAILURE does not end
        // the test, so the remaining cases still run, while an exception of another type escapes
        // and fails it.
        try {
            fit_model(c.data, c.options);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(TrainingFit, NoResidualVarianceIsAValueError) {
    // the third column is the sum of the first two: two components hold everything
    Matrix x = gaussian(50, 3, 3);
    x.col(2) = x.col(0) + x.col(1);
    FitOptions o;
    // The third eigenvalue is zero up to rounding, so nothing is left from which to compute a Q
    // limit.
    o.K = 2;
    EXPECT_THROW(
        {
            try {
                fit_model(x, o);
            } catch (const ValueError& e) {
                EXPECT_NE(std::string(e.what()).find("no residual variance"), std::string::npos) << e.what();
                // Thrown again so that the enclosing EXPECT_THROW still sees the ValueError after
                // its text has been checked.
                throw;
            }
        },
        ValueError);
}

// The engine's statistics from their definitions on the fitted model, row by row.
TEST(TrainingScore, MatchesTheDefinitionsOfTheStatistics) {
    const Matrix train = plant_like(400, 11);
    const FittedModel f = fit_model(train, {});
    // A different seed from the training data, so the rows scored are not the ones the model was
    // fitted on.
    const Matrix x = plant_like(64, 12);
    MapModel model(f);
    // The last two numbers are the steps between rows and between columns. The matrix is stored by
    // columns, so the next row is 1 element away and the next column x.rows() elements away.
    const engine::DataView view{x.data(), x.rows(), x.cols(), 1, x.rows()};
    platform::WorkerPool pool(3);
    const Index k = f.K, m = x.cols();
    const Vector t2 = engine::score_rows(engine::prepare_score(model, view, engine::Statistic::T2, k), pool);
    const Vector spe = engine::score_rows(engine::prepare_score(model, view, engine::Statistic::SPE, k), pool);
    const Vector fai = engine::score_rows(engine::prepare_score(model, view, engine::Statistic::FAI, k), pool);
    for (Index i = 0; i < x.rows(); ++i) {
        Vector y(m);
        for (Index j = 0; j < m; ++j) y[j] = (x(i, j) - f.Train_X_mean[j]) / f.Train_X_std[j];
        double T2 = 0.0, res = 0.0;
        Vector fitted = Vector::Zero(m);
        for (Index j = 0; j < m; ++j) {
            const double t = y.dot(f.featVec.col(j));
            if (j < k) {
                // The 1e-5 is part of the statistic as the engine computes it. For an eigenvalue
                // near 2 it shifts a term by about 5e-6 of its size, far more than the tolerance
                // below, so it cannot be dropped on one side only.
                T2 += t * t / (f.featValue[j] + 1e-5);
                fitted += t * f.featVec.col(j);
            } else {
                res += t * t;
            }
        }
        // The residual is computed twice, as the distance to the reconstruction and as the sum of
        // squared scores on the discarded components. The two agree because the eigenvectors form
        // a complete orthonormal set.
        const double SPE = (y - fitted).squaredNorm();
        EXPECT_NEAR(t2[i], T2, 1e-10 * (1.0 + T2));
        EXPECT_NEAR(spe[i], SPE, 1e-10 * (1.0 + SPE));
        EXPECT_NEAR(spe[i], res, 1e-10 * (1.0 + res));
        // Each statistic is divided by its own limit before adding, which puts the two on a common
        // scale.
        const double phi = T2 / f.T2CUL_99 + res / f.QCUL_99;
        EXPECT_NEAR(fai[i], phi, 1e-10 * (1.0 + phi));
    }
    // the same values on one thread
    platform::WorkerPool one(1);
    const Vector again = engine::score_rows(engine::prepare_score(model, view, engine::Statistic::FAI, k), one);
    // Compares bytes, not values within a tolerance: splitting the rows over threads must not
    // change a single rounding.
    EXPECT_EQ(0, std::memcmp(again.data(), fai.data(), sizeof(double) * fai.size()));
}

TEST(TrainingScore, WrongWidthIsAShapeError) {
    const FittedModel f = fit_model(plant_like(100, 1), {});
    MapModel model(f);
    // The model has four variables and this data three. The mismatch must be caught while
    // preparing, before any row is scored.
    const Matrix x = Matrix::Zero(5, 3);
    const engine::DataView view{x.data(), x.rows(), x.cols(), 1, x.rows()};
    EXPECT_THROW(engine::prepare_score(model, view, engine::Statistic::SPE, f.K), ShapeError);
}

TEST(TrainingFit, AnyLayoutAndThreadCountGiveTheSameBits) {
    // rows enough for several blocks and two chunks of the parallel read (4 columns)
    const Matrix x = plant_like(90000, 5);
    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows = x;
    // The same values stored by rows: the next row is cols() elements away and the next column 1,
    // the reverse of the layout of x.
    const HistoryView by_rows{rows.data(), rows.rows(), rows.cols(), rows.cols(), 1};
    auto same = [](const FittedModel& a, const FittedModel& b) {
        // Tests the size first, so memcmp does not read past the shorter array.
        auto bits = [](const auto& u, const auto& v) {
            return u.size() == v.size() && std::memcmp(u.data(), v.data(), sizeof(double) * u.size()) == 0;
        };
        return bits(a.Train_X_mean, b.Train_X_mean) && bits(a.Train_X_std, b.Train_X_std) &&
               bits(a.featValue, b.featValue) && bits(a.featVec, b.featVec) && a.QCUL_99 == b.QCUL_99;
    };
    // The last argument replaces a value already set. The variable is removed after the fits so
    // that later tests do not inherit it.
    setenv("QUORVEL_THREADS", "1", 1);
    const FittedModel one = fit_model(x, {});
    EXPECT_TRUE(same(one, fit_model(by_rows, {})));
    setenv("QUORVEL_THREADS", "3", 1);
    EXPECT_TRUE(same(one, fit_model(by_rows, {})));
    EXPECT_TRUE(same(one, fit_model(x, {})));
    unsetenv("QUORVEL_THREADS");
    // and they are the data's own moments: the mean and the n - 1 standard deviation, summed
    // here in long double
    for (Index j = 0; j < x.cols(); ++j) {
        long double sum = 0, sq = 0;
        for (Index i = 0; i < x.rows(); ++i) sum += x(i, j);
        const long double mean = sum / x.rows();
        for (Index i = 0; i < x.rows(); ++i) sq += (x(i, j) - mean) * (x(i, j) - mean);
        // The absolute part of the tolerance is needed for column 0, whose mean is close to zero
        // and would make a purely relative bound far too tight.
        EXPECT_NEAR(one.Train_X_mean[j], static_cast<double>(mean), 1e-13 * std::abs(static_cast<double>(mean)) + 1e-13);
        EXPECT_NEAR(one.Train_X_std[j], std::sqrt(static_cast<double>(sq / (x.rows() - 1))), 1e-12);
    }
}

// ---- the rules: lags, K from the data, limits from held-out rows ----

namespace {

// For each order b = 0 .. order: a white input u and y(t) = sum a_i y(t-i) + 1.5 u(t-b), plus a
// little measurement noise; one linear relation appears first with b lags.
Matrix arx(Index order, Index n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> z;
    // The first 300 steps are simulated and thrown away, so the zero start of y has died out
    // before the rows that are kept.
    const Index burn = 300, total = n + burn;
    Matrix x(n, 2 * (order + 1));
    // One coefficient for each lag of y, so order may be at most 3. For b = 2 the relation is y(t)
    // = 0.5 y(t-1) - 0.3 y(t-2) + 1.5 u(t-2).
    const double a[] = {0.5, -0.3, 0.2};
    for (Index b = 0; b <= order; ++b) {
        Vector u(total), y = Vector::Zero(total);
        for (Index t = 0; t < total; ++t) u[t] = z(gen);
        // Starting at 3 keeps t - b and t - 1 - i from going below zero for the orders allowed.
        for (Index t = 3; t < total; ++t) {
            y[t] = 1.5 * u[t - b];
            for (Index i = 0; i < b; ++i) y[t] += a[i] * y[t - 1 - i];
        }
        x.col(2 * b) = u.tail(n);
        x.col(2 * b + 1) = y.tail(n);
    }
    for (Index j = 0; j < x.cols(); ++j) {
        // Taken before any noise is added to the column, so the noise is 0.1 % of the clean
        // spread. It keeps the linear relations from being exact.
        const double sd = std::sqrt((x.col(j).array() - x.col(j).mean()).square().sum() / (n - 1));
        for (Index i = 0; i < n; ++i) x(i, j) += 1e-3 * sd * z(gen);
    }
    return x;
}

// rank latent factors behind m variables, plus noise
Matrix low_rank(Index n, Index m, Index rank, double noise, unsigned seed) {
    // The three factors use seed, seed + 1 and seed + 2, so calls with neighbouring seeds share
    // some of their draws.
    return gaussian(n, rank, seed) * gaussian(rank, m, seed + 1) + noise * gaussian(n, m, seed + 2);
}

}  // namespace

TEST(TrainingLags, AugmentedRowsCarryTheirPreviousRows) {
    Matrix x(4, 2);
    x << 1, 10, 2, 20, 3, 30, 4, 40;
    // Two lags use up the first two rows as history, and the width grows to 2 * (2 + 1) = 6. The
    // newest values come first.
    Matrix expected(2, 6);
    expected << 3, 30, 2, 20, 1, 10,  //
        4, 40, 3, 30, 2, 20;
    EXPECT_EQ(augment(x, 2), expected);
    EXPECT_EQ(augment(x, 0), x);
    EXPECT_EQ(augmented_names({"F", "T"}, 2), (std::vector<std::string>{"F", "T", "F(t-1)", "T(t-1)", "F(t-2)", "T(t-2)"}));
    // With four rows and four lags, no row has a full history.
    EXPECT_THROW(augment(x, 4), ValueError);
}

TEST(TrainingLags, SearchFindsTheOrderOfTheSystem) {
    for (Index order = 0; order <= 2; ++order) {
        const LagSearch s = choose_lags(arx(order, 1000, 40 + static_cast<unsigned>(order)));
        // For order 2 the new relations are 1, 1, 1, 0 for lags 0 to 3, and the lags chosen are
        // the last with a new one. A relation that merely reappears shifted in time must not count
        // again.
        EXPECT_EQ(s.lags, order);
        // one relation for each block of order below the lags tried, the last one finds none new
        ASSERT_EQ(s.new_relations.size(), static_cast<std::size_t>(order + 2));
        for (Index l = 0; l <= order; ++l) EXPECT_EQ(s.new_relations[static_cast<std::size_t>(l)], 1) << l;
        EXPECT_EQ(s.new_relations.back(), 0);
    }
    try {
        // One row short of the minimum that the message states for five columns.
        choose_lags(gaussian(20, 5, 1));
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("needs at least 21 rows"), std::string::npos) << e.what();
    }
}

TEST(TrainingSelect, ParallelAnalysisDrawsTheLegacyNormalStream) {
    // the 95th percentiles of numpy.random.RandomState(1965 + d).standard_normal((30, 4)), d < 100
    const ParallelAnalysis p = parallel_analysis(low_rank(30, 4, 1, 0.3, 3), 3);
    // These numbers pin the generator, its seeds and the percentile rule together. A change to any
    // of them moves the thresholds and could change the K chosen for the same data.
    const double numpy[] = {1.6373534390591482, 1.2584500775787548, 0.9899159219837456, 0.7893648870184243};
    for (Index j = 0; j < 4; ++j) EXPECT_NEAR(p.random[j], numpy[j], 1e-12) << j;
    EXPECT_EQ(p.K, 1);
}

TEST(TrainingSelect, ParallelAnalysisDoesNotDependOnTheThreadCount) {
    const Matrix x = low_rank(200, 9, 3, 0.4, 5);
    setenv("QUORVEL_THREADS", "1", 1);
    const ParallelAnalysis one = parallel_analysis(x, 8);
    setenv("QUORVEL_THREADS", "3", 1);
    const ParallelAnalysis three = parallel_analysis(x, 8);
    unsetenv("QUORVEL_THREADS");
    // Exact equality is intended: the random draws must not depend on which thread handles them.
    EXPECT_EQ(one.random, three.random);
    EXPECT_EQ(one.K, three.K);
}

TEST(TrainingSelect, PressEqualsExplicitLeastSquaresAndFindsTheRank) {
    const Matrix x = low_rank(40, 5, 2, 0.2, 9);
    const Index folds = 4, max_k = 3;
    const CrossValidation cv = cross_validate_k(x, max_k, folds);
    // each held-out value predicted by least squares on the loadings of the row's other values
    const Folds split(40, folds, "test");
    // K has no effect on the loadings, only on the limits, so one fit for each fold serves every k
    // tried below.
    FitOptions one;
    one.K = 1;
    Vector press = Vector::Zero(max_k + 1);
    for (Index f = 0; f < folds; ++f) {
        const FittedModel m = fit_model(split.training(x, f), one);
        const Matrix held = split.held_out(x, f);
        for (Index i = 0; i < held.rows(); ++i) {
            // Held-out rows are scaled with the moments of the training rows. Using their own
            // would leak the held-out data into the prediction.
            const Vector y = (held.row(i).transpose() - m.Train_X_mean).cwiseQuotient(m.Train_X_std);
            for (Index k = 0; k <= max_k; ++k)
                for (Index j = 0; j < 5; ++j) {
                    double pred = 0.0;
                    // With no components the prediction stays 0, which in scaled units is the
                    // training mean.
                    if (k > 0) {
                        Matrix P(4, k);
                        Vector v(4);
                        // Collects the loadings and values of the four variables other than j; o
                        // counts the rows filled. Leaving j out keeps a value from helping to
                        // predict itself.
                        for (Index r = 0, o = 0; r < 5; ++r)
                            if (r != j) {
                                P.row(o) = m.featVec.row(r).head(k);
                                v[o++] = y[r];
                            }
                        // Solves four equations for k unknown scores, which then predict the
                        // omitted variable through its own loadings.
                        const Vector t = P.colPivHouseholderQr().solve(v);
                        pred = m.featVec.row(j).head(k).dot(t);
                    }
                    press[k] += (y[j] - pred) * (y[j] - pred);
                }
        }
    }
    for (Index k = 0; k <= max_k; ++k) EXPECT_NEAR(cv.press[k], press[k], 1e-9 * press[k]) << k;
    // The data has two latent factors, so the criterion should settle on two components.
    EXPECT_EQ(cv.K, 2);
    EXPECT_THROW(cross_validate_k(x, 5, folds), ValueError);  // max_k above the variables less one
    // A single fold would hold out every row and leave none to train on.
    EXPECT_THROW(cross_validate_k(x, 2, 1), ValueError);
}

TEST(TrainingHeldOut, LimitsAreTheTheoreticalOnesTimesTheHeldOutBound) {
    const Matrix x = low_rank(600, 6, 2, 0.5, 13);
    RuleOptions o;
    o.k_rule = KRule::Given;
    o.fit.K = 2;
    o.limits = LimitRule::HeldOut;
    const RuledModel r = fit_with_rules(x, o);
    FitOptions plain;
    plain.K = 2;
    const FittedModel theory = fit_model(x, plain);
    EXPECT_EQ(r.theory[0], theory.T2CUL_99);
    EXPECT_EQ(r.theory[2], theory.FAICUL_99);
    ASSERT_TRUE(r.held_out.has_value());
    EXPECT_DOUBLE_EQ(r.model.T2CUL_99, theory.T2CUL_99 * r.held_out->row[0].factor);
    EXPECT_DOUBLE_EQ(r.model.QCUL_99, theory.QCUL_99 * r.held_out->row[1].factor);
    EXPECT_EQ(r.model.featVec, theory.featVec);
    for (double rate : r.held_out->theory_rate) EXPECT_TRUE(rate >= 0.0 && rate <= 1.0);
    for (const HeldOutLimit& h : r.held_out->row) {
        // Independent rows: about as many effective rows as rows, and the bound's rate at most nominal.
        EXPECT_GT(h.effective_rows, 300.0);
        EXPECT_FALSE(h.fell_back);
        EXPECT_LE(h.expected.rate, 0.01);
        EXPECT_LE(h.expected.low, h.expected.rate);
        EXPECT_GE(h.expected.high, h.expected.rate);
    }
    EXPECT_TRUE(r.warnings.empty());

    // ln(0.1) / ln(0.99) = 229.1: the largest of 230 independent rows is above the 99th
    // percentile with probability 1 - 0.99^230 = 0.901.
    EXPECT_EQ(held_out_rows_needed(0.99, 0.9), 230);
    EXPECT_EQ(held_out_rows_needed(0.95, 0.9), 45);
    // Too few rows for the bound: the largest held-out value, with a warning, not a refusal.
    const RuledModel few = fit_with_rules(x.topRows(150), o);
    ASSERT_TRUE(few.held_out.has_value());
    EXPECT_TRUE(few.held_out->row[0].fell_back);
    ASSERT_EQ(few.warnings.size(), 1u);
    EXPECT_NE(few.warnings[0].find("needs 230"), std::string::npos) << few.warnings[0];
}

TEST(TrainingHeldOut, QuantileBoundIsTheBinomialOrderStatistic) {
    std::vector<double> v(1000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>((i * 7919) % 1000);  // 0..999 shuffled
    // By hand: P(Binomial(1000, 0.99) <= j - 1) >= 0.9 first at j = 995 (mean 990, sd 3.146,
    // and the exact cdf at 993 is 0.8711, at 994 is 0.9339), so the 995th smallest: 994.
    const QuantileBound b = quantile_upper_bound(v, 0.99, 0.9, 1000.0);
    EXPECT_FALSE(b.fell_back);
    EXPECT_EQ(b.value, 994.0);
    // 100 effective rows of 1000: the smallest j for Binomial(100, 0.99) is 100 at level 0.5
    // (P(X <= 99) = 0.634), so rank 100 / 100 of all rows: the largest.
    EXPECT_EQ(quantile_upper_bound(v, 0.99, 0.5, 100.0).value, 999.0);
    // At level 0.9 100 rows are too few (0.99^100 = 0.366 > 0.1): the largest, marked.
    const QuantileBound few = quantile_upper_bound(v, 0.99, 0.9, 100.0);
    EXPECT_TRUE(few.fell_back);
    EXPECT_EQ(few.value, 999.0);
    // The median's bound at 0.9 from 1000 rows: j = 521 (P(X <= 520) = 0.9026), so 520.
    EXPECT_EQ(quantile_upper_bound(v, 0.5, 0.9, 1000.0).value, 520.0);
}

TEST(TrainingHeldOut, AutocorrelationTimeOfAnAr1SeriesIsNearItsTheory) {
    // AR(1) with phi = 0.8: tau = (1 + phi) / (1 - phi) = 9.
    std::mt19937_64 gen(5);
    std::normal_distribution<double> z;
    std::vector<std::vector<double>> seg(20);
    for (auto& s : seg) {
        double x = 0.0;
        for (int i = 0; i < 2000; ++i) s.push_back(x = 0.8 * x + z(gen));
    }
    EXPECT_NEAR(autocorrelation_time(seg), 9.0, 1.0);
    std::vector<std::vector<double>> white(1);
    for (int i = 0; i < 5000; ++i) white[0].push_back(z(gen));
    EXPECT_NEAR(autocorrelation_time(white), 1.0, 0.15);
    EXPECT_EQ(autocorrelation_time({{1.0, 2.0}}), 1.0);  // too short to say
}

TEST(TrainingHeldOut, ExceedanceRateAndItsClopperPearsonRange) {
    std::vector<double> v(200);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
    const RateRange r = exceedance_rate(v, 195.5, 0.9, 200.0);  // 4 of 200 above
    EXPECT_DOUBLE_EQ(r.rate, 0.02);
    // Clopper-Pearson 90 % for 4 of 200 (scipy.stats.beta.ppf(0.05, 4, 197), ppf(0.95, 5, 196)).
    EXPECT_NEAR(r.low, 0.0068597, 1e-6);
    EXPECT_NEAR(r.high, 0.0451804, 1e-6);
    const RateRange none = exceedance_rate(v, 1000.0, 0.9, 200.0);
    EXPECT_EQ(none.rate, 0.0);
    EXPECT_EQ(none.low, 0.0);
    EXPECT_NEAR(none.high, 1.0 - std::pow(0.05, 1.0 / 200.0), 1e-12);
}

TEST(TrainingHeldOut, FilterIsAnEwmaStartedWhereAsked) {
    const std::vector<double> f = ewma({1.0, std::nan(""), 3.0}, 0.5, 0.0);
    EXPECT_EQ(f[0], 0.5);
    EXPECT_TRUE(std::isnan(f[1]));
    EXPECT_EQ(f[2], 1.75);
    EXPECT_EQ(filter_rows_needed(0.05), 200);
    RuleOptions o;
    o.k_rule = KRule::Given;
    o.fit.K = 2;
    o.filter = 0.05;
    const Matrix x = low_rank(600, 6, 2, 0.5, 13);
    const RuledModel r = fit_with_rules(x, o);
    ASSERT_TRUE(r.held_out.has_value());
    EXPECT_TRUE(r.held_out->filtered);
    // An average of many rows lies well inside the rows' own limit.
    EXPECT_LT(r.filter_limits[0], r.model.T2CUL_99);
    EXPECT_GT(r.filter_limits[0], r.held_out->filter_start[0]);
    // The filtered row (each variable's average) has a far smaller spread than a row: its T2's
    // limit lies under the row's, and is positive.
    EXPECT_GT(r.filter_row_limits[0], 0.0);
    EXPECT_LT(r.filter_row_limits[0], r.model.T2CUL_99);
    o.filter = 0.01;  // 1000 rows
    try {
        fit_with_rules(x, o);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("filter=0.01 needs at least 1000 rows (10 / filter, after any lags), got 600"), std::string::npos)
            << e.what();
    }
    for (double bad : {0.0, -0.5, 1.5}) {
        o.filter = bad;
        EXPECT_THROW(fit_with_rules(x, o), ValueError);
    }
}

TEST(TrainingFolds, ContiguousBlocksCoverEveryRowOnce) {
    const Folds f(11, 3, "test");
    EXPECT_EQ(f.begin(0), 0);
    // The end is exclusive. Eleven rows do not divide by three, so the blocks are rows 0 to 2, 3
    // to 6 and 7 to 10.
    EXPECT_EQ(f.end(0), 3);
    EXPECT_EQ(f.begin(1), 3);
    EXPECT_EQ(f.end(2), 11);
    // Holding out a block of four leaves 11 - 4 = 7 rows, the fewest any fold trains on.
    EXPECT_EQ(f.smallest_training(), 7);
    Matrix x(11, 1);
    for (Index i = 0; i < 11; ++i) x(i, 0) = static_cast<double>(i);
    Matrix expected(7, 1);
    // Fold 1 removes rows 3 to 6, and the rows on both sides are joined in their original order.
    expected << 0, 1, 2, 7, 8, 9, 10;
    EXPECT_EQ(f.training(x, 1), expected);
    // Five rows cannot give each of three folds two rows, and the constructor refuses the split.
    EXPECT_THROW(Folds(5, 3, "test"), ValueError);
}

TEST(TrainingSelect, ExplainedSharesAreTheRunningSumOverTheTotal) {
    Vector lam(4);
    lam << 4.0, 2.0, 1.0, 1.0;  // total 8: exact binary fractions
    const Vector share = explained_shares(lam);
    ASSERT_EQ(share.size(), 4);
    EXPECT_EQ(share[0], 0.5);
    EXPECT_EQ(share[1], 0.75);
    EXPECT_EQ(share[2], 0.875);
    EXPECT_EQ(share[3], 1.0);
}

// History lying on a plane of two components (and noise a thousandth of its spread), with holes:
// filled in through a model of two components, every missing cell comes back to within the noise.
TEST(Impute, CellsOfAnExactPlaneComeBack) {
    std::mt19937_64 gen(21);
    std::normal_distribution<double> g;
    Matrix latent(400, 2), mix(2, 6);
    for (Index i = 0; i < latent.size(); ++i) latent.data()[i] = g(gen);
    for (Index i = 0; i < mix.size(); ++i) mix.data()[i] = g(gen);
    Matrix plane = latent * mix;
    for (Index i = 0; i < plane.size(); ++i) plane.data()[i] += 1e-3 * g(gen);
    Matrix holes = plane;
    for (Index i = 0; i < holes.rows(); ++i)
        if (i % 3 == 0) holes(i, i % 6) = std::nan("");
    FitOptions options;
    options.K = 2;
    const Imputed filled = impute_missing(holes, options);
    Index cells = 0;
    for (Index c : filled.missing) cells += c;
    EXPECT_EQ(cells, 134);
    EXPECT_LT((filled.data - plane).cwiseAbs().maxCoeff(), 1e-2);
    EXPECT_GT((filled.data - plane).cwiseAbs().maxCoeff(), 0.0);
    // a column missing in more than half its rows is refused by name
    Matrix sparse = plane;
    for (Index i = 0; i < 201; ++i) sparse(i, 4) = std::nan("");
    try {
        impute_missing(sparse, options);
        ADD_FAILURE() << "a mostly missing column was taken";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("column 4 is missing in 201 of its 400 rows"), std::string::npos)
            << e.what();
    }
}

namespace {

// A row with missing cells (NaN) under a fitted model, written from the estimator's definition:
// S = P diag(lambda + 1e-5) P^T, tau = Lambda_A Poa^T Poa (Poa^T S_OO Poa)^-1 Poa^T z_O, the raw
// statistic z_O^T W z_O (W = B^T diag(w) B + r E^T E) carried to the complete statistic's g0 chi2_h0
// through the same Wilson-Hilferty deviate. w, r: the weights of the retained scores and residual.
double holed_reference(const FittedModel& f, const Vector& row, const Vector& w, double r) {
    const Index m = row.size(), K = f.K;
    const Vector lam = f.featValue.array() + 1e-5;
    const Matrix S = f.featVec * lam.asDiagonal() * f.featVec.transpose();
    const auto moments = [&](const std::vector<Index>& obs, Matrix& W) {
        const auto mo = static_cast<Index>(obs.size());
        Matrix Soo(mo, mo), Poa(mo, K);
        for (Index i = 0; i < mo; ++i) {
            Poa.row(i) = f.featVec.row(obs[i]).head(K);
            for (Index k = 0; k < mo; ++k) Soo(i, k) = S(obs[i], obs[k]);
        }
        const Matrix B = lam.head(K).asDiagonal() * Poa.transpose() * Poa *
                         (Poa.transpose() * Soo * Poa).inverse() * Poa.transpose();
        const Matrix E = Matrix::Identity(mo, mo) - Poa * B;
        W = B.transpose() * w.asDiagonal() * B + r * E.transpose() * E;
        const Matrix WS = W * Soo;
        const double a1 = WS.trace(), a2 = (WS * WS).trace();
        return std::pair<double, double>{a2 / a1, a1 * a1 / a2};
    };
    std::vector<Index> all(static_cast<std::size_t>(m)), obs;
    for (Index j = 0; j < m; ++j) {
        all[static_cast<std::size_t>(j)] = j;
        if (!std::isnan(row[j])) obs.push_back(j);
    }
    if (static_cast<Index>(obs.size()) < K + 1) return std::nan("");
    Matrix W;
    const auto [g0, h0] = moments(all, W);
    const auto [g, h] = moments(obs, W);
    Vector z(static_cast<Index>(obs.size()));
    for (std::size_t u = 0; u < obs.size(); ++u)
        z[static_cast<Index>(u)] = (row[obs[u]] - f.Train_X_mean[obs[u]]) / f.Train_X_std[obs[u]];
    const double raw = z.dot(W * z);
    const double u = (std::cbrt(raw / (g * h)) - (1 - 2 / (9 * h))) / std::sqrt(2 / (9 * h));
    return g0 * h0 * std::pow(std::max(1 - 2 / (9 * h0) + u * std::sqrt(2 / (9 * h0)), 0.0), 3);
}

}  // namespace

// Held-out limits on history with holes: each fold's model fitted on the filled rows with its
// residual spread restored, its held-out rows with holes scored from their observed cells as
// score scores them (here by the estimator's definition), a row too incomplete to score left out.
TEST(TrainingHeldOut, RowsWithHolesAreScoredFromTheirObservedCells) {
    const Matrix x = low_rank(600, 6, 2, 0.5, 13);
    Matrix holes = x;
    for (Index i = 0; i < holes.rows(); i += 4) holes(i, (i / 4) % 6) = std::nan("");
    for (Index j = 0; j < 5; ++j) holes(301, j) = std::nan("");  // one cell observed: not scored
    RuleOptions o;
    o.k_rule = KRule::Given;
    o.fit.K = 2;
    o.limits = LimitRule::HeldOut;
    const Imputed filled = impute_missing(holes, o.fit);
    const RuledModel r = fit_with_rules(filled.data, o, &holes);
    ASSERT_TRUE(r.held_out.has_value());
    // the model fitted as a plain fit with holes is
    const FittedModel full = fit_filled(filled.data, holes, o.fit);
    EXPECT_EQ(r.theory[1], full.QCUL_99);
    EXPECT_EQ(r.model.featValue, full.featValue);

    const Folds split(x.rows(), o.folds, "test");
    std::vector<double> t2, spe;
    double above[3] = {0, 0, 0}, scored = 0;
    for (Index f = 0; f < o.folds; ++f) {
        const FittedModel model = fit_filled(split.training(filled.data, f), split.training(holes, f), o.fit);
        const Matrix held = split.held_out(holes, f);
        const Vector lam = model.featValue.head(2).array() + 1e-5;
        const Vector none = Vector::Zero(2);
        const Vector t2w = lam.cwiseInverse();
        const Vector faiw = (lam * model.T2CUL_99).cwiseInverse();
        for (Index i = 0; i < held.rows(); ++i) {
            const Vector row = held.row(i).transpose();
            double q[3];
            if (row.array().isNaN().any()) {
                q[0] = holed_reference(model, row, t2w, 0.0);
                q[1] = holed_reference(model, row, none, 1.0);
                q[2] = holed_reference(model, row, faiw, 1.0 / model.QCUL_99);
            } else {
                const Vector z = (row - model.Train_X_mean).cwiseQuotient(model.Train_X_std);
                const Vector t = model.featVec.leftCols(2).transpose() * z;
                q[0] = t.cwiseAbs2().cwiseQuotient(lam).sum();
                q[1] = (z - model.featVec.leftCols(2) * t).squaredNorm();
                q[2] = q[0] / model.T2CUL_99 + q[1] / model.QCUL_99;
            }
            if (std::isnan(q[0])) {
                EXPECT_EQ(split.begin(f) + i, 301);
                continue;
            }
            ++scored;
            t2.push_back(q[0] / model.T2CUL_99);
            spe.push_back(q[1] / model.QCUL_99);
            above[0] += q[0] >= model.T2CUL_99;
            above[1] += q[1] >= model.QCUL_99;
            above[2] += q[2] >= model.FAICUL_99;
        }
    }
    EXPECT_EQ(scored, 599);
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(r.held_out->theory_rate[k], above[k] / scored) << k;
    // each bound the order statistic of the reference's series
    for (auto [k, series] : {std::pair{0, &t2}, std::pair{1, &spe}}) {
        const double level_at = sample_quantile(*series, kClusterQuantile);
        std::vector<std::vector<double>> over(1);
        for (double v : *series) over[0].push_back(v > level_at ? 1.0 : 0.0);
        const double effective = static_cast<double>(series->size()) / autocorrelation_time(over);
        const QuantileBound b = quantile_upper_bound(*series, 0.99, o.level, effective);
        EXPECT_NEAR(r.held_out->row[static_cast<std::size_t>(k)].factor, b.value, 1e-9 * b.value) << k;
        EXPECT_NEAR(r.held_out->row[static_cast<std::size_t>(k)].effective_rows, effective, 1e-9 * effective) << k;
    }
    EXPECT_DOUBLE_EQ(r.model.QCUL_99, full.QCUL_99 * r.held_out->row[1].factor);
}

// A fit of filled-in history: each column scaled by the spread of its observed cells, the
// eigenstructure that of the filled rows' covariance so scaled, the residual eigenvalues scaled
// by the residual degrees of freedom complete over observed.
TEST(Impute, FilledHistoryIsScaledByItsObservedCellsSpread) {
    const Matrix x = low_rank(500, 5, 2, 0.3, 31);
    Matrix holes = x;
    for (Index i = 0; i < holes.rows(); i += 3) holes(i, (i / 3) % 5) = std::nan("");
    holes(7, 0) = holes(7, 1) = std::nan("");
    FitOptions o;
    o.K = 2;
    const Imputed filled = impute_missing(holes, o);
    const FittedModel f = fit_filled(filled.data, holes, o);
    Vector sd(5);
    for (Index j = 0; j < 5; ++j) {
        std::vector<double> seen;
        for (Index i = 0; i < holes.rows(); ++i)
            if (!std::isnan(holes(i, j))) seen.push_back(holes(i, j));
        double mean = 0, ss = 0;
        for (double v : seen) mean += v / static_cast<double>(seen.size());
        for (double v : seen) ss += (v - mean) * (v - mean);
        sd[j] = std::sqrt(ss / static_cast<double>(seen.size() - 1));
    }
    EXPECT_LT((f.Train_X_std - sd).cwiseAbs().maxCoeff(), 1e-12 * sd.maxCoeff());
    const Matrix centred = filled.data.rowwise() - filled.data.colwise().mean();
    const Matrix cov = sd.cwiseInverse().asDiagonal() * (centred.transpose() * centred / 499.0) *
                       sd.cwiseInverse().asDiagonal();
    const Eigen::SelfAdjointEigenSolver<Matrix> eig(cov);
    const Vector lambda = eig.eigenvalues().reverse();
    EXPECT_LT((f.featValue.head(2) - lambda.head(2)).cwiseAbs().maxCoeff(), 1e-10);
    // the retained loadings span the same plane
    const Matrix P = eig.eigenvectors().rowwise().reverse().leftCols(2);
    EXPECT_LT((P * P.transpose() - f.featVec.leftCols(2) * f.featVec.leftCols(2).transpose()).norm(), 1e-8);
    // 3 residual degrees of freedom a complete row; 167 + 1 rows with one cell missing, one with two
    const double ratio = 500.0 * 3 / (500.0 * 3 - 167 - 2);
    EXPECT_NEAR(f.featValue[4], lambda[4] * ratio, 1e-10);
    // the filled column's own spread stands in for a column observed in fewer than two cells
    Matrix two(4, 2);
    two << 1, 2, 2, std::nan(""), 4, std::nan(""), 3, std::nan("");
    Matrix two_filled = two;
    two_filled.col(1) << 2, 3, 3, 5;
    const Vector s = observed_spread(two, two_filled);
    EXPECT_NEAR(s[0], std::sqrt(5.0 / 3.0), 1e-15);
    EXPECT_NEAR(s[1], std::sqrt(4.75 / 3.0), 1e-15);
}
