#include "quorvel/isolation/ranked.hpp"

#include <cmath>

namespace quorvel::isolation {

namespace {

// A new pivot this small against the variable's own diagonal entry means its column lies in
// the span of the run's earlier ones.
constexpr double kDependent = 1e-12;

}  // namespace

struct RankedRun {
    // Extends the run's Cholesky factor by variable j when its column is independent of the run's
    // earlier ones (basis_); returns the statistic's drop z_a^2, 0 when j adds nothing.
    static double join_run(const Matrix& M, const Eigen::Ref<const Vector>& Mx, Index j, RankedWorkspace& ws) {
        const double mjj = M(j, j);
        if (!(mjj > 0.0)) return 0.0;
        Matrix& L = ws.L_;
        Vector& z = ws.z_;
        Vector& l = ws.l_;
        const auto a = static_cast<Index>(ws.basis_.size());
        double norm2 = 0.0;
        for (Index t = 0; t < a; ++t) {
            double v = M(ws.basis_[static_cast<std::size_t>(t)], j);
            for (Index u = 0; u < t; ++u) v -= L(t, u) * l[u];
            v /= L(t, t);
            l[t] = v;
            norm2 += v * v;
        }
        const double pivot2 = mjj - norm2;
        if (!(pivot2 > kDependent * mjj)) return 0.0;
        const double pivot = std::sqrt(pivot2);
        double v = Mx[j];
        for (Index u = 0; u < a; ++u) {
            L(a, u) = l[u];
            v -= l[u] * z[u];
        }
        L(a, a) = pivot;
        z[a] = v / pivot;
        ws.basis_.push_back(j);
        return z[a] * z[a];
    }

    // f on the run's independent variables, L^T g = z; zero elsewhere.
    static void place_run(RankedWorkspace& ws, Eigen::Ref<Vector> f) {
        const Matrix& L = ws.L_;
        const Vector& z = ws.z_;
        const auto a = static_cast<Index>(ws.basis_.size());
        Vector& g = ws.g_;
        for (Index t = a - 1; t >= 0; --t) {
            double v = z[t];
            for (Index u = t + 1; u < a; ++u) v -= L(u, t) * g[u];
            g[t] = v / L(t, t);
        }
        f.setZero();
        for (Index t = 0; t < a; ++t) f[ws.basis_[static_cast<std::size_t>(t)]] = g[t];
    }
};

Index reconstruct_ranked(const Matrix& M, const Eigen::Ref<const Vector>& Mx, double q, double limit,
                         std::span<const Index> ranking, RankedWorkspace& ws, Eigen::Ref<Vector> f, bool* cleared) {
    const Index m = M.rows();
    if (ws.L_.rows() != m) {
        ws.L_.resize(m, m);
        ws.z_.resize(m);
        ws.l_.resize(m);
        ws.g_.resize(m);
        ws.basis_.reserve(static_cast<std::size_t>(m));
    }
    ws.basis_.clear();
    // The reconstructed statistic of a run is q - |z|^2, lowered by each independent variable.
    double rest = q;
    const auto n = static_cast<Index>(ranking.size());
    Index length = n;
    for (Index s = 0; s < n; ++s) {
        rest -= RankedRun::join_run(M, Mx, ranking[static_cast<std::size_t>(s)], ws);  // less 0 is the same value
        if (rest < limit) {
            length = s + 1;
            break;
        }
    }
    if (cleared) *cleared = length < n || (n > 0 && rest < limit);
    RankedRun::place_run(ws, f);
    return length;
}

}  // namespace quorvel::isolation
