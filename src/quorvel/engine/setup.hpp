#pragma once
// The once-per-call preparation of the model test: scaled data and fault bounds, and the
// factors of the three monitoring statistics. The per-sample stages only read it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorvel/engine/pca_inputs.hpp"
#include "quorvel/platform/numeric/random.hpp"

namespace quorvel::engine {

struct TestSetup {
    int para_length = 1;       // largest isolated set reconstructed directly
    Vector low_f, high_f;      // fault bounds, in training standard deviations
    Statistic test_type = Statistic::T2;

    // Test data: the caller's rows, optionally resampled through `rows`.
    DataView origin;
    bool original_data = false;      // resampled, and published with the result
    std::vector<std::int64_t> rows;  // empty unless resampled
    Index N = 0;                     // number of test rows
    Index width = 0;                 // columns of the scaled data
    Vector mean, std;                // the model's scaling, one entry per column of the scaled data

    Vector featValue;  // eigenvalues + 1e-5
    Matrix featVec;
    Index numbel_variable = 0;  // m
    Matrix selectVec;           // P, the retained loadings
    Matrix C_;                  // residual projector I - P*P^T

    Matrix X_SPE, D_SPE, DIAG_SPE;
    Matrix DIAG_T2, D_T2, X_T2;
    Vector II;
    Matrix DIAG_Fai, D_Fai, X_Fai;

    double limit_line = 0.0;

    // Reconstruction matrices and their determinants; the same for every sample.
    Matrix M_SPE, M_FAI;
    double det_SPE = 0.0, det_FAI = 0.0;

    // Row i of the test data in engineering units.
    const double* origin_row(Index i) const {
        return origin.row(rows.empty() ? i : static_cast<Index>(rows[static_cast<std::size_t>(i)]));
    }
    // The first out.size() columns of row i scaled by the model, (value - mean) / std.
    void scaled_row(Index i, Vector& out) const {
        const double* o = origin_row(i);
        for (Index j = 0; j < out.size(); ++j) out[j] = (o[origin_col(j)] - mean[j]) / std[j];
    }
    // Offset within a row of the caller's data of the entry that feeds scaled column j (a
    // single column feeds all).
    Index origin_col(Index j) const { return origin.cols == 1 ? 0 : j * origin.col_stride; }

    // The factors (X, D, DIAG) of the tested statistic.
    const Matrix& lars_X() const;
    const Matrix& lars_D() const;
    const Matrix& lars_DIAG() const;
};

// Leading-entries bound of a count n: k above n takes n, a negative k counts from the end.
Index leading(std::int64_t k, Index n);

// Step 4 for the data already in s.origin: the model's mean and std, broadcast to its width.
void prepare_scaling(TestSetup& s, ModelSource& model);
// Which of the statistics' LARS factors X (and SPE's residual projector C, which SPE's score
// form reads) are formed: all of them (the engine), those of s.test_type (a diagnosis names
// variables of that statistic only), or none (score, and C only for SPE).
enum class Factors { All, Tested, None };

// Steps 5 to 9: the eigenstructure and the factors of the three statistics, with the component
// count read (by `read_k`) at step 6, after the eigenstructure. A factor not formed is checked
// as forming it checks it (its shapes, a definite DIAG), so that a model fails the same way.
void prepare_statistics(TestSetup& s, ModelSource& model, const std::function<std::int64_t()>& read_k,
                        Factors factors = Factors::All);

// The reconstruction matrices M_SPE and M_FAI and their determinants, from the factors.
void prepare_reconstruction(TestSetup& s);
// One of them (SPE's, or the combined index's for any other statistic), as that computes it.
Matrix reconstruction_matrix(const TestSetup& s, Statistic statistic);

// The largest isolated set reconstructed directly, by the count n of variables: 1, 2 or 3.
int para_length_of(std::size_t n);

// Runs the preparation steps in order; draws the resampled rows from `random` when asked.
TestSetup prepare(PcaInputs& in, numeric::RandomSource& random);

// Why a setup has no rows to evaluate (N == 0), for the error that says so.
std::string no_rows_reason(const TestSetup& s);

}  // namespace quorvel::engine
