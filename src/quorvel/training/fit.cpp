#include "quorvel/training/fit.hpp"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <sstream>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/training/limits.hpp"

namespace quorvel::training {

namespace {

// Below this share of the total variance, what the retained components leave is rounding.
constexpr double kResidualFloor = 1e-10;
constexpr double kTieTolerance = 1e-9;

std::string number(double x) {
    std::ostringstream s;
    s.precision(17);
    s << x;
    return s.str();
}

void check_options(const FitOptions& o) {
    if (!(o.confidence > 0.0 && o.confidence < 1.0))
        throw ValueError("confidence must be in (0, 1), got " + number(o.confidence));
    if (!(o.variance > 0.0 && o.variance <= 1.0))
        throw ValueError("variance must be in (0, 1], got " + number(o.variance));
}

}  // namespace

void check_values(const Matrix& data) {
    for (Index j = 0; j < data.cols(); ++j)
        for (Index i = 0; i < data.rows(); ++i)
            if (!std::isfinite(data(i, j)))
                throw ValueError("the value at row " + std::to_string(i) + ", column " + std::to_string(j) +
                                 " is not finite (" + number(data(i, j)) + ")");
    for (Index j = 0; j < data.cols(); ++j)
        if (data.col(j).minCoeff() == data.col(j).maxCoeff())
            throw ValueError("column " + std::to_string(j) + " has no spread: every value is " +
                             number(data(0, j)));
}

namespace {

// The fewest leading components whose share of the total reaches `variance`.
Index count_for_variance(const Vector& lambda, double variance) {
    const double total = lambda.sum();
    double cum = 0.0;
    for (Index j = 0; j < lambda.size(); ++j) {
        cum += lambda[j];
        if (cum / total >= variance) return j + 1;
    }
    return lambda.size();
}

}  // namespace

void fix_sign(Eigen::Ref<Vector> v) {
    const double largest = v.cwiseAbs().maxCoeff();
    for (Index i = 0; i < v.size(); ++i)
        if (std::abs(v[i]) >= largest * (1.0 - kTieTolerance)) {
            if (v[i] < 0.0) v = -v;
            return;
        }
}

FittedModel fit_model(Matrix data, const FitOptions& options) {
    check_options(options);
    const Index n = data.rows(), m = data.cols();
    if (n < 2) throw ValueError("data needs at least 2 rows (samples), got " + std::to_string(n));
    if (m < 2) throw ValueError("data needs at least 2 columns (variables), got " + std::to_string(m));
    if (options.K && (*options.K < 1 || *options.K > m - 1))
        throw ValueError("K must be between 1 and " + std::to_string(m - 1) + " (the variables less one), got " +
                         std::to_string(*options.K));
    if (options.K && *options.K >= n)
        throw ValueError("K = " + std::to_string(*options.K) + " needs more than " + std::to_string(*options.K) +
                         " rows, got " + std::to_string(n));
    check_values(data);

    FittedModel out;
    const double dof = static_cast<double>(n - 1);
    out.Train_X_mean = data.colwise().sum().transpose() / static_cast<double>(n);
    data.rowwise() -= out.Train_X_mean.transpose();
    out.Train_X_std = (data.colwise().squaredNorm().transpose() / dof).cwiseSqrt();
    for (Index j = 0; j < m; ++j)
        if (!std::isfinite(out.Train_X_mean[j]) || !std::isfinite(out.Train_X_std[j]))
            throw ValueError("column " + std::to_string(j) +
                             " cannot be scaled: its mean or standard deviation overflows a double");
    data.array().rowwise() /= out.Train_X_std.transpose().array();

    Matrix cov = Matrix::Zero(m, m);
    cov.selfadjointView<Eigen::Lower>().rankUpdate(data.transpose(), 1.0 / dof);
    data.resize(0, 0);  // the scaled copy is no longer needed
    const Eigen::SelfAdjointEigenSolver<Matrix> eig(cov);
    if (eig.info() != Eigen::Success) throw LinAlgError("the eigen-decomposition of the covariance did not converge");

    // The solver orders ascending; the model lists the largest first.
    out.featValue = eig.eigenvalues().reverse().cwiseMax(0.0);
    out.featVec = eig.eigenvectors().rowwise().reverse();
    for (Index j = 0; j < m; ++j) fix_sign(out.featVec.col(j));

    Index K = options.K ? static_cast<Index>(*options.K) : count_for_variance(out.featValue, options.variance);
    if (K > m - 1) K = m - 1;
    if (K > n - 1) K = n - 1;
    out.K = K;

    const double total = out.featValue.sum();
    const ResidualMoments r = residual_moments(out.featValue, K);
    if (!(r.theta1 > kResidualFloor * total))
        throw ValueError("no residual variance left for the SPE limit: components " + std::to_string(K) + " to " +
                         std::to_string(m - 1) + " hold " + number(r.theta1) + " of " + number(total));
    out.explained = out.featValue.head(K).sum() / total;

    out.T2CUL_99 = t2_limit(K, n, options.confidence);
    out.QCUL_99 = spe_limit(r, options.confidence);
    out.FAICUL_99 = combined_limit(K, out.T2CUL_99, out.QCUL_99, r, options.confidence);
    return out;
}

}  // namespace quorvel::training
