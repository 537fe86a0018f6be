#include "quorvel/platform/numeric/symmetric_eigen.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/numeric/wide.hpp"
#include "quorvel/platform/parallel.hpp"

extern "C" {
// LAPACK (from OpenBLAS), Fortran calling convention: the hidden lengths of the character arguments last.
void dsytrd_(const char* uplo, const int* n, double* a, const int* lda, double* d, double* e, double* tau,
             double* work, const int* lwork, int* info, std::size_t uplo_len);
void dstedc_(const char* compz, const int* n, double* d, double* e, double* z, const int* ldz, double* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t compz_len);
int openblas_get_num_threads();
void openblas_set_num_threads(int threads);
}

namespace quorvel::numeric {

namespace {

[[noreturn]] void not_converged() { throw LinAlgError("the eigen-decomposition of the covariance did not converge"); }

// OpenBLAS's thread count is the process's; it is set to one for the calls and put back after.
// Calls take turns, so that one does not put back another's setting in the middle of it.
std::mutex lapack_turn;

// Reflectors per block of the back-transformation, and eigenvectors per piece of its work.
constexpr Index kReflectors = 32;
constexpr Index kBand = 16;

// A block of the reduction's reflectors [i0, i0 + nb): reflector i is I - tau_i v v^T with v zero
// before entry i + 1, one there and the reduced matrix's column i below. Their product
// H(i0) ... H(i0 + nb - 1) is I - V T V^T (T upper triangular, LAPACK's forward accumulation);
// V is kept by rows (L x nbp) and by columns (nb x Lp), over the L = n - 1 - i0 entries from
// i0 + 1, and T transposed (nb x nbp), so that each is a wide product's right-hand side.
struct ReflectorBlock {
    Index i0 = 0, nb = 0, L = 0, nbp = 0, Lp = 0;
    std::vector<double> v, vt, tt;
};

ReflectorBlock reflector_block(const Matrix& reduced, const double* tau, Index i0, Index nb) {
    const Index n = reduced.rows();
    ReflectorBlock b;
    b.i0 = i0, b.nb = nb, b.L = n - 1 - i0, b.nbp = wide::padded(nb), b.Lp = wide::padded(b.L);
    b.v.assign(static_cast<std::size_t>(b.L * b.nbp), 0.0);
    b.vt.assign(static_cast<std::size_t>(nb * b.Lp), 0.0);
    for (Index c = 0; c < nb; ++c) {
        b.v[static_cast<std::size_t>(c * b.nbp + c)] = 1.0;
        b.vt[static_cast<std::size_t>(c * b.Lp + c)] = 1.0;
        const double* col = reduced.col(i0 + c).data() + i0 + 1;
        for (Index r = c + 1; r < b.L; ++r) {
            b.v[static_cast<std::size_t>(r * b.nbp + c)] = col[r];
            b.vt[static_cast<std::size_t>(c * b.Lp + r)] = col[r];
        }
    }
    // S = V^T V, then T column by column: T(c, c) = tau_c, T(0:c, c) = -tau_c T(0:c, 0:c) S(0:c, c)
    std::vector<double> s(static_cast<std::size_t>(nb * b.nbp));
    wide::multiply(b.vt.data(), nb, b.L, b.Lp, b.v.data(), b.nbp, s.data());
    std::vector<double> t(static_cast<std::size_t>(nb * nb), 0.0);  // by columns
    for (Index c = 0; c < nb; ++c) {
        const double tc = tau[i0 + c];
        t[static_cast<std::size_t>(c * nb + c)] = tc;
        for (Index r = 0; r < c; ++r) {
            double sum = 0.0;
            for (Index k = r; k < c; ++k) sum += t[static_cast<std::size_t>(k * nb + r)] * s[static_cast<std::size_t>(k * b.nbp + c)];
            t[static_cast<std::size_t>(c * nb + r)] = -tc * sum;
        }
    }
    b.tt.assign(static_cast<std::size_t>(nb * b.nbp), 0.0);
    for (Index r = 0; r < nb; ++r)
        for (Index c = 0; c < nb; ++c) b.tt[static_cast<std::size_t>(r * b.nbp + c)] = t[static_cast<std::size_t>(r * nb + c)];
    return b;
}

// Rows [r0, r0 + rows) of x (n columns, row order) times Q^T, Q = Q_0 Q_1 ... the blocks' products:
// x <- x - ((x V) T^T) V^T over each block's columns, the last block first.
void apply_blocks(const std::vector<ReflectorBlock>& blocks, double* x, Index n, Index rows, std::vector<double>& w,
                  std::vector<double>& w2, std::vector<double>& y) {
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        const ReflectorBlock& b = *it;
        double* xs = x + b.i0 + 1;
        w.resize(static_cast<std::size_t>(rows * b.nbp));
        w2.resize(static_cast<std::size_t>(rows * b.nbp));
        y.resize(static_cast<std::size_t>(rows * b.Lp));
        wide::multiply(xs, rows, b.L, n, b.v.data(), b.nbp, w.data());
        wide::multiply(w.data(), rows, b.nb, b.nbp, b.tt.data(), b.nbp, w2.data());
        wide::multiply(w2.data(), rows, b.nb, b.nbp, b.vt.data(), b.Lp, y.data());
        for (Index i = 0; i < rows; ++i) {
            double* __restrict xi = xs + i * n;
            const double* __restrict yi = y.data() + i * b.Lp;
            for (Index j = 0; j < b.L; ++j) xi[j] -= yi[j];
        }
    }
}

SymmetricEigen divide_and_conquer(Matrix a, platform::WorkerPool* pool) {
    if (a.rows() > INT_MAX / 4) not_converged();
    const int n = static_cast<int>(a.rows());
    Matrix reduced = std::move(a);  // overwritten by the reduction's reflectors
    SymmetricEigen out;
    out.values.resize(n);
    Vector off(n), tau(n);
    out.vectors.resize(n, n);  // the eigenvectors of the tridiagonal matrix, then of a
    {
        std::lock_guard<std::mutex> turn(lapack_turn);
        const int threads = openblas_get_num_threads();
        openblas_set_num_threads(1);
        struct PutBack {
            int threads;
            ~PutBack() { openblas_set_num_threads(threads); }
        } put_back{threads};
        int info = 0, lwork = -1;
        double work_size = 0.0;
        dsytrd_("L", &n, reduced.data(), &n, out.values.data(), off.data(), tau.data(), &work_size, &lwork, &info, 1);
        if (info != 0) not_converged();
        lwork = std::max(static_cast<int>(work_size), 1 + 4 * n + n * n);
        const int liwork = 3 + 5 * n;
        std::vector<double> work(static_cast<std::size_t>(lwork));
        std::vector<int> iwork(static_cast<std::size_t>(liwork));
        dsytrd_("L", &n, reduced.data(), &n, out.values.data(), off.data(), tau.data(), work.data(), &lwork, &info, 1);
        if (info != 0) not_converged();
        dstedc_("I", &n, out.values.data(), off.data(), out.vectors.data(), &n, work.data(), &lwork, iwork.data(),
                &liwork, &info, 1);
        if (info != 0) not_converged();
    }
    // The eigenvectors of the tridiagonal matrix, column j the j-th, are by rows x = Z^T; the
    // eigenvectors of a are the columns of Q Z, by rows Z^T Q^T.
    std::vector<ReflectorBlock> blocks;
    for (Index i0 = 0; i0 < n - 1; i0 += kReflectors)
        blocks.push_back(reflector_block(reduced, tau.data(), i0, std::min<Index>(kReflectors, n - 1 - i0)));
    const Index bands = (n + kBand - 1) / kBand;
    struct Scratch {
        std::vector<double> w, w2, y;
    };
    const auto band = [&](Scratch& s, Index k) {
        const Index r0 = k * kBand;
        apply_blocks(blocks, out.vectors.data() + r0 * n, n, std::min<Index>(kBand, n - r0), s.w, s.w2, s.y);
    };
    if (pool) {
        std::vector<Scratch> scratch(pool->workers_for(bands, 1));
        pool->run(bands, [&](std::size_t w, Index k) { band(scratch[w], k); }, {.block = 1, .lead = {}, .stop = {}});
    } else {
        Scratch s;
        for (Index k = 0; k < bands; ++k) band(s, k);
    }
    return out;
}

}  // namespace

SymmetricEigen symmetric_eigen(Matrix a, platform::WorkerPool* pool) {
    for (Index j = 0; j < a.cols(); ++j)
        for (Index i = j; i < a.rows(); ++i)
            if (!std::isfinite(a(i, j))) not_converged();
    if (a.rows() >= kDivideAndConquerFrom) return divide_and_conquer(std::move(a), pool);
    const Eigen::SelfAdjointEigenSolver<Matrix> eig(a);
    if (eig.info() != Eigen::Success) not_converged();
    return SymmetricEigen{eig.eigenvalues(), eig.eigenvectors()};
}

}  // namespace quorvel::numeric
