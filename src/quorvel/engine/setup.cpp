#include "quorvel/engine/setup.hpp"

#include <cmath>
#include <functional>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::engine {

namespace {

std::string shape(const Matrix& a) {
    return "(" + std::to_string(a.rows()) + "," + std::to_string(a.cols()) + ")";
}

// The shape check the products of this stage need, and the product with it.
void check_aligned(const Matrix& a, const Matrix& b) {
    if (a.cols() != b.rows())
        throw ShapeError("matmul: shapes " + shape(a) + " and " + shape(b) + " not aligned");
}

Matrix mul(const Matrix& a, const Matrix& b) {
    check_aligned(a, b);
    return a * b;
}

// Element-wise a / b of two vectors; a length-1 operand applies to every entry of the other.
Vector divide(const Vector& a, const Vector& b) {
    if (a.size() == b.size()) return a.array() / b.array();
    if (a.size() == 1) return Vector::Constant(b.size(), a[0]).array() / b.array();
    if (b.size() == 1) return a.array() / b[0];
    throw ShapeError("operands could not be broadcast together with shapes (" + std::to_string(a.size()) +
                     ",) (" + std::to_string(b.size()) + ",)");
}

Index broadcast_width(Index a, Index b) {
    if (a == b || b == 1) return a;
    if (a == 1) return b;
    throw ShapeError("operands could not be broadcast together with shapes (" + std::to_string(a) + ",) (" +
                     std::to_string(b) + ",)");
}

Vector widen(const Vector& v, Index width) {
    return v.size() == width ? v : Vector::Constant(width, v[0]);
}

// I_m - a: an m x m matrix entry by entry, a 1 x 1 matrix from every entry.
bool subtract_from_identity(Index m, const Matrix& a, Matrix& out) {
    if (a.rows() == m && a.cols() == m) {
        out = Matrix::Identity(m, m) - a;
        return true;
    }
    if (a.rows() == 1 && a.cols() == 1) {
        out = Matrix::Identity(m, m).array() - a(0, 0);
        return true;
    }
    return false;
}

// What x * cholesky_lower(diag) checks, without the product: the shapes, and (for a diagonal
// factor, as these are) a positive diagonal, as the factorisation reads it.
void check_lars_factor(const Matrix& x, const Matrix& diag) {
    if (!numeric::is_diagonal(diag) || diag.rows() != diag.cols()) {
        mul(x, numeric::cholesky_lower(diag));
        return;
    }
    // the factorisation stops at the first pivot not above zero; past a NaN every pivot is NaN
    for (Index i = 0; i < diag.rows() && !std::isnan(diag(i, i)); ++i)
        if (diag(i, i) <= 0.0) throw LinAlgError("Matrix is not positive definite");
    check_aligned(x, diag);
}

}  // namespace

int para_length_of(std::size_t n) {
    if (n >= 12) return 3;
    if (n >= 7) return 2;
    return 1;
}

Index leading(std::int64_t k, Index n) {
    if (k < 0) return k + n > 0 ? static_cast<Index>(k + n) : 0;
    return k < n ? static_cast<Index>(k) : n;
}

const Matrix& TestSetup::lars_X() const {
    return test_type == Statistic::FAI ? X_Fai : test_type == Statistic::SPE ? X_SPE : X_T2;
}
const Matrix& TestSetup::lars_D() const {
    return test_type == Statistic::FAI ? D_Fai : test_type == Statistic::SPE ? C_ : D_T2;
}
const Matrix& TestSetup::lars_DIAG() const {
    return test_type == Statistic::FAI ? DIAG_Fai : test_type == Statistic::SPE ? DIAG_SPE : DIAG_T2;
}

void prepare_scaling(TestSetup& s, ModelSource& model) {
    Vector mean = model.model_vector("Train_X_mean");
    Vector sd = model.model_vector("Train_X_std");
    s.width = broadcast_width(broadcast_width(s.origin.cols, mean.size()), sd.size());
    s.mean = widen(mean, s.width);
    s.std = widen(sd, s.width);
}

namespace {

// Whether a statistic's X factor is formed: all of them, or the tested one's.
bool formed(const TestSetup& s, Factors factors, Statistic t) {
    return factors == Factors::All || (factors == Factors::Tested && s.test_type == t);
}

// 7. residual projector; a loading matrix with a row count other than m takes the other
// product (P^T P, c x c), and one that fits neither is refused
void residual_factors(TestSetup& s, Factors factors) {
    const Matrix& P = s.selectVec;
    const Index m = s.numbel_variable, c = P.cols();
    const auto misfit = [&] {
        return ShapeError("operands could not be broadcast together with shapes (" + std::to_string(m) + "," +
                          std::to_string(m) + ") (" + std::to_string(c) + "," + std::to_string(c) + ")");
    };
    if (factors == Factors::All || s.test_type == Statistic::SPE) {
        if (!subtract_from_identity(m, mul(P, P.transpose()), s.C_) &&
            !subtract_from_identity(m, mul(P.transpose(), P), s.C_))
            throw misfit();
        s.D_SPE = s.C_;
    } else if (const Index r = P.rows(); r != m && r != 1 && c != m && c != 1) {
        throw misfit();
    }
    if (formed(s, factors, Statistic::SPE)) s.X_SPE = s.C_.transpose();
    s.DIAG_SPE = Matrix::Identity(m, m);
}

// 8. T2 factors
void t2_factors(TestSetup& s, Factors factors, std::int64_t k) {
    const Index kv = leading(k, s.numbel_variable);
    Matrix lam = s.featValue.head(kv).asDiagonal();
    s.DIAG_T2 = numeric::pinv(lam);
    s.D_T2 = s.selectVec;
    if (formed(s, factors, Statistic::T2))
        s.X_T2 = mul(s.D_T2, numeric::cholesky_lower(s.DIAG_T2)).transpose();
    else
        check_lars_factor(s.D_T2, s.DIAG_T2);
}

// 9. combined-index factors
void combined_factors(TestSetup& s, ModelSource& model, Factors factors, std::int64_t k) {
    const Index m = s.numbel_variable, kv = leading(k, m);
    const double t2cul = model.model_number(platform::keys_of(Statistic::T2).limit_key);
    const double qcul = model.model_number(platform::keys_of(Statistic::SPE).limit_key);
    s.II = s.featValue;
    s.II.head(kv) *= t2cul;
    s.II.tail(m - kv).setConstant(qcul);
    Matrix ii = s.II.asDiagonal();
    s.DIAG_Fai = numeric::inverse(ii);
    s.D_Fai = s.featVec;
    if (formed(s, factors, Statistic::FAI))
        s.X_Fai = mul(s.D_Fai, numeric::cholesky_lower(s.DIAG_Fai)).transpose();
    else
        check_lars_factor(s.D_Fai, s.DIAG_Fai);
}

}  // namespace

void prepare_statistics(TestSetup& s, ModelSource& model, const std::function<std::int64_t()>& read_k,
                        Factors factors) {
    // 5. model eigenstructure
    s.featValue = model.model_vector("featValue").array() + 1e-5;
    s.featVec = model.model_matrix("featVec");
    s.numbel_variable = s.featValue.size();
    // 6. retained loadings
    const std::int64_t k = read_k();
    s.selectVec = s.featVec.leftCols(leading(k, s.featVec.cols()));
    residual_factors(s, factors);
    t2_factors(s, factors, k);
    combined_factors(s, model, factors, k);
}

TestSetup prepare(PcaInputs& in, numeric::RandomSource& random) {
    TestSetup s;

    // 1. size bound of the direct reconstruction, from the bounds as received
    s.para_length = para_length_of(in.low_f_length());

    // 2. fault bounds in training standard deviations
    {
        Vector low = in.low_f();
        s.low_f = divide(low, in.model_vector("Train_X_std"));
        Vector high = in.high_f();
        s.high_f = divide(high, in.model_vector("Train_X_std"));
    }

    // 3. optional resampling of the rows, with replacement
    s.origin = in.data_origin();
    s.original_data = in.original_data();
    if (s.original_data) {
        const std::int64_t count = in.number_sample();
        if (count < 0) throw ShapeError("negative dimensions are not allowed");
        if (count > 0 && s.origin.rows == 0)
            throw ValueError("Data_origin has no rows to draw number_sample=" + std::to_string(count) +
                             " rows from (original_data=True)");
        s.rows = random.randint(s.origin.rows, static_cast<std::size_t>(count));
        s.N = static_cast<Index>(s.rows.size());
    } else {
        s.N = s.origin.rows;
    }

    // 4. scaling, the vectors applied to every row (done per row in the loop)
    prepare_scaling(s, in);

    // 5. to 9. the statistics' factors
    prepare_statistics(s, in, [&in] { return in.k(); });

    // 10. control limit of the tested statistic
    s.limit_line = in.limit_value();
    s.test_type = in.test_type();

    prepare_reconstruction(s);
    return s;
}

Matrix reconstruction_matrix(const TestSetup& s, Statistic statistic) {
    if (statistic == Statistic::SPE) return mul(s.X_SPE, s.X_SPE.transpose());
    check_aligned(s.D_Fai, s.DIAG_Fai);
    return mul(numeric::times_diagonal(s.D_Fai, s.DIAG_Fai), s.D_Fai.transpose());
}

void prepare_reconstruction(TestSetup& s) {
    s.M_SPE = reconstruction_matrix(s, Statistic::SPE);
    s.M_FAI = reconstruction_matrix(s, Statistic::FAI);
    s.det_SPE = numeric::det(s.M_SPE);
    s.det_FAI = numeric::det(s.M_FAI);
}

std::string no_rows_reason(const TestSetup& s) {
    if (s.original_data)
        return "number_sample is 0: original_data=True evaluates number_sample rows drawn from Data_origin; "
               "give at least 1";
    return "Data_origin has no rows: there is nothing to evaluate";
}

}  // namespace quorvel::engine
