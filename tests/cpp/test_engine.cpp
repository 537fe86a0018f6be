#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorvel/engine/diagnose.hpp"
#include "quorvel/engine/diagnosis.hpp"
#include "quorvel/engine/evaluate.hpp"
#include "quorvel/engine/missing.hpp"
#include "quorvel/engine/score.hpp"
#include "quorvel/platform/parallel.hpp"
#include "quorvel/platform/numeric/errors.hpp"

using namespace quorvel;
using namespace quorvel::engine;
using namespace quorvel::platform;

namespace {

// Arguments and model as plain values; a member left empty is missing.
struct PlainInputs : PcaInputs {
    std::vector<double> low, high;
    // data_origin hands out a pointer into this matrix, so a view taken earlier is stale once the
    // matrix is resized.
    Matrix data;
    bool resample = false;
    std::int64_t nsample = 0, kk = 1, nfv = 1;
    Statistic type = Statistic::T2;
    double limit = 1.0;
    std::vector<Index> lock;
    std::map<std::string, Vector> vectors;
    std::map<std::string, Matrix> matrices;
    std::map<std::string, double> numbers;
    std::optional<long> K;

    // Counts low alone. high may have another length, which lets a test give bounds that disagree.
    std::size_t low_f_length() override { return low.size(); }
    Vector low_f() override { return Eigen::Map<const Vector>(low.data(), static_cast<Index>(low.size())); }
    Vector high_f() override { return Eigen::Map<const Vector>(high.data(), static_cast<Index>(high.size())); }
    bool original_data() override { return resample; }
    std::int64_t number_sample() override { return nsample; }
    DataView data_origin() override {
        // Eigen's column-major storage, read through the strides
        return DataView{data.data(), data.rows(), data.cols(), 1, data.rows()};
    }
    std::int64_t k() override { return kk; }
    Statistic test_type() override { return type; }
    double limit_value() override { return limit; }
    std::int64_t number_fault_variable() override { return nfv; }
    // The index argument is ignored: the list in lock is returned as it stands, empty by default.
    Deferred<std::vector<Index>> lock_variable(Index) override { return Deferred<std::vector<Index>>::of(lock); }
    // The error carries the bare key as its text, and the missing-member test compares exactly
    // that text. The matrix and number lookups behave the same way.
    Vector model_vector(const char* key) override {
        auto it = vectors.find(key);
        if (it == vectors.end()) throw KeyError(key);
        return it->second;
    }
    Matrix model_matrix(const char* key) override {
        auto it = matrices.find(key);
        if (it == matrices.end()) throw KeyError(key);
        return it->second;
    }
    double model_number(const char* key) override {
        auto it = numbers.find(key);
        if (it == numbers.end()) throw KeyError(key);
        return it->second;
    }
    // A missing K does not throw here. It comes back as a failed Deferred, so the error appears
    // where the value is first needed, and code that does not need K runs through.
    Deferred<long> model_K() override { return K ? Deferred<long>::of(*K) : Deferred<long>::failed(0, "K"); }
};

// Hands out a fixed stream: 0.5 for every uniform draw, rows cycling 0, 1, 2, ...
struct FixedRandom : numeric::RandomSource {
    // Counts values, not calls, so a test can check the number of draws however they are batched.
    std::size_t uniform_draws = 0;
    std::vector<double> uniform01(std::size_t count) override {
        uniform_draws += count;
        return std::vector<double>(count, 0.5);
    }
    std::vector<std::int64_t> randint(std::int64_t high, std::size_t count) override {
        std::vector<std::int64_t> out(count);
        // The cycle restarts at 0 with each call: high = 2 and count = 5 give 0, 1, 0, 1, 0.
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int64_t>(i) % high;
        return out;
    }
};

// A seeded stream for the larger cases.
struct SeededRandom : numeric::RandomSource {
    // The seed is fixed, so two fresh objects give the same stream when asked for the same
    // sequence of calls. Sharing one object between two runs would give the second run different
    // draws.
    std::mt19937_64 gen{42};
    std::vector<double> uniform01(std::size_t count) override {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<double> out(count);
        for (auto& v : out) v = u(gen);
        return out;
    }
    std::vector<std::int64_t> randint(std::int64_t high, std::size_t count) override {
        // This distribution includes its upper end, hence high - 1; with high itself a row index
        // one past the end could be drawn.
        std::uniform_int_distribution<std::int64_t> u(0, high - 1);
        std::vector<std::int64_t> out(count);
        for (auto& v : out) v = u(gen);
        return out;
    }
};

Vector vec(std::initializer_list<double> v) {
    Vector out(static_cast<Index>(v.size()));
    Index i = 0;
    for (double x : v) out[i++] = x;
    return out;
}

// Three variables with identity loadings (see the Python hand cases).
PlainInputs hand_inputs() {
    // Identity loadings make each score equal to one scaled variable, so results can be worked out
    // by hand: the row 12, 21, 30.25 scales to 1, 1, 0.5. The data and the fault bounds are left
    // empty for the caller to set.
    PlainInputs in;
    in.vectors["Train_X_mean"] = vec({10, 20, 30});
    in.vectors["Train_X_std"] = vec({2, 1, 0.5});
    in.vectors["featValue"] = vec({4, 1, 0.25});
    in.matrices["featVec"] = Matrix::Identity(3, 3);
    in.numbers["T2CUL_99"] = 10;
    in.numbers["QCUL_99"] = 2;
    in.K = 1;
    return in;
}

// A random orthonormal loading matrix and a decreasing spectrum.
PlainInputs random_inputs(Index m, unsigned seed, Index rows) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> g;
    Matrix a(m, m);
    for (Index i = 0; i < a.size(); ++i) a.data()[i] = g(gen);
    // The Q factor of a square Gaussian matrix supplies orthonormal columns, so projections on the
    // loadings behave as in a real model. The seed makes the same matrix come back for the same m.
    Eigen::HouseholderQR<Matrix> qr(a);
    Matrix q = qr.householderQ();
    PlainInputs in;
    Vector mean(m), sd(m), lam(m);
    for (Index j = 0; j < m; ++j) {
        mean[j] = 5.0 * j;
        sd[j] = 1.0 + 0.25 * j;
        // The spectrum falls as 3, 1.5, 1, 0.75 and so on, so it is positive and already in the
        // descending order that taking leading components relies on.
        lam[j] = 3.0 / (1.0 + j);
    }
    in.vectors["Train_X_mean"] = mean;
    in.vectors["Train_X_std"] = sd;
    in.vectors["featValue"] = lam;
    in.matrices["featVec"] = q;
    in.numbers["T2CUL_99"] = 12.0;
    in.numbers["QCUL_99"] = 3.0;
    in.K = 2;
    in.data.resize(rows, m);
    // The rows reuse the generator that filled the loadings, so changing the order of these steps
    // changes the data for a given seed. Each value is its column's mean plus noise of that
    // column's standard deviation.
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < m; ++j) in.data(i, j) = mean[j] + sd[j] * g(gen);
    in.low.assign(static_cast<std::size_t>(m), 0.0);
    in.high.assign(static_cast<std::size_t>(m), 0.0);
    // Variables 1 and 3 get faults of 2 to 6 standard deviations, which is why nfv is 2 below.
    // Index 3 is written without a check, so m must be at least 4.
    in.low[1] = 2 * sd[1];
    in.high[1] = 6 * sd[1];
    in.low[3] = 2 * sd[3];
    in.high[3] = 6 * sd[3];
    in.nfv = 2;
    in.kk = 2;
    return in;
}

}  // namespace

TEST(EnginePrepare, StatisticsFromTheirDefinitionsEqualTheBuiltQuadraticForms) {
    const Index m = 6, k = 2;
    PlainInputs in = random_inputs(m, 3, 4);
    in.kk = k;
    FixedRandom rnd;
    const TestSetup s = prepare(in, rnd);
    // The preparation adds 1e-5 to the eigenvalues, so the expected values must do so too; without
    // it the comparison would miss the 1e-10 tolerance.
    const Vector lam = in.vectors["featValue"].array() + 1e-5;
    const Matrix& V = in.matrices["featVec"];
    const double t2cul = 12.0, qcul = 3.0;

    std::mt19937_64 gen(9);
    std::normal_distribution<double> g;
    for (int trial = 0; trial < 20; ++trial) {
        Vector y(m);
        for (Index j = 0; j < m; ++j) y[j] = 3 * g(gen);
        double t2 = 0, phi = 0;
        for (Index j = 0; j < m; ++j) {
            // The expected values are summed score by score, without any of the matrices under
            // test. The first k scores count as T2 terms, and in phi they are divided by the T2
            // limit as well; the others are divided by the SPE limit.
            const double score = V.col(j).dot(y);
            if (j < k) {
                t2 += score * score / lam[j];
                phi += score * score / (lam[j] * t2cul);
            } else {
                phi += score * score / qcul;
            }
        }
        // SPE: the squared norm of y outside the retained subspace
        const Matrix P = V.leftCols(k);
        const double spe = (y - P * (P.transpose() * y)).squaredNorm();

        // Evaluates y' D DIAG D' y, the quadratic form each pair of factors stands for.
        auto form = [&](const Matrix& D, const Matrix& DIAG) { return y.dot(D * DIAG * D.transpose() * y); };
        // The tolerance is relative for large values and absolute near zero, as 1 + t2 shows: a
        // statistic of 99 may differ by 1e-8.
        EXPECT_NEAR(form(s.D_T2, s.DIAG_T2), t2, 1e-10 * (1 + t2));
        EXPECT_NEAR(form(s.D_SPE, s.DIAG_SPE), spe, 1e-10 * (1 + spe));
        EXPECT_NEAR(form(s.D_Fai, s.DIAG_Fai), phi, 1e-10 * (1 + phi));
        // and each X factor squares to its form
        EXPECT_NEAR((s.X_T2 * y).squaredNorm(), t2, 1e-10 * (1 + t2));
        EXPECT_NEAR((s.X_SPE * y).squaredNorm(), spe, 1e-10 * (1 + spe));
        EXPECT_NEAR((s.X_Fai * y).squaredNorm(), phi, 1e-10 * (1 + phi));
        EXPECT_NEAR(y.dot(s.M_FAI * y), phi, 1e-10 * (1 + phi));
        EXPECT_NEAR(y.dot(s.M_SPE * y), spe, 1e-10 * (1 + spe));
    }
    EXPECT_EQ(s.X_T2.rows(), k);
    EXPECT_EQ(s.D_T2.cols(), k);
    // M_SPE has rank m - k: its determinant is rounding noise, far below the gate
    EXPECT_LT(std::abs(s.det_SPE), 1e-15);
    EXPECT_GT(s.det_FAI, 1e-15);
}

// The combined index's matrix D DIAG D^T has the bits of the two products taken in turn, for
// loadings with zeros of either sign and for sizes on both sides of the blocked product's.
TEST(EnginePrepare, CombinedIndexMatrixIsTheTwoProductsBitForBit) {
    std::mt19937_64 gen(21);
    std::normal_distribution<double> g;
    for (const Index m : {3, 6, 7, 12, 40}) {
        TestSetup s;
        s.D_Fai.resize(m, m);
        for (Index j = 0; j < m; ++j)
            for (Index i = 0; i < m; ++i) s.D_Fai(i, j) = (i + 2 * j) % 5 == 0 ? ((i + j) % 2 ? -0.0 : 0.0) : g(gen);
        s.D_Fai(m - 1, 0) = -1e-300;  // its products with small weights underflow to -0
        s.DIAG_Fai = Matrix::Zero(m, m);
        for (Index j = 0; j < m; ++j) s.DIAG_Fai(j, j) = std::exp(3.0 * g(gen)) * (j == 0 ? 1e-20 : 1.0);
        // eval() finishes the first product before the second starts, which fixes the order of
        // roundings that the function has to reproduce.
        const Matrix want = (s.D_Fai * s.DIAG_Fai).eval() * s.D_Fai.transpose();
        const Matrix got = reconstruction_matrix(s, Statistic::FAI);
        // Comparing bytes tells 0.0 from -0.0, which == on doubles would treat as equal.
        ASSERT_EQ(std::memcmp(want.data(), got.data(), sizeof(double) * static_cast<std::size_t>(m * m)), 0) << m;
    }
}

// score's preparation without the isolation's factors scores every row with the same bits as
// the full one, and it and a diagnosis's (the tested statistic's factors) refuse the same models.
TEST(EnginePrepare, ScorePreparationWithoutIsolationScoresTheSame) {
    for (const Index m : {6, 30}) {
        PlainInputs in = random_inputs(m, 3, 4);
        std::mt19937_64 gen(5);
        std::normal_distribution<double> g;
        Matrix rows(50, m);
        for (Index i = 0; i < rows.size(); ++i) rows.data()[i] = 3 * g(gen);
        // A view over the whole matrix: neighbouring rows are 1 apart in memory and neighbouring
        // columns rows.rows() apart.
        const DataView view{rows.data(), rows.rows(), m, 1, rows.rows()};
        WorkerPool pool(2);
        for (const Statistic t : {Statistic::T2, Statistic::SPE, Statistic::FAI})
            for (const std::int64_t k : {std::int64_t{2}, std::int64_t{m - 1}}) {
                // k runs at 2 and at m - 1, so both a wide and a one-dimensional residual subspace
                // are compared.
                const Vector full = score_rows(prepare_score(in, view, t, k, Factors::All), pool);
                const Vector lean = score_rows(prepare_score(in, view, t, k, Factors::None), pool);
                ASSERT_EQ(std::memcmp(full.data(), lean.data(), sizeof(double) * static_cast<std::size_t>(full.size())), 0)
                    << m << " " << static_cast<int>(t) << " " << k;
            }
        // an eigenvalue below zero: T2's factor does not exist, whichever statistic is scored
        in.vectors["featValue"][1] = -1.0;
        for (const Statistic t : {Statistic::T2, Statistic::SPE, Statistic::FAI}) {
            EXPECT_THROW(prepare_score(in, view, t, 2, Factors::All), LinAlgError);
            EXPECT_THROW(prepare_score(in, view, t, 2, Factors::Tested), LinAlgError);
            EXPECT_THROW(prepare_score(in, view, t, 2, Factors::None), LinAlgError);
        }
    }
}

TEST(EnginePrepare, ParaLengthFromTheBoundsCount) {
    // The counts sit on both sides of each step: 6 and 11 are the last before the length grows, 7
    // and 12 the first after.
    for (auto [n, expect] : std::vector<std::pair<std::size_t, int>>{{6, 1}, {7, 2}, {11, 2}, {12, 3}}) {
        PlainInputs in = random_inputs(static_cast<Index>(n), 1, 2);
        FixedRandom rnd;
        EXPECT_EQ(prepare(in, rnd).para_length, expect) << n;
    }
}

TEST(EnginePrepare, ComponentCountIsALeadingBound) {
    // The count acts like the end of a Python slice. Too large a value is cut to the size, a
    // negative one counts from the end (-1 of 5 is 4), and one beyond the start gives 0.
    EXPECT_EQ(leading(2, 5), 2);
    EXPECT_EQ(leading(9, 5), 5);
    EXPECT_EQ(leading(-1, 5), 4);
    EXPECT_EQ(leading(-7, 5), 0);
    PlainInputs in = hand_inputs();
    in.data = Matrix::Zero(1, 3);
    in.low = in.high = {1, 0, 0};
    in.kk = 3;
    FixedRandom rnd;
    TestSetup s = prepare(in, rnd);
    EXPECT_EQ(s.C_.cwiseAbs().maxCoeff(), 0.0);  // k = m: nothing outside the retained subspace
    // With all three components retained, the last entry is its eigenvalue plus 1e-5, times the T2
    // limit of 10.
    EXPECT_DOUBLE_EQ(s.II[2], (0.25 + 1e-5) * 10);  // no QCUL_99 entry
    // Now -1 keeps two of the three components, so the last entry of II becomes the SPE limit, 2.
    in.kk = -1;
    s = prepare(in, rnd);
    EXPECT_EQ(s.selectVec.cols(), 2);
    EXPECT_EQ(s.II[2], 2.0);
}

TEST(EnginePrepare, LoadingsWithAnotherRowCountTakeTheOtherProduct) {
    PlainInputs in = hand_inputs();
    in.data = Matrix::Zero(1, 3);
    in.low = in.high = {1, 0, 0};
    Matrix v(2, 3);
    // The two rows are orthonormal, so v' v is a 3 x 3 projection that fits the three variables
    // although the loadings have two rows.
    v << 0.6, 0.8, 0.0, 0.0, 0.0, 1.0;
    in.matrices["featVec"] = v;
    in.kk = 3;  // P P^T is 2 x 2; P^T P is 3 x 3
    FixedRandom rnd;
    const TestSetup s = prepare(in, rnd);
    EXPECT_LT((s.C_ - (Matrix::Identity(3, 3) - v.transpose() * v)).cwiseAbs().maxCoeff(), 1e-15);
    // Two columns leave a 2 x 2 matrix, so both products are 2 x 2 and cannot be subtracted from a
    // 3 x 3 identity.
    in.kk = 2;  // neither product fits
    EXPECT_THROW(prepare(in, rnd), ShapeError);
}

TEST(EnginePrepare, MissingMemberAndFactorFailures) {
    FixedRandom rnd;
    // A fresh set of inputs is built for each key, so exactly one member is missing and the
    // reported name cannot come from an earlier round.
    for (const char* key : {"Train_X_std", "Train_X_mean", "featValue"}) {
        PlainInputs in = hand_inputs();
        in.data = Matrix::Zero(1, 3);
        in.low = in.high = {1, 0, 0};
        in.vectors.erase(key);
        try {
            prepare(in, rnd);
            // Reached when prepare returns normally; without this line a missing error would let
            // the test pass.
            ADD_FAILURE() << key;
        } catch (const KeyError& e) {
            EXPECT_STREQ(e.what(), key);
        }
    }
    PlainInputs in = hand_inputs();
    in.data = Matrix::Zero(1, 3);
    in.low = in.high = {1, 0, 0};
    in.numbers["QCUL_99"] = 0.0;
    EXPECT_THROW(prepare(in, rnd), LinAlgError);  // singular diag(II)
    // Each fault is undone before the next one is set. Otherwise the zero limit could raise the
    // same LinAlgError and hide whether the negative eigenvalue is refused.
    in.numbers["QCUL_99"] = 2.0;
    in.vectors["featValue"] = vec({-1, 1, 1});
    EXPECT_THROW(prepare(in, rnd), LinAlgError);  // no Cholesky factor
    in.vectors["featValue"] = vec({4, 1, 0.25});
    // Two low bounds against three high ones and three variables.
    in.low = {1, 0};
    EXPECT_THROW(prepare(in, rnd), ShapeError);
}

TEST(EngineEvaluate, SpeHandCase) {
    // See the Python hand case: 2 of 3 rows name the faulted variable, one row raises a false alarm.
    PlainInputs in = hand_inputs();
    in.type = Statistic::SPE;
    in.data.resize(3, 3);
    // The fault adds 1.5 to the third variable. Row 0 becomes 31.5 and row 1 becomes 31.75, but
    // row 2 goes from 28.5 to exactly the mean of 30, so its fault is invisible and stays unnamed.
    in.data << 10, 20, 30, 10, 21, 30.25, 10, 20, 28.5;
    // Equal low and high bounds fix the size of the fault, whatever the uniform draw is.
    in.low = in.high = {0, 0, 1.5};
    FixedRandom rnd;
    const Evaluation ev = evaluate(in, rnd, 4);
    const EvaluationResult& r = ev.result;
    EXPECT_FALSE(r.rates_are_integer_zeros);
    // Two of the three rows name the faulted variable, hence 0.667. The single false alarm is
    // spread over 3 rows times 2 unfaulted variables, 1/6 or 0.167, and stands at the faulted
    // variable's place.
    EXPECT_EQ(r.fdr_variable, (std::vector<double>{0, 0, 0.667}));
    EXPECT_EQ(r.far_variable, (std::vector<double>{0, 0, 0.167}));
    // The mean absolute error per column of the table below: 1 / 3 = 0.333 for the second variable
    // and (0 + 0.25 + 1.5) / 3 = 0.583 for the third.
    EXPECT_EQ(r.Reconstruction_precision, (std::vector<double>{0, 0.333, 0.583}));
    // Row by row, the estimated fault minus the inserted one. Row 1 is estimated at 1 and 1.75
    // against 0 and 1.5, which leaves 1 and 0.25; the unnamed row 2 leaves -1.5.
    const std::vector<double> err{0, 0, 0, 0, 1, 0.25, 0, 0, -1.5};
    for (Index i = 0; i < 3; ++i)
        for (Index j = 0; j < 3; ++j) EXPECT_EQ(r.error(i, j), err[static_cast<std::size_t>(i * 3 + j)]) << i << "," << j;
    EXPECT_EQ(rnd.uniform_draws, 3u);  // one draw per row
}

TEST(EngineEvaluate, RoundedRates) {
    EXPECT_EQ(numeric::round3(2.0 / 3.0), 0.667);
    EXPECT_EQ(numeric::round3(1.0 / 1.000001), 1.0);
    // Ties go to the even digit: 62.5 thousandths become 62, and 63.5 become 64. Rounding halves
    // up would give 0.063 for the first.
    EXPECT_EQ(numeric::round3(0.0625), 0.062);
    EXPECT_EQ(numeric::round3(0.0635), 0.064);
}

TEST(EngineEvaluate, NoFaultedVariableAndEveryVariableFaulted) {
    FixedRandom rnd;
    PlainInputs in = hand_inputs();
    in.type = Statistic::FAI;
    in.data.resize(2, 3);
    in.data << 10, 20, 30, 11, 19, 31;
    in.low = {0, 0, 0};
    in.high = {1, 1, 1};
    // No bound is faulted, so there is nothing to detect. The flag tells the caller that the rates
    // are plain zeros rather than computed fractions.
    in.nfv = 0;
    EvaluationResult r = evaluate(in, rnd, 2).result;
    EXPECT_TRUE(r.rates_are_integer_zeros);
    EXPECT_EQ(r.far_variable, (std::vector<double>{0, 0, 0}));

    in.low = {2, 1, 0.5};
    in.high = {4, 2, 1};
    // With all three variables faulted there is no unfaulted one to raise a false alarm, so the
    // rates must be zeros and not the result of a division by zero.
    in.nfv = 3;
    in.limit = 0.5;
    r = evaluate(in, rnd, 2).result;
    EXPECT_FALSE(r.rates_are_integer_zeros);
    EXPECT_EQ(r.far_variable, (std::vector<double>{0, 0, 0}));
}

TEST(EngineEvaluate, FaultConfigurationErrorsAndNoRows) {
    FixedRandom rnd;
    PlainInputs in = hand_inputs();
    in.data.resize(1, 3);
    in.data << 10, 20, 30;
    in.low = in.high = {0, 0, 1.5};
    // One bound is nonzero. Claiming 2 faulted variables asks for one that does not exist, while
    // claiming 0 below leaves one too many; the two mismatches raise different errors.
    in.nfv = 2;
    EXPECT_THROW(evaluate(in, rnd, 1), IndexError);
    in.nfv = 0;
    EXPECT_THROW(evaluate(in, rnd, 1), ShapeError);
    in.data.resize(0, 3);
    EXPECT_THROW(evaluate(in, rnd, 1), ZeroDivisionError);  // the loop does not run, so nothing else fails
}

TEST(EngineEvaluate, MissingKFailsOnlyWhereTheBackwardSearchRuns) {
    FixedRandom rnd;
    PlainInputs in = hand_inputs();
    // K alone is removed; the number of retained components used by the statistic comes from kk
    // and is still there.
    in.K.reset();
    in.type = Statistic::FAI;
    in.low = in.high = {0, 0, 1.5};
    in.data.resize(2, 3);
    // Both rows sit at the mean, so after the fault is added just the third variable is out, and K
    // is not asked for.
    in.data << 10, 20, 30, 10, 20, 30;
    EXPECT_NO_THROW(evaluate(in, rnd, 2));
    in.data << 10, 20, 30, 10, 24, 30;  // second row: two variables out
    EXPECT_THROW(evaluate(in, rnd, 2), DeferredError);
    // The same rows with T2 do not read K, so its absence goes unnoticed even with two variables
    // out.
    in.type = Statistic::T2;
    EXPECT_NO_THROW(evaluate(in, rnd, 2));
}

TEST(EngineEvaluate, IdenticalForAnyThreadCount) {
    for (Statistic type : {Statistic::FAI, Statistic::SPE, Statistic::T2}) {
        std::vector<EvaluationResult> results;
        for (std::size_t threads : {1u, 2u, 5u, 16u}) {
            // Inputs and random source are rebuilt with the same seeds in each round, so the
            // thread count is all that differs between results.
            PlainInputs in = random_inputs(8, 11, 2000);
            in.type = type;
            in.limit = 1.0;
            in.lock = {7};
            SeededRandom rnd;
            results.push_back(evaluate(in, rnd, threads).result);
        }
        for (std::size_t i = 1; i < results.size(); ++i) {
            // The comparison is exact on purpose: a sum taken in an order that depends on the
            // threads would differ in its last bits and fail here.
            EXPECT_EQ(results[i].fdr_variable, results[0].fdr_variable);
            EXPECT_EQ(results[i].far_variable, results[0].far_variable);
            EXPECT_EQ(results[i].Reconstruction_precision, results[0].Reconstruction_precision);
            for (Index row = 0; row < results[0].N; ++row)
                for (Index j = 0; j < results[0].m; ++j) ASSERT_EQ(results[i].error(row, j), results[0].error(row, j));
        }
        // the rows did name variables, so the comparison covers the isolation
        EXPECT_GT(results[0].fdr_variable[1] + results[0].fdr_variable[3] + results[0].far_variable[1], 0.0)
            << static_cast<int>(type);
    }
}

TEST(EngineEvaluate, ResamplingReadsTheDrawnRows) {
    PlainInputs in = hand_inputs();
    in.data.resize(2, 3);
    // With the fault of 6, the first row becomes 18, or 4 standard deviations from the mean of 10,
    // and the second becomes exactly 10.
    in.data << 12, 20, 30, 4, 20, 30;
    in.low = in.high = {6, 0, 0};
    in.resample = true;
    in.nsample = 5;  // rows 0, 1, 0, 1, 0
    FixedRandom rnd;
    const Evaluation ev = evaluate(in, rnd, 3);
    ASSERT_EQ(ev.result.N, 5);
    for (Index i = 0; i < 5; ++i) EXPECT_EQ(rounded_test_data(ev.setup, i, 0), i % 2 ? 4.0 : 12.0);
    // The drawn rows are 0, 1, 0, 1, 0; the three copies of row 0 show the fault, which gives 3 /
    // 5.
    EXPECT_EQ(ev.result.fdr_variable[0], 0.6);  // the row of 4 cancels the fault
}

TEST(Parallel, FirstFailingSampleInRowOrderWins) {
    for (std::size_t threads : {1u, 3u, 16u}) {
        try {
            // The three failures are of different types, and the lowest index, 4321, must win even
            // when another worker reaches 77777 or 90000 sooner. A runtime_error would escape the
            // catch below and fail the test.
            for_each_sample(100000, threads, [](std::size_t, Index i) {
                if (i == 77777) throw std::runtime_error("late");
                if (i == 4321) throw std::logic_error("first");
                if (i == 90000) throw IndexError("later");
            });
            ADD_FAILURE();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "first");
        }
    }
}

TEST(Parallel, EverySampleOnceAndThreadsFromTheEnvironment) {
    // 10007 is not a multiple of 7, so the work cannot be shared out evenly. Plain ints suffice
    // because each index belongs to one worker and is read after the run.
    std::vector<int> seen(10007, 0);
    for_each_sample(10007, 7, [&](std::size_t, Index i) { ++seen[static_cast<std::size_t>(i)]; });
    for (int v : seen) EXPECT_EQ(v, 1);
    setenv("QUORVEL_THREADS", "3", 1);
    EXPECT_EQ(thread_count(), 3u);
    // Text that is not a number must not give zero threads; a count of at least 1 comes back
    // instead.
    setenv("QUORVEL_THREADS", "zero", 1);
    EXPECT_GE(thread_count(), 1u);
    // The variable belongs to the whole process, so it is removed lest later tests inherit it.
    unsetenv("QUORVEL_THREADS");
}

TEST(Parallel, TheStopCheckStopsTheWorkers) {
    // Its stop ends the run with Stopped; an exception of the check itself ends it with that.
    struct CheckFailed {};
    for (const bool throws : {false, true}) {
        std::atomic<Index> done{0};
        int asked = 0;
        const auto slow = [&](std::size_t, Index) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            ++done;
        };
        const StopCheck check = [&] {
            if (++asked < 3) return false;
            if (throws) throw CheckFailed{};
            return true;
        };
        if (throws)
            EXPECT_THROW(for_each_sample(1'000'000, 4, slow, check), CheckFailed);
        else
            EXPECT_THROW(for_each_sample(1'000'000, 4, slow, check), Stopped);
        EXPECT_EQ(asked, 3) << throws;  // not asked again once it said stop
        EXPECT_LT(done.load(), 1'000'000) << throws;
    }
    // a check that never says stop changes nothing
    std::vector<int> seen(5000, 0);
    for_each_sample(5000, 3, [&](std::size_t, Index i) { ++seen[static_cast<std::size_t>(i)]; }, [] { return false; });
    for (int v : seen) EXPECT_EQ(v, 1);
}

TEST(Parallel, ACallerThatWorksStillWatches) {
    // A caller that takes samples itself asks the check between its takes, on one thread too
    // (where it is the only worker), and its stop ends the run as a watching caller's does.
    for (std::size_t threads : {1u, 4u}) {
        WorkerPool pool(threads);
        std::atomic<Index> done{0};
        int asked = 0;
        RunOptions options;
        options.block = 1;
        options.caller_works = true;
        options.stop = [&] { return ++asked >= 3; };
        EXPECT_THROW(pool.run(1'000'000, [&](std::size_t, Index) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            ++done;
        }, options), Stopped);
        EXPECT_EQ(asked, 3) << threads;
        EXPECT_LT(done.load(), 1'000'000) << threads;
    }
}

TEST(Parallel, APoolGivenBackIsLentAgainWithItsThreads) {
    // A call's pool, given back, serves the next call that asks for as many threads, its helpers
    // already started; another call at the same time, or one asking for another count, gets its own.
    const auto each_once = [](WorkerPool& pool) {
        std::vector<std::atomic<int>> seen(1000);
        RunOptions options;
        options.block = 1;
        pool.run(1000, [&](std::size_t, Index i) { ++seen[static_cast<std::size_t>(i)]; }, options);
        for (const auto& v : seen) ASSERT_EQ(v.load(), 1);
    };
    std::unique_ptr<WorkerPool> a = lend_pool(7);
    WorkerPool* first = a.get();
    each_once(*a);
    give_back(std::move(a));
    std::unique_ptr<WorkerPool> b = lend_pool(7), c = lend_pool(7), d = lend_pool(6);
    EXPECT_EQ(b.get(), first);
    EXPECT_NE(c.get(), first);
    EXPECT_EQ(c->threads(), 7u);
    EXPECT_EQ(d->threads(), 6u);
    each_once(*b);
    each_once(*c);
    give_back(std::move(b));
    give_back(std::move(c));
    give_back(std::move(d));
    {
        const LentPool lent(7);
        each_once(*lent);
    }
}

TEST(Parallel, APoolMadeBeforeAForkWorksInTheChild) {
    // The child has none of the pool's threads (and their lock in whatever state they left it):
    // a run there, with a caller that only watches (the helpers do all the work), must start
    // threads of its own rather than wait for the parent's, and so must a pool lent again there.
    // The child runs under an alarm and the parent kills it at a limit, so a hang fails the test.
    const auto sums_right = [](WorkerPool& pool, bool watched) {
        constexpr Index n = 20000;
        std::vector<std::atomic<int>> seen(n);
        RunOptions options;
        options.block = 16;
        if (watched) options.stop = [] { return false; };
        pool.run(n, [&](std::size_t, Index i) { ++seen[static_cast<std::size_t>(i)]; }, options);
        return std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& v) { return v.load() == 1; });
    };
    auto kept = std::make_unique<WorkerPool>(3);
    ASSERT_TRUE(sums_right(*kept, true));
    std::unique_ptr<WorkerPool> lent = lend_pool(2);
    ASSERT_TRUE(sums_right(*lent, false));
    give_back(std::move(lent));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(30);
        bool ok = sums_right(*kept, true) && sums_right(*kept, false) && sums_right(*kept, true);
        {
            const LentPool again(2);
            ok = ok && sums_right(*again, true);
        }
        kept.reset();  // a parent's threads are not joined here
        ::_exit(ok ? 0 : 3);
    }
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; waited < 600 && ended == 0; ++waited) {
        ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the forked child hangs";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(sums_right(*kept, true));  // the parent's threads serve it still
}

TEST(Parallel, TheCallersStopFlagReachesTheWorkers) {
    // A run inside a StopScope: once the flag is set, samples not yet begun are skipped and the
    // run ends with Stopped; the workers see the same scope inside their samples.
    WorkerPool pool(4);
    std::atomic<bool> flag{false};
    std::atomic<Index> done{0};
    std::atomic<bool> scoped{true};
    const StopScope scope(flag);
    EXPECT_THROW(pool.run(1'000'000, [&](std::size_t, Index i) {
        if (stop_flag() != &flag) scoped = false;
        if (i == 1000) flag.store(true);
        ++done;
    }), Stopped);
    EXPECT_TRUE(scoped.load());
    EXPECT_LT(done.load(), 1'000'000);
}

TEST(Parallel, OnePoolServesRunsOfEveryShape) {
    // The passes of one evaluation: blocks of rows, one task per column, spans of a table;
    // with and without a watching caller. Every index once, every worker id in range.
    WorkerPool pool(6);
    // A worker id is never in two samples at once (its scratch is its own).
    struct Shape {
        Index n, block;
        bool watched, caller_works;
    };
    for (const Shape& shape : {Shape{10007, 64, true, false}, Shape{14, 1, false, false}, Shape{3, 64, false, false},
                               Shape{200000, 4096, false, false}, Shape{1, 1, true, false}, Shape{0, 64, false, false},
                               Shape{5000, 7, true, false}, Shape{5000, 7, true, true}, Shape{12, 1, true, true},
                               Shape{1, 1, true, true}, Shape{3000, 1, false, true}}) {
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(shape.n));
        const std::size_t workers = pool.workers_for(shape.n, shape.block);
        std::vector<std::atomic<int>> busy(workers);
        std::atomic<bool> bad_id{false};
        RunOptions options;
        options.block = shape.block;
        options.caller_works = shape.caller_works;
        if (shape.watched) options.stop = [] { return false; };
        pool.run(shape.n, [&](std::size_t w, Index i) {
            if (w >= workers || busy[w]++ != 0) bad_id = true;
            ++seen[static_cast<std::size_t>(i)];
            if (w < workers) --busy[w];
        }, options);
        for (const auto& v : seen) ASSERT_EQ(v.load(), 1) << shape.n << "/" << shape.block;
        EXPECT_FALSE(bad_id) << shape.n << "/" << shape.block;
    }
}

TEST(Parallel, TheLeadFeedsTheWorkersAndItsErrorComesFirst) {
    // The lead publishes how far the workers may go, as the draws do.
    for (std::size_t threads : {1u, 4u, 15u}) {
        WorkerPool pool(threads);
        std::atomic<Index> ready{0};
        std::vector<int> fed(50000, 0), used(50000, 0);
        RunOptions options;
        options.lead = [&] {
            for (Index i = 0; i < 50000; ++i) {
                fed[static_cast<std::size_t>(i)] = 1;
                if (i % 1000 == 999) {
                    ready.store(i + 1, std::memory_order_release);
                    ready.notify_all();
                }
            }
        };
        pool.run(50000, [&](std::size_t, Index i) {
            for (Index r = ready.load(std::memory_order_acquire); r <= i; r = ready.load(std::memory_order_acquire))
                ready.wait(r, std::memory_order_acquire);
            used[static_cast<std::size_t>(i)] = fed[static_cast<std::size_t>(i)];
        }, options);
        for (int v : used) ASSERT_EQ(v, 1) << threads;

        // A failing lead ends the run with its own error, ahead of the samples' errors.
        struct LeadFailed {};
        options.lead = [] { throw LeadFailed{}; };
        options.stop = [] { return false; };
        EXPECT_THROW(pool.run(50000, [](std::size_t, Index i) {
            if (i == 0) throw std::runtime_error("sample");
        }, options), LeadFailed) << threads;
        // and the pool still works afterwards
        std::atomic<Index> count{0};
        pool.run(1000, [&](std::size_t, Index) { ++count; });
        EXPECT_EQ(count.load(), 1000);
    }
}

// Draws from a stream that fails on its third batch.
struct FailingRandom : SeededRandom {
    int calls = 0;
    std::vector<double> uniform01(std::size_t count) override {
        // The count rises before the throw, so it reads 3 after the failure, and a further request
        // would show as 4.
        if (++calls == 3) throw std::runtime_error("no more draws");
        return SeededRandom::uniform01(count);
    }
};

TEST(EngineEvaluate, AFailedDrawEndsTheEvaluationWithItsError) {
    for (std::size_t threads : {1u, 3u, 16u}) {
        // The run must be long enough to ask for a third batch of draws, otherwise the failure
        // would not occur.
        PlainInputs in = random_inputs(8, 11, 20000);
        in.type = Statistic::SPE;
        in.limit = 1.0;
        FailingRandom rnd;
        try {
            evaluate(in, rnd, threads);
            ADD_FAILURE() << threads;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no more draws");
        }
        EXPECT_EQ(rnd.calls, 3);  // nothing drawn after the failure
    }
}

namespace {

// Storage for the diagnosis of N rows of m variables.
struct Diagnosed {
    // N and m come before the arrays whose layout they describe. Per-variable arrays are row by
    // row, so the value for row i and variable j is at i * m + j.
    Index N, m;
    std::vector<double> statistic, rbc, fault, reconstructed;
    // Plain bool arrays, because vector<bool> packs its bits: it has no bool pointer to hand out,
    // and workers writing neighbouring rows would touch the same byte. They start uninitialised,
    // so they may be read only after a run has filled them.
    std::unique_ptr<bool[]> alarm, isolated;
    Diagnosed(Index n, Index vars)
        : N(n), m(vars), statistic(n), rbc(n * vars), fault(n * vars), reconstructed(n),
          alarm(new bool[n]), isolated(new bool[n * vars]) {}
    // Pointers to where a block's output starts. Per-row arrays move by from and per-variable ones
    // by from * m: row 100 of 14 variables starts at 1400. The storage stays owned here and must
    // outlive the run.
    DiagnosisRows rows(Index from) {
        return {statistic.data() + from, alarm.get() + from, rbc.data() + from * m, isolated.get() + from * m,
                fault.data() + from * m, reconstructed.data() + from};
    }
    // Exact equality of all six outputs, which presumes that both objects have the same N and m.
    bool same(const Diagnosed& o) const {
        return statistic == o.statistic && rbc == o.rbc && fault == o.fault && reconstructed == o.reconstructed &&
               std::equal(alarm.get(), alarm.get() + N, o.alarm.get()) &&
               std::equal(isolated.get(), isolated.get() + N * m, o.isolated.get());
    }
};

// The rows of `data` diagnosed in `blocks` blocks on a pool of `threads`.
Diagnosed diagnose_rows(PlainInputs& in, const Matrix& data, DiagnoseOptions options, std::size_t threads,
                        Index blocks = 1) {
    // One Diagnoser serves all the blocks, so a cut into blocks also checks that nothing carries
    // over from one run to the next. K must be set in the inputs.
    Diagnoser d(in, data.cols(), *in.K, options);
    Diagnosed out(data.rows(), data.cols());
    WorkerPool pool(threads);
    // Rounded up so that no row is left over: 10 rows in 4 blocks give a step of 3 and blocks of
    // 3, 3, 3 and 1.
    const Index step = (data.rows() + blocks - 1) / blocks;
    for (Index b = 0; b < data.rows(); b += step) {
        const Index e = std::min(b + step, data.rows());
        // The block is a window into the full matrix, so it starts b rows down while the step
        // between columns stays data.rows(). Using the block's own height there would read the
        // wrong cells.
        d.run(DataView{data.data() + b, e - b, data.cols(), 1, data.rows()}, out.rows(b), pool);
    }
    return out;
}

// 14 variables; row i carries a bias of 4 standard deviations on variable i % 14.
Matrix biased_rows(PlainInputs& in) {
    // Works on a copy, so the rows in the inputs keep their values. The bias follows the column's
    // own standard deviation, which makes it equally large in scaled units for each variable.
    Matrix data = in.data;
    const Vector& sd = in.vectors["Train_X_std"];
    for (Index i = 0; i < data.rows(); ++i) data(i, i % data.cols()) += 4.0 * sd[i % data.cols()];
    return data;
}

}  // namespace

// A row handed to diagnose is isolated exactly as the model test isolates that faulty sample:
// the same set and the same estimate, bit for bit.
TEST(Diagnose, EngineMethodIsTheEnginesOwnIsolation) {
    for (auto [type, limit] : {std::pair{Statistic::FAI, 5.0}, {Statistic::SPE, 15.0}, {Statistic::T2, 2.0}}) {
        PlainInputs in = random_inputs(14, 9, 300);
        const Matrix data = biased_rows(in);
        // The preparation must read the very rows that are diagnosed, so the biased copy replaces
        // the original ones.
        in.data = data;
        in.type = type;
        in.limit = limit;
        // Zero bounds and nfv = 0 keep prepare from adding a fault of its own on top of the bias;
        // otherwise the two sides would isolate different rows.
        in.low.assign(14, 0.0);
        in.high.assign(14, 0.0);
        in.nfv = 0;
        const Diagnosed got = diagnose_rows(in, data, {type, DiagnoseMethod::Engine, limit, 0.99}, 2);

        SeededRandom rnd;
        const TestSetup s = prepare(in, rnd);
        // Takes the factors that the setup has chosen for the tested statistic, so one code path
        // covers all three.
        const isolation::LarsFactors factors(s.lars_X(), s.lars_D(), s.lars_DIAG());
        const auto lock = Deferred<std::vector<Index>>::of({});
        const auto K = Deferred<long>::of(*in.K);
        const Diagnosis engine(s, factors, lock, K);
        IsolationWorkspace ws;
        SampleIsolation iso;
        Vector y(14);
        Index named = 0;
        for (Index i = 0; i < s.N; ++i) {
            // Fills y with the scaled row, which is what isolate_sample expects; it has to be
            // refreshed for each i.
            s.scaled_row(i, y);
            engine.isolate_sample(y, iso, ws);
            // The isolation lists variables in its own order, while the flags are read off in
            // ascending order, so the list is sorted before the two are compared.
            std::vector<Index> want = iso.index, have;
            std::sort(want.begin(), want.end());
            for (Index j = 0; j < 14; ++j)
                if (got.isolated[i * 14 + j]) have.push_back(j);
            ASSERT_EQ(have, want) << "row " << i;
            EXPECT_EQ(got.alarm[i], !want.empty()) << "row " << i;
            // The estimate is in scaled units; multiplying by the standard deviation brings it to
            // the units of the data, in which the diagnosis reports.
            for (Index j : want) EXPECT_EQ(got.fault[i * 14 + j], iso.beta_row[j] * s.std[j]) << "row " << i;
            named += !want.empty();
        }
        EXPECT_GT(named, 90) << static_cast<int>(type) << " " << named;  // the comparison covers real isolations
    }
}

TEST(Diagnose, IdenticalForAnyThreadCountAndAnyCutIntoBlocks) {
    for (Statistic type : {Statistic::FAI, Statistic::SPE, Statistic::T2})
        for (DiagnoseMethod method : {DiagnoseMethod::Engine, DiagnoseMethod::Rbc}) {
            PlainInputs in = random_inputs(14, 4, 700);
            const Matrix data = biased_rows(in);
            // The limits are those of the isolation test above, chosen per statistic since the
            // three have different scales.
            const DiagnoseOptions options{type, method, type == Statistic::SPE ? 15.0 : type == Statistic::FAI ? 5.0 : 2.0, 0.99};
            const Diagnosed one = diagnose_rows(in, data, options, 1);
            // Threads and cuts vary both together and apart: 3 threads on one block, 5 threads on
            // 4 blocks of 175 rows, and a single thread on 7 blocks of 100, where a difference
            // could come just from the cut.
            for (auto [threads, blocks] : {std::pair<std::size_t, Index>{3, 1}, {5, 4}, {1, 7}})
                EXPECT_TRUE(one.same(diagnose_rows(in, data, options, threads, blocks)))
                    << static_cast<int>(type) << " " << static_cast<int>(method) << " " << threads;
        }
}

TEST(Diagnose, RefusesWhatItCannotTake) {
    PlainInputs in = random_inputs(6, 2, 20);
    Matrix data = in.data;
    // The model has 6 variables, so 5 columns are refused by the constructor, before any data is
    // seen.
    EXPECT_THROW(Diagnoser(in, 5, 2, {}), ShapeError);
    // The last option must stay below 1, and the limit must be a number; each call breaks one of
    // the two and keeps the other valid.
    EXPECT_THROW(Diagnoser(in, 6, 2, {Statistic::FAI, DiagnoseMethod::Engine, 1.0, 1.0}), ValueError);
    EXPECT_THROW(Diagnoser(in, 6, 2, {Statistic::FAI, DiagnoseMethod::Engine, NAN, 0.9}), ValueError);
    // Row and column in the message count from 0. The rows go in as one block, so the row number
    // in the block is also the one in the matrix.
    data(13, 4) = INFINITY;
    try {
        diagnose_rows(in, data, {Statistic::SPE, DiagnoseMethod::Rbc, 1.0, 0.99}, 3);
        FAIL() << "no error for a value that is not finite";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "row 13 of the data has a value that is not finite in column 4");
    }
}

// Rows with missing cells. With the identity as loadings, K = 1 and the residual variable
// missing, the trimmed-score estimate is the first cell itself and T2 keeps the complete value.
TEST(Missing, IdentityLoadingsGiveTheObservedScore) {
    PlainInputs in;
    in.vectors["Train_X_mean"] = Vector::Zero(3);
    in.vectors["Train_X_std"] = Vector::Ones(3);
    in.vectors["featValue"] = (Vector(3) << 4.0, 1.0, 1.0).finished();
    in.matrices["featVec"] = Matrix::Identity(3, 3);
    in.numbers["T2CUL_99"] = 9.0;
    in.numbers["QCUL_99"] = 5.0;
    Matrix rows(2, 3);
    rows << 1.5, -0.5, std::nan(""), 0.25, std::nan(""), std::nan("");
    const DataView view{rows.data(), 2, 3, 1, 2};
    WorkerPool pool(2);
    TestSetup s = prepare_score(in, view, Statistic::T2, 1, Factors::None);
    Vector out = score_rows(s, pool);
    std::vector<std::int32_t> counts(2);
    MissingReport report;
    report.count = counts.data();
    score_missing(s, pool, out.data(), MissingMode::Estimate, report);
    EXPECT_NEAR(out[0], 1.5 * 1.5 / (4.0 + 1e-5), 1e-12);
    EXPECT_TRUE(std::isnan(out[1]));  // one cell observed: fewer than K + 1
    EXPECT_EQ(report.rows, 2);
    EXPECT_EQ(report.unscored, 1);
    EXPECT_EQ(counts, (std::vector<std::int32_t>{1, 2}));
    // SPE of the observed residual cell, carried from one residual degree of freedom to two
    s = prepare_score(in, view, Statistic::SPE, 1, Factors::None);
    out = score_rows(s, pool);
    score_missing(s, pool, out.data(), MissingMode::Estimate, report);
    const double u = (std::cbrt(0.25 / (1.0 + 1e-5)) - (1.0 - 2.0 / 9.0)) / std::sqrt(2.0 / 9.0);
    const double v = 1.0 - 2.0 / 18.0 + u * std::sqrt(2.0 / 18.0);
    EXPECT_NEAR(out[0], (2.0 + 2e-5) * v * v * v, 1e-9);
}

// The regression of a pattern with every cell observed is the model's own projection: carried to
// its own moments it gives each row's complete statistic.
TEST(Missing, AllObservedPatternIsTheCompleteStatistic) {
    for (const Statistic t : {Statistic::T2, Statistic::SPE, Statistic::FAI}) {
        PlainInputs in = random_inputs(7, 11, 20);
        const DataView view = in.data_origin();
        WorkerPool pool(1);
        const TestSetup s = prepare_score(in, view, t, 3, Factors::None);
        const Vector complete = score_rows(s, pool);
        std::vector<Index> all(7);
        for (Index j = 0; j < 7; ++j) all[static_cast<std::size_t>(j)] = j;
        MissingPattern p = missing_pattern(s, all);
        ASSERT_TRUE(p.scorable);
        carry_to(p, p.g, p.h);
        Vector y(7), tau(6);
        for (Index i = 0; i < 20; ++i) {
            s.scaled_row(i, y);
            EXPECT_NEAR(missing_statistic(p, s, y.data(), y.data(), tau.data(), nullptr), complete[i],
                        1e-10 * (1.0 + complete[i]))
                << static_cast<int>(t) << " " << i;
        }
    }
}

// A pattern's moments, a1 = tr(W S) and a2 = tr(W S W S) of its raw statistic z^T W z under
// the model, against W and S_OO = Po Lambda Po^T formed whole on the observed cells, and its
// regression R against Lambda_A Pa^T Pa (Pa^T S_OO Pa)^-1: on a spread of eigenvalues and on one
// whose residual ones are so small that the short forms cancel; patterns of a few cells missing
// (corrections of the complete pattern), of none, and of more than those corrections take.
TEST(Missing, PatternMomentsAreThoseOfTheWholeQuadraticForm) {
    struct Case {
        const char* name;
        double residual;  // the eigenvalues past the third
    };
    constexpr Index m = 14;
    for (const Case c : {Case{"spread", -1.0}, Case{"tiny residual", 1e-7}}) {
        for (const Statistic t : {Statistic::T2, Statistic::SPE, Statistic::FAI}) {
            PlainInputs in = random_inputs(m, 17, 10);
            if (c.residual > 0.0) {
                Vector lam = in.vectors["featValue"];
                lam.head(3) << 40.0, 20.0, 10.0;
                lam.tail(m - 3).setConstant(c.residual);
                in.vectors["featValue"] = lam;
            }
            const DataView view = in.data_origin();
            const TestSetup s = prepare_score(in, view, t, 3, Factors::None);
            std::vector<Index> all(m);
            for (Index j = 0; j < m; ++j) all[static_cast<std::size_t>(j)] = j;
            for (const std::vector<Index>& observed :
                 {std::vector<Index>{0, 1, 2, 4, 5, 7, 8, 9, 10, 11, 12, 13}, std::vector<Index>{1, 3, 4, 6, 10},
                  std::vector<Index>{0, 2, 3, 5, 6, 7, 8, 9, 11, 12}, std::vector<Index>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13}, all}) {
                const MissingPattern p = missing_pattern(s, observed);
                ASSERT_TRUE(p.scorable) << c.name;
                const auto mo = static_cast<Index>(observed.size());
                const Index A = s.selectVec.cols(), k = std::min<Index>(s.featValue.size(), s.featVec.cols());
                Matrix Po(mo, k);
                for (Index i = 0; i < mo; ++i) Po.row(i) = s.featVec.row(observed[static_cast<std::size_t>(i)]).head(k);
                const Matrix S = Po * s.featValue.head(k).cwiseMax(0.0).asDiagonal() * Po.transpose();
                const Matrix Pa = Po.leftCols(A);
                const Matrix R = s.featValue.head(A).asDiagonal() * (Pa.transpose() * Pa) *
                                 (Pa.transpose() * S * Pa).inverse();
                EXPECT_LT((p.R - R).cwiseAbs().maxCoeff(), 1e-10 * R.cwiseAbs().maxCoeff()) << c.name << " " << mo;
                const Matrix H = Pa * p.R * Pa.transpose();  // z -> Pa tau
                const Matrix E = Matrix::Identity(mo, mo) - H;
                const Matrix W = Pa * p.R.transpose() * p.weight.cwiseMax(0.0).asDiagonal() * p.R * Pa.transpose() +
                                 p.residual * E.transpose() * E;
                const Matrix WS = W * S;
                const double a1 = WS.trace(), a2 = (WS * WS).trace();
                EXPECT_NEAR(p.g, a2 / a1, 1e-9 * a2 / a1) << c.name << " " << static_cast<int>(t) << " " << mo;
                EXPECT_NEAR(p.h, a1 * a1 / a2, 1e-9 * a1 * a1 / a2) << c.name << " " << static_cast<int>(t) << " " << mo;
            }
        }
    }
}

// Rows scored as blocks against each row scored alone through its own pattern (the observed
// cells gathered): more rows with holes than one block holds, unscorable rows among them, the
// data by rows (contiguous cells) and by columns, and loadings that are not quite orthonormal
// (every pattern by its full form).
TEST(Missing, BlocksGiveEachRowsOwnStatistic) {
    for (const double skew : {0.0, 1e-9}) {
        PlainInputs in = random_inputs(11, 23, 1500);
        if (skew > 0.0) in.matrices["featVec"](3, 1) += skew;
        std::mt19937_64 gen(5);
        for (Index i = 0; i < in.data.size(); ++i)
            if (gen() % 6 == 0) in.data.data()[i] = std::nan("");
        for (Index j = 0; j < 8; ++j) in.data(40, j) = std::nan("");  // 3 observed: fewer than K + 1
        const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> by_rows = in.data;
        const DataView views[] = {in.data_origin(), DataView{by_rows.data(), by_rows.rows(), by_rows.cols(), by_rows.cols(), 1}};
        for (const Statistic t : {Statistic::T2, Statistic::SPE, Statistic::FAI}) {
            for (const DataView& view : views) {
                WorkerPool pool(2);
                const TestSetup s = prepare_score(in, view, t, 3, Factors::None);
                Vector out = score_rows(s, pool);
                MissingReport report;
                score_missing(s, pool, out.data(), MissingMode::Estimate, report);
                EXPECT_GT(report.rows, 600);
                EXPECT_EQ(report.unscored, 1);
                std::vector<Index> all(11);
                for (Index j = 0; j < 11; ++j) all[static_cast<std::size_t>(j)] = j;
                MissingPattern complete = missing_pattern(s, all);
                Vector y(11), z(11), tau(6);
                for (Index i = 0; i < in.data.rows(); ++i) {
                    std::vector<Index> observed;
                    for (Index j = 0; j < 11; ++j)
                        if (!std::isnan(in.data(i, j))) observed.push_back(j);
                    if (observed.size() == 11) continue;
                    if (i == 40) {
                        EXPECT_TRUE(std::isnan(out[i]));
                        continue;
                    }
                    MissingPattern p = missing_pattern(s, observed);
                    carry_to(p, complete.g, complete.h);
                    s.scaled_row(i, y);
                    for (std::size_t u = 0; u < observed.size(); ++u) z[static_cast<Index>(u)] = y[observed[u]];
                    const double alone = missing_statistic(p, s, z.data(), y.data(), tau.data(), nullptr);
                    ASSERT_NEAR(out[i], alone, 1e-12 * (1.0 + alone)) << skew << " " << static_cast<int>(t) << " row " << i;
                }
            }
        }
    }
}

// The same bits for any thread count; an infinite cell is named in every mode, a NaN one only
// when refused; with "nan" the rows stay NaN and are counted.
TEST(Missing, ThreadsModesAndRefusals) {
    PlainInputs in = random_inputs(9, 13, 3000);
    std::mt19937_64 gen(3);
    for (Index i = 0; i < in.data.size(); ++i)
        if (gen() % 10 == 0) in.data.data()[i] = std::nan("");
    const DataView view = in.data_origin();
    std::vector<Vector> runs;
    for (const std::size_t threads : {1u, 3u}) {
        WorkerPool pool(threads);
        const TestSetup s = prepare_score(in, view, Statistic::FAI, 3, Factors::None);
        Vector out = score_rows(s, pool);
        MissingReport report;
        score_missing(s, pool, out.data(), MissingMode::Estimate, report);
        EXPECT_GT(report.rows, 1000);
        runs.push_back(out);
    }
    ASSERT_EQ(std::memcmp(runs[0].data(), runs[1].data(), sizeof(double) * 3000), 0);
    WorkerPool pool(2);
    TestSetup s = prepare_score(in, view, Statistic::SPE, 3, Factors::None);
    Vector out = score_rows(s, pool);
    MissingReport report;
    score_missing(s, pool, out.data(), MissingMode::Nan, report);
    EXPECT_EQ(report.unscored, report.rows);
    out = score_rows(s, pool);
    EXPECT_THROW(score_missing(s, pool, out.data(), MissingMode::Raise, report), ValueError);
    in.data(5, 4) = std::numeric_limits<double>::infinity();
    s = prepare_score(in, in.data_origin(), Statistic::SPE, 3, Factors::None);
    for (const MissingMode mode : {MissingMode::Estimate, MissingMode::Nan}) {
        out = score_rows(s, pool);
        try {
            score_missing(s, pool, out.data(), mode, report);
            ADD_FAILURE() << "an infinite cell was taken";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("column 4"), std::string::npos) << e.what();
        }
    }
}
