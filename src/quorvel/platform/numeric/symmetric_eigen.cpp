#include "quorvel/platform/numeric/symmetric_eigen.hpp"

#include <Eigen/Eigenvalues>

#include <climits>
#include <cstddef>
#include <mutex>
#include <vector>

#include "quorvel/platform/numeric/errors.hpp"

extern "C" {
// LAPACK (from OpenBLAS), Fortran calling convention: the hidden lengths of the character arguments last.
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
int openblas_get_num_threads();
void openblas_set_num_threads(int threads);
}

namespace quorvel::numeric {

namespace {

[[noreturn]] void not_converged() { throw LinAlgError("the eigen-decomposition of the covariance did not converge"); }

// OpenBLAS's thread count is the process's; it is set to one for the call and put back after.
// Calls take turns, so that one does not put back another's setting in the middle of it.
std::mutex lapack_turn;

SymmetricEigen divide_and_conquer(const Matrix& a) {
    if (a.rows() > INT_MAX / 4) not_converged();
    const int n = static_cast<int>(a.rows());
    SymmetricEigen out;
    out.vectors = a;  // overwritten by the eigenvectors
    out.values.resize(n);
    int lwork = -1, liwork = -1, info = 0, iwork_size = 0;
    double work_size = 0.0;
    std::lock_guard<std::mutex> turn(lapack_turn);
    dsyevd_("V", "L", &n, out.vectors.data(), &n, out.values.data(), &work_size, &lwork, &iwork_size, &liwork, &info,
            1, 1);
    if (info != 0) not_converged();
    lwork = static_cast<int>(work_size);
    liwork = iwork_size;
    std::vector<double> work(static_cast<std::size_t>(lwork));
    std::vector<int> iwork(static_cast<std::size_t>(liwork));
    const int threads = openblas_get_num_threads();
    openblas_set_num_threads(1);
    dsyevd_("V", "L", &n, out.vectors.data(), &n, out.values.data(), work.data(), &lwork, iwork.data(), &liwork, &info,
            1, 1);
    openblas_set_num_threads(threads);
    if (info != 0) not_converged();
    return out;
}

}  // namespace

SymmetricEigen symmetric_eigen(const Matrix& a) {
    for (Index j = 0; j < a.cols(); ++j)
        for (Index i = j; i < a.rows(); ++i)
            if (!std::isfinite(a(i, j))) not_converged();
    if (a.rows() >= kDivideAndConquerFrom) return divide_and_conquer(a);
    const Eigen::SelfAdjointEigenSolver<Matrix> eig(a);
    if (eig.info() != Eigen::Success) not_converged();
    return SymmetricEigen{eig.eigenvalues(), eig.eigenvectors()};
}

}  // namespace quorvel::numeric
