#pragma once
// The eigenstructure of a symmetric matrix (a covariance), by the solver that is quickest at its size.
#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::platform {
class WorkerPool;
}  // namespace quorvel::platform

namespace quorvel::numeric {

struct SymmetricEigen {
    Vector values;   // ascending
    Matrix vectors;  // the eigenvectors as columns, in the order of the values
};

// Below this many rows Eigen's tridiagonal QR iteration, as quick there as divide and conquer (and
// the bits the models fitted at those sizes always had); from it on, LAPACK's reduction to
// tridiagonal form and its divide and conquer on that, on one thread, and the reduction's
// reflectors applied to the eigenvectors here, in blocks, with the wide products, each
// eigenvector on its own (on `pool`'s workers when given): so that the bits never depend on a
// thread count nor on the vectors' width.
constexpr Index kDivideAndConquerFrom = 128;

// The eigenvalues and eigenvectors of the symmetric matrix whose lower triangle `a` holds (the
// upper is not read). LinAlgError when an entry is not finite or the solver does not converge.
SymmetricEigen symmetric_eigen(Matrix a, platform::WorkerPool* pool = nullptr);

}  // namespace quorvel::numeric
