#include "quorvel/engine/missing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/numeric/wide.hpp"

namespace quorvel::engine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows with missing cells scored together (in row order), whatever their patterns; rows looked at together
// for missing cells.
constexpr Index kMissingChunk = 256;
constexpr Index kScanBlock = 4096;

// The weights of the tested statistic q = sum_a w_a tau_a^2 + r |e|^2 over the retained scores
// tau and the residual e, as the complete statistic weighs them.
void statistic_weights(const TestSetup& s, Index A, Vector& w, double& r) {
    w = Vector::Zero(A);
    r = 0.0;
    const Index c = std::min<Index>(s.featValue.size(), s.featVec.cols());
    switch (s.test_type) {
        case Statistic::T2:
            for (Index a = 0; a < A; ++a) w[a] = 1.0 / s.featValue[a];
            break;
        case Statistic::SPE:
            r = 1.0;
            break;
        case Statistic::FAI:
            for (Index a = 0; a < A; ++a) w[a] = 1.0 / s.II[a];
            r = A < c && A < s.II.size() ? 1.0 / s.II[A] : 0.0;
            break;
    }
}

// The cube root of a positive finite x: a first guess from the exponent's bits, then two steps of
// Halley's iteration (each triples the correct digits: 3e-2, 1e-5, 1e-15). Several times faster
// than the library's, within an ulp or two of it.
double cube_root(double x) {
    if (!(x > 0.0) || !std::isfinite(x) || x < std::numeric_limits<double>::min()) return std::cbrt(x);
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits = bits / 3 + 0x2a9f7893782da1ceULL;
    double y;
    std::memcpy(&y, &bits, sizeof y);
    for (int k = 0; k < 2; ++k) {
        const double y3 = y * y * y;
        y *= (y3 + 2.0 * x) / (2.0 * y3 + x);
    }
    return y;
}

// The observed cells of a row, as a bit mask.
using Word = std::uint64_t;

// How far from orthonormal the loadings' columns may be (largest entry of P^T P - I) for the
// short form of a pattern; an eigenvector basis is within a few rounding errors of it.
constexpr double kOrthonormal = 1e-13;
// The short form: up to this many retained scores and missing cells (beyond them the full form,
// whose cost does not grow with the cells missing).
constexpr Index kFewScores = 8, kFewMissing = 16;

// The bits of bits set in a word (the baseline build has no instruction for it).
int bits_set(Word x) {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

}  // namespace

namespace {

// How a raw statistic whose moments are those of g chi2_h is carried to g0 chi2_h0.
struct Carry {
    double alpha = 0.0, beta = 0.0, scale = 0.0;
    bool carried = false;
};

Carry carry_of(double g, double h, double g0, double h0) {
    Carry c;
    c.carried = g > 0.0 && h > 0.0 && g0 > 0.0 && h0 > 0.0 && std::isfinite(g * h * g0 * h0);
    if (!c.carried) return c;
    // u = (cbrt(raw / (g h)) - a) / b, a = 1 - 2 / (9 h), b = sqrt(2 / (9 h)); q = g0 h0 (a0 + u b0)^3
    const double a = 1.0 - 2.0 / (9.0 * h), b = std::sqrt(2.0 / (9.0 * h));
    const double a0 = 1.0 - 2.0 / (9.0 * h0), b0 = std::sqrt(2.0 / (9.0 * h0));
    c.alpha = b0 / (b * std::cbrt(g * h));
    c.beta = a0 - a * b0 / b;
    c.scale = g0 * h0;
    return c;
}

// A raw statistic on the complete statistic's scale.
double carried_value(double q, bool carried, double alpha, double beta, double scale) {
    if (!carried || !(q > 0.0)) return q;
    const double v = alpha * cube_root(q) + beta;
    return v > 0.0 ? scale * v * v * v : 0.0;
}

}  // namespace

void carry_to(MissingPattern& p, double g0, double h0) {
    const Carry c = carry_of(p.g, p.h, g0, h0);
    p.carried = c.carried;
    p.alpha = c.alpha;
    p.beta = c.beta;
    p.scale = c.scale;
}

MissingModel missing_model(const TestSetup& s) {
    MissingModel model;
    const Index A = s.selectVec.cols(), c = std::min<Index>(s.featValue.size(), s.featVec.cols());
    statistic_weights(s, A, model.weight, model.residual);
    if (A > c) return model;
    const Matrix P = s.featVec.leftCols(c);
    const Vector lambda = s.featValue.head(c);
    model.S = P * lambda.asDiagonal() * P.transpose();
    model.clipped = (lambda.array() < 0.0).any();
    if (model.clipped) {
        model.S_plus = P * lambda.cwiseMax(0.0).asDiagonal() * P.transpose();
        return model;
    }
    // The short form holds only where the loadings' columns are orthonormal, as an eigenvector
    // basis is to rounding; a model whose loadings are not takes the full form for every pattern.
    const Matrix gram = P.transpose() * P - Matrix::Identity(c, c);
    model.orthonormal = gram.cwiseAbs().maxCoeff() <= kOrthonormal;
    if (!model.orthonormal) return model;
    const Matrix PR = P.rightCols(c - A);
    const Vector lambda_R = lambda.tail(c - A);
    model.S_R = PR * lambda_R.asDiagonal() * PR.transpose();
    model.S_R2 = PR * lambda_R.cwiseProduct(lambda_R).asDiagonal() * PR.transpose();
    model.row_energy_R = model.S_R.rowwise().squaredNorm();
    model.trace_R = model.S_R.trace();
    model.energy_R = model.S_R.squaredNorm();
    return model;
}

namespace {

// The raw statistic's first two cumulants, a1 = tr(W S) and a2 = tr(W S W S), from the full
// loadings: slower than the trace forms below but without their cancellation.
void direct_moments(const TestSetup& s, const MissingPattern& p, double& a1, double& a2) {
    const Index mo = static_cast<Index>(p.observed.size());
    const Index c = std::min<Index>(s.featValue.size(), s.featVec.cols());
    Matrix Po(mo, c);
    for (Index i = 0; i < mo; ++i) Po.row(i) = s.featVec.row(p.observed[static_cast<std::size_t>(i)]).head(c);
    const Vector root = s.featValue.head(c).cwiseMax(0.0).cwiseSqrt();
    // z_O = Po Lambda^1/2 xi for independent unit normals xi: tau = R U Lambda^1/2 xi and
    // e = (Po - Pa R U) Lambda^1/2 xi, U = Pa^T Po
    const Matrix RU = p.R * (p.Pa.transpose() * Po);
    const Matrix Y = p.weight.cwiseMax(0.0).cwiseSqrt().asDiagonal() * RU * root.asDiagonal();
    a1 = Y.squaredNorm();
    a2 = (Y * Y.transpose()).squaredNorm();
    if (p.residual > 0.0) {
        const Matrix V = std::sqrt(p.residual) * (Po - p.Pa * RU) * root.asDiagonal();
        a1 += V.squaredNorm();
        a2 += 2.0 * (V * Y.transpose()).squaredNorm() + (V.transpose() * V).squaredNorm();
    }
}

// A sum whose terms cancel to less than this share of their size is recomputed directly.
constexpr double kKeptShare = 1e-5;

// The short form's K x K stages, each always inlined into short_fit_of (A fixed at compile time,
// the loops unrolled, the scratch on its stack). Their scratch is passed as arrays of known size,
// not as pointers: so the compiler unrolls and keeps them as it does in one body.
template <Index A>
using Square = double[A * A];
template <Index A>
using FewRows = double[kFewMissing * A];

// The missing cells' retained loadings Pm (mm x A) and H = S_MM Pm.
template <Index A>
[[gnu::always_inline]] inline void missing_loadings(const TestSetup& s, const MissingModel& model,
                                                    const Index* missing, Index mm, FewRows<A>& Pm, FewRows<A>& H) {
    for (Index j = 0; j < mm; ++j)
        for (Index a = 0; a < A; ++a) Pm[j * A + a] = s.featVec(missing[j], a);
    for (Index j = 0; j < mm; ++j)
        for (Index b = 0; b < A; ++b) {
            double v = 0.0;
            for (Index k = 0; k < mm; ++k) v += model.S(missing[j], missing[k]) * Pm[k * A + b];
            H[j * A + b] = v;
        }
}

// Phi = Pm^T Pm and G = Pa^T S_OO Pa; false where G's trace cancels.
template <Index A>
[[gnu::always_inline]] inline bool observed_gram(const double* lam, const FewRows<A>& Pm, const FewRows<A>& H, Index mm,
                                                 Square<A>& Phi, Square<A>& G) {
    double trG = 0.0, trG_size = 0.0;
    for (Index a = 0; a < A; ++a)
        for (Index b = 0; b < A; ++b) {
            double phi = 0.0, pmh = 0.0;
            for (Index j = 0; j < mm; ++j) {
                phi += Pm[j * A + a] * Pm[j * A + b];
                pmh += Pm[j * A + a] * H[j * A + b];
            }
            Phi[a * A + b] = phi;
            G[a * A + b] = (a == b ? lam[a] : 0.0) - lam[a] * phi - phi * lam[b] + pmh;
            if (a == b) {
                trG += G[a * A + a];
                trG_size += lam[a] + 2.0 * std::abs(lam[a] * phi) + std::abs(pmh);
            }
        }
    return trG > kKeptShare * trG_size;
}

// G = L L^T; false where a pivot is small beside its diagonal (left to the full form).
template <Index A>
[[gnu::always_inline]] inline bool small_cholesky(const Square<A>& G, Square<A>& L) {
    for (Index a = 0; a < A; ++a) {
        for (Index b = 0; b <= a; ++b) {
            double v = G[a * A + b];
            for (Index k = 0; k < b; ++k) v -= L[a * A + k] * L[b * A + k];
            if (b < a) {
                L[a * A + b] = v / L[b * A + b];
                continue;
            }
            if (!(v > kKeptShare * G[a * A + a]) || !std::isfinite(v)) return false;
            L[a * A + a] = std::sqrt(v);
        }
    }
    return true;
}

// X = G^-1 psi Lambda_A, R = X^T (tau = R Pa^T z_O); false where R is not finite.
template <Index A>
[[gnu::always_inline]] inline bool regression_of(const Square<A>& L, const Square<A>& Phi, const double* lam,
                                                 Square<A>& X, double* R) {
    for (Index c = 0; c < A; ++c) {
        for (Index a = 0; a < A; ++a) {
            double v = ((a == c ? 1.0 : 0.0) - Phi[a * A + c]) * lam[c];
            for (Index k = 0; k < a; ++k) v -= L[a * A + k] * X[k * A + c];
            X[a * A + c] = v / L[a * A + a];
        }
        for (Index a = A - 1; a >= 0; --a) {
            double v = X[a * A + c];
            for (Index k = a + 1; k < A; ++k) v -= L[k * A + a] * X[k * A + c];
            X[a * A + c] = v / L[a * A + a];
        }
    }
    for (Index a = 0; a < A; ++a)
        for (Index b = 0; b < A; ++b) {
            R[a * A + b] = X[b * A + a];
            if (!std::isfinite(R[a * A + b])) return false;
        }
    return true;
}

// g and h of the scaled chi-squared with the cumulants a1 and a2 (0 where either is not finite).
[[gnu::always_inline]] inline void moments_to(double a1, double a2, double& g, double& h) {
    g = h = 0.0;
    if (std::isfinite(a1) && std::isfinite(a2)) {
        g = a2 / a1;
        h = a1 * a1 / a2;
    }
}

// T2 alone, z^T Pa Q_T Pa^T z: a1 = tr(Q_T G), a2 = tr(Q_T G Q_T G), with no residual to cancel.
template <Index A>
[[gnu::always_inline]] inline bool t2_moments(const double* R, const double* w, const Square<A>& G, double& g,
                                              double& h) {
    double QT[A * A], QG[A * A];
    for (Index a = 0; a < A; ++a)
        for (Index b = 0; b < A; ++b) {
            double v = 0.0;
            for (Index k = 0; k < A; ++k) v += R[k * A + a] * (std::max(w[k], 0.0) * R[k * A + b]);
            QT[a * A + b] = v;
        }
    double a1 = 0.0, a2 = 0.0, size = 0.0;
    for (Index a = 0; a < A; ++a)
        for (Index b = 0; b < A; ++b) {
            double v = 0.0;
            for (Index k = 0; k < A; ++k) v += QT[a * A + k] * G[k * A + b];
            QG[a * A + b] = v;
        }
    for (Index a = 0; a < A; ++a) {
        a1 += QG[a * A + a];
        size += std::abs(QG[a * A + a]);
        for (Index b = 0; b < A; ++b) a2 += QG[a * A + b] * QG[b * A + a];
    }
    if (!(a1 > kKeptShare * size) || !(a2 > 0.0)) return false;
    moments_to(a1, a2, g, h);
    return true;
}

// The weighed statistic's K x K factors (r > 0): psi = I - Phi, Q_T = R^T D_w R, N = I - R psi,
// NR = I - R^T psi, Q = Q_T - r (R + R^T - R^T psi R); T1 is scratch (psi R).
template <Index A>
[[gnu::always_inline]] inline void weighed_factors(const double* R, const double* w, const Square<A>& Phi, double r,
                                                   Square<A>& psi, Square<A>& N, Square<A>& NR, Square<A>& QT,
                                                   Square<A>& Q, Square<A>& T1) {
    for (Index a = 0; a < A; ++a)
        for (Index b = 0; b < A; ++b) psi[a * A + b] = (a == b ? 1.0 : 0.0) - Phi[a * A + b];
    for (Index a = 0; a < A; ++a)
        for (Index b = 0; b < A; ++b) {
            double qt = 0.0;
            for (Index k = 0; k < A; ++k) qt += R[k * A + a] * (std::max(w[k], 0.0) * R[k * A + b]);
            QT[a * A + b] = qt;
            if (!(r > 0.0)) continue;
            double rp = 0.0, rtp = 0.0;
            for (Index k = 0; k < A; ++k) {
                rp += R[a * A + k] * psi[k * A + b];
                rtp += R[k * A + a] * psi[k * A + b];
            }
            N[a * A + b] = (a == b ? 1.0 : 0.0) - rp;
            NR[a * A + b] = (a == b ? 1.0 : 0.0) - rtp;  // I - R^T psi
        }
    if (r > 0.0) {
        for (Index a = 0; a < A; ++a)
            for (Index b = 0; b < A; ++b) {
                double pr = 0.0;
                for (Index k = 0; k < A; ++k) pr += psi[a * A + k] * R[k * A + b];
                T1[a * A + b] = pr;  // psi R
            }
    }
    for (Index a = 0; a < A; ++a)
        for (Index b = 0; b < A; ++b) {
            if (!(r > 0.0)) {
                Q[a * A + b] = QT[a * A + b];
                continue;
            }
            double rpr = 0.0;  // (R^T psi R)_ab
            for (Index k = 0; k < A; ++k) rpr += R[k * A + a] * T1[k * A + b];
            Q[a * A + b] = QT[a * A + b] - r * (R[a * A + b] + R[b * A + a] - rpr);
        }
}

// M = r N^T psi N + psi Q_T psi and B = Q_T psi + r NR N (T1 = psi N and X = Q_T psi, scratch).
template <Index A>
[[gnu::always_inline]] inline void m_and_b(const Square<A>& QT, const Square<A>& psi, const Square<A>& N,
                                           const Square<A>& NR, double r, Square<A>& X, Square<A>& T1, Square<A>& M,
                                           Square<A>& B) {
    for (Index a = 0; a < A; ++a)
        for (Index b = 0; b < A; ++b) {
            double qp = 0.0;
            for (Index k = 0; k < A; ++k) qp += QT[a * A + k] * psi[k * A + b];
            X[a * A + b] = qp;  // Q_T psi, for M
            B[a * A + b] = qp;
            if (!(r > 0.0)) continue;
            double pn = 0.0, nn = 0.0;
            for (Index k = 0; k < A; ++k) {
                pn += psi[a * A + k] * N[k * A + b];
                nn += NR[a * A + k] * N[k * A + b];
            }
            T1[a * A + b] = pn;
            B[a * A + b] = qp + r * nn;
        }
    for (Index a = 0; a < A; ++a)
        for (Index b = 0; b < A; ++b) {
            double ntn = 0.0, pqp = 0.0;
            for (Index k = 0; k < A; ++k) pqp += psi[a * A + k] * X[k * A + b];
            if (r > 0.0)
                for (Index k = 0; k < A; ++k) ntn += N[k * A + a] * T1[k * A + b];
            M[a * A + b] = r * ntn + pqp;
        }
}

// The residual part from the missing cells alone: V = Pm^T S_R,MM Pm and
// D = Pm^T (S_R^2)_MM Pm - (S_R,MM Pm)^T (S_R,MM Pm) (D only where the residual is weighed);
// D's trace and its size, to tell a cancelled sum.
template <Index A>
[[gnu::always_inline]] inline void residual_products(const MissingModel& model, const Index* missing, Index mm,
                                                     const FewRows<A>& Pm, double r, Square<A>& V, Square<A>& D,
                                                     double& trD, double& trD_size) {
    double HR[kFewMissing * A], HR2[kFewMissing * A];
    for (Index j = 0; j < mm; ++j)
        for (Index b = 0; b < A; ++b) {
            double v = 0.0, v2 = 0.0;
            for (Index k = 0; k < mm; ++k) v += model.S_R(missing[j], missing[k]) * Pm[k * A + b];
            if (r > 0.0)
                for (Index k = 0; k < mm; ++k) v2 += model.S_R2(missing[j], missing[k]) * Pm[k * A + b];
            HR[j * A + b] = v;
            HR2[j * A + b] = v2;
        }
    trD = 0.0;
    trD_size = 0.0;
    for (Index a = 0; a < A; ++a)
        for (Index b = 0; b < A; ++b) {
            double v = 0.0, d2 = 0.0, hh = 0.0;
            for (Index j = 0; j < mm; ++j) v += Pm[j * A + a] * HR[j * A + b];
            if (r > 0.0)
                for (Index j = 0; j < mm; ++j) {
                    d2 += Pm[j * A + a] * HR2[j * A + b];
                    hh += HR[j * A + a] * HR[j * A + b];
                }
            V[a * A + b] = v;
            D[a * A + b] = d2 - hh;
            if (a == b) {
                trD += d2 - hh;
                trD_size += std::abs(d2) + hh;
            }
        }
}

// The K x K traces of the cumulants: tr(M Lambda_A), tr(M Lambda_A M Lambda_A), tr(Lambda_A B^T V B),
// tr(Q V), tr(Q V Q V) and tr(Q D) (QV = Q V into T1 and VB = V B into X, each once).
struct RetainedTraces {
    double ml = 0.0, mlml = 0.0, bvb = 0.0, qv = 0.0, qvqv = 0.0, qd = 0.0;
};

template <Index A>
[[gnu::always_inline]] inline RetainedTraces retained_traces(const double* lam, const Square<A>& Q, const Square<A>& V,
                                                             const Square<A>& B, const Square<A>& M, const Square<A>& D,
                                                             Square<A>& T1, Square<A>& X) {
    RetainedTraces t;
    for (Index a = 0; a < A; ++a)
        for (Index b = 0; b < A; ++b) {
            double qva = 0.0, vb = 0.0;
            for (Index k = 0; k < A; ++k) {
                qva += Q[a * A + k] * V[k * A + b];
                vb += V[a * A + k] * B[k * A + b];
            }
            T1[a * A + b] = qva;
            X[a * A + b] = vb;
        }
    for (Index a = 0; a < A; ++a) {
        t.ml += M[a * A + a] * lam[a];
        t.qv += T1[a * A + a];
        double d = 0.0;  // (B^T V B)_aa
        for (Index k = 0; k < A; ++k) d += B[k * A + a] * X[k * A + a];
        t.bvb += lam[a] * d;
        for (Index b = 0; b < A; ++b) {
            t.mlml += M[a * A + b] * lam[b] * M[b * A + a] * lam[a];
            t.qvqv += T1[a * A + b] * T1[b * A + a];
            t.qd += Q[a * A + b] * D[b * A + a];
        }
    }
    return t;
}

// The residual's own terms r tr S_R,OO, r^2 |S_R,OO|^2 and 2 r tr(Q D), from the model's sums
// less the missing cells' (r > 0); false where any of them cancels.
[[gnu::always_inline]] inline bool residual_terms(const MissingModel& model, const Index* missing, Index mm, double r,
                                                  double qd, double trD, double trD_size, double& t1, double& u1,
                                                  double& u2) {
    double trace = model.trace_R, trace_size = model.trace_R, soo = model.energy_R, soo_size = model.energy_R;
    for (Index j = 0; j < mm; ++j) {
        const double sjj = model.S_R(missing[j], missing[j]);
        trace -= sjj;
        trace_size += std::abs(sjj);
        soo -= 2.0 * model.row_energy_R[missing[j]];
        soo_size += 2.0 * model.row_energy_R[missing[j]];
    }
    for (Index j = 0; j < mm; ++j)
        for (Index k = 0; k < mm; ++k) {
            const double v = model.S_R(missing[j], missing[k]);
            soo += v * v;
            soo_size += v * v;
        }
    if (!(trace >= kKeptShare * trace_size) || !(soo >= kKeptShare * soo_size) || !(trD >= kKeptShare * trD_size))
        return false;
    t1 = r * trace;
    u1 = r * r * soo;
    u2 = 2.0 * r * qd;
    return true;
}

// The regression and moments of the pattern missing the cells `missing` (mm of them, ascending),
// from the complete pattern's by corrections of rank mm, with P^T P = I: with Pm the missing
// cells' retained loadings (mm x K) and Phi = Pm^T Pm,
//   psi = Pa^T Pa = I - Phi,
//   G = Pa^T S_OO Pa = Lambda_A - Lambda_A Phi - Phi Lambda_A + Pm^T S_MM Pm,
// then R = Lambda_A psi G^-1 by a Cholesky factor of G, and the cumulants with S_OO split into its
// retained part Pa Lambda_A Pa^T and its residual part (below), whose products with Pa come from
// the missing cells alone as well: so the small residual statistic is never the difference of
// the large retained terms. False (nothing set) where the form does not apply or where any of
// its sums cancels, or a pivot of G is small beside its diagonal: the full form decides those.
// (A, the retained scores, fixed at compile time: the K x K loops unrolled.)
template <Index A>
bool short_fit_of(const TestSetup& s, const MissingModel& model, const Index* missing, Index mm, double* R, double& g,
                  double& h) {
    const double* lam = s.featValue.data();
    const double* w = model.weight.data();
    const double r = model.residual;
    double Pm[kFewMissing * A], H[kFewMissing * A], Phi[A * A], G[A * A], L[A * A], X[A * A];
    missing_loadings<A>(s, model, missing, mm, Pm, H);
    if (!observed_gram<A>(lam, Pm, H, mm, Phi, G)) return false;
    if (!small_cholesky<A>(G, L)) return false;
    if (!regression_of<A>(L, Phi, lam, X, R)) return false;
    // The raw statistic z_O^T W z_O, W = Pa Q_T Pa^T + r E^T E (Q_T = R^T D_w R, E = I - Pa R Pa^T),
    // under S_OO = Pa Lambda_A Pa^T + S_R,OO (the retained and the residual parts), its cumulants
    // in terms that do not cancel: with psi = I - Phi, N = I - R psi (small where few cells are
    // missing), M = Pa^T W Pa = r N^T psi N + psi Q_T psi, B = W Pa's factor r (I - R^T psi) N +
    // Q_T psi, Q = Q_T - r (R + R^T - R^T psi R), V = Pa^T S_R,OO Pa = Pm^T S_R,MM Pm and
    // D = Pa^T S_R,OO^2 Pa = Pm^T (S_R^2)_MM Pm - (S_R,MM Pm)^T (S_R,MM Pm):
    //   a1 = tr(M Lambda_A) + r tr S_R,OO + tr(Q V),
    //   a2 = tr(M Lambda_A M Lambda_A) + 2 tr(Lambda_A B^T V B) + r^2 |S_R,OO|^2 + 2 r tr(Q D) + tr(Q V Q V).
    if (!(r > 0.0)) return t2_moments<A>(R, w, G, g, h);
    double psi[A * A], N[A * A] = {}, NR[A * A] = {}, QT[A * A], Q[A * A], T1[A * A] = {}, M[A * A], B[A * A], V[A * A],
        D[A * A];
    weighed_factors<A>(R, w, Phi, r, psi, N, NR, QT, Q, T1);
    m_and_b<A>(QT, psi, N, NR, r, X, T1, M, B);
    double trD, trD_size;
    residual_products<A>(model, missing, mm, Pm, r, V, D, trD, trD_size);
    const RetainedTraces tr = retained_traces<A>(lam, Q, V, B, M, D, T1, X);
    double t1 = 0.0, u1 = 0.0, u2 = 0.0;
    if (r > 0.0 && !residual_terms(model, missing, mm, r, tr.qd, trD, trD_size, t1, u1, u2)) return false;
    const double a1 = tr.ml + t1 + tr.qv, a2 = tr.mlml + 2.0 * tr.bvb + u1 + u2 + tr.qvqv;
    if (!(a1 > kKeptShare * (std::abs(tr.ml) + std::abs(t1) + std::abs(tr.qv))) ||
        !(a2 > kKeptShare * (std::abs(tr.mlml) + 2.0 * std::abs(tr.bvb) + std::abs(u1) + std::abs(u2) +
                             std::abs(tr.qvqv))))
        return false;
    moments_to(a1, a2, g, h);
    return true;
}

bool short_fit(const TestSetup& s, const MissingModel& model, const Index* missing, Index mm, double* R, double& g,
               double& h) {
    if (!model.orthonormal || mm > kFewMissing) return false;
    switch (s.selectVec.cols()) {
        case 1: return short_fit_of<1>(s, model, missing, mm, R, g, h);
        case 2: return short_fit_of<2>(s, model, missing, mm, R, g, h);
        case 3: return short_fit_of<3>(s, model, missing, mm, R, g, h);
        case 4: return short_fit_of<4>(s, model, missing, mm, R, g, h);
        case 5: return short_fit_of<5>(s, model, missing, mm, R, g, h);
        case 6: return short_fit_of<6>(s, model, missing, mm, R, g, h);
        case 7: return short_fit_of<7>(s, model, missing, mm, R, g, h);
        case 8: return short_fit_of<8>(s, model, missing, mm, R, g, h);
        default: return false;
    }
}

}  // namespace

MissingPattern missing_pattern(const TestSetup& s, std::vector<Index> observed) {
    return missing_pattern(s, missing_model(s), std::move(observed));
}

namespace {

// The regression and moments of p's pattern, its scratch matrices of type M.
// Longer than a screen on purpose: with its gathering and its cumulants cut out (even inlined) the
// full form measured 3-6 % slower on rows of 48 cells 60 % missing (A/B, same bits).
template <class M>
void regress(const TestSetup& s, const MissingModel& model, MissingPattern& p) {
    const Index A = s.selectVec.cols(), mo = static_cast<Index>(p.observed.size());
    const Index c = std::min<Index>(s.featValue.size(), s.featVec.cols());
    statistic_weights(s, A, p.weight, p.residual);
    if (mo < A + 1 || A > c) return;
    p.Pa.resize(mo, A);
    M S(mo, mo);
    for (Index i = 0; i < mo; ++i) {
        const Index r = p.observed[static_cast<std::size_t>(i)];
        p.Pa.row(i) = s.featVec.row(r).head(A);
        for (Index k = 0; k < mo; ++k) S(i, k) = model.S(r, p.observed[static_cast<std::size_t>(k)]);
    }
    // The trimmed scores Pa^T z_O have covariance Pa^T S_OO Pa (S the model's P Lambda P^T),
    // and their covariance with the true scores is Lambda_A Pa^T Pa.
    // (products of these few rows and columns summed directly: the blocked product costs more)
    const M psi = p.Pa.transpose().lazyProduct(p.Pa);
    const M C = S.lazyProduct(p.Pa);
    const M gamma = p.Pa.transpose().lazyProduct(C);
    const Eigen::LLT<M> llt(gamma);
    if (llt.info() != Eigen::Success) return;
    p.Pt = p.Pa.transpose();
    p.R = llt.solve(psi * s.featValue.head(A).asDiagonal()).transpose();
    if (!p.R.allFinite()) return;
    // The raw statistic is z_O^T W z_O, W = r I + Pa Q Pa^T with
    // Q = R^T D_w R - r (R + R^T - R^T psi R); under the model its cumulants are
    // a1 = r tr S + tr(Q G), a2 = r^2 |S|^2 + 2 r tr(Q C^T C) + tr(Q G Q G), G = Pa^T S Pa, C = S Pa
    // (S with the eigenvalues clipped at zero). The scaled chi-squared g chi2_h has the same two.
    M Sp, Cp, Gp;
    if (model.clipped) {
        Sp.resize(mo, mo);
        for (Index i = 0; i < mo; ++i)
            for (Index k = 0; k < mo; ++k)
                Sp(i, k) = model.S_plus(p.observed[static_cast<std::size_t>(i)], p.observed[static_cast<std::size_t>(k)]);
        Cp = Sp.lazyProduct(p.Pa);
        Gp = p.Pa.transpose().lazyProduct(Cp);
    }
    const M& S2 = model.clipped ? Sp : S;
    const M& C2 = model.clipped ? Cp : C;
    const M& G2 = model.clipped ? Gp : gamma;
    const double r = p.residual;
    const M wR = p.weight.cwiseMax(0.0).asDiagonal() * p.R;
    M Q = p.R.transpose().lazyProduct(wR);
    if (r > 0.0) {
        const M psiR = psi.lazyProduct(p.R);
        Q -= r * (p.R + p.R.transpose() - p.R.transpose().lazyProduct(psiR));
    }
    const M QG = Q.lazyProduct(G2);
    const double t1 = r * S2.trace(), t2 = QG.trace();
    // tr(X Y) as the sum of X .* Y^T; C^T C is symmetric
    const double u1 = r * r * S2.squaredNorm(),
                 u2 = r > 0.0 ? 2.0 * r * Q.cwiseProduct(C2.transpose().lazyProduct(C2)).sum() : 0.0,
                 u3 = QG.cwiseProduct(QG.transpose()).sum();
    double a1 = t1 + t2, a2 = u1 + u2 + u3;
    if (!(a1 > kKeptShare * (std::abs(t1) + std::abs(t2))) ||
        !(a2 > kKeptShare * (std::abs(u1) + std::abs(u2) + std::abs(u3))))
        direct_moments(s, p, a1, a2);
    if (a1 > 0.0 && a2 > 0.0 && std::isfinite(a1) && std::isfinite(a2)) {
        p.g = a2 / a1;
        p.h = a1 * a1 / a2;
    }
    p.scorable = true;
}

// The full form, from S_OO gathered whole.
void full_regress(const TestSetup& s, const MissingModel& model, MissingPattern& p) {
    // Most patterns are of a few cells: their scratch on the stack, not the heap.
    constexpr int kFewCells = 32;
    if (static_cast<Index>(p.observed.size()) <= kFewCells)
        regress<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, kFewCells, kFewCells>>(s, model, p);
    else
        regress<Matrix>(s, model, p);
}

}  // namespace

MissingPattern missing_pattern(const TestSetup& s, const MissingModel& model, std::vector<Index> observed) {
    MissingPattern p;
    p.observed = std::move(observed);
    const Index A = s.selectVec.cols(), m = s.numbel_variable, mo = static_cast<Index>(p.observed.size());
    if (mo >= A + 1 && m - mo <= kFewMissing) {
        Index missing[kFewMissing], mm = 0;
        for (Index j = 0, u = 0; j < m; ++j) {
            if (u < mo && p.observed[static_cast<std::size_t>(u)] == j)
                ++u;
            else
                missing[mm++] = j;
        }
        double R[kFewScores * kFewScores];
        if (short_fit(s, model, missing, mm, R, p.g, p.h)) {
            p.weight = model.weight;
            p.residual = model.residual;
            p.R = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(R, A, A);
            p.Pa.resize(mo, A);
            for (Index i = 0; i < mo; ++i) p.Pa.row(i) = s.featVec.row(p.observed[static_cast<std::size_t>(i)]).head(A);
            p.Pt = p.Pa.transpose();
            p.scorable = true;
            return p;
        }
    }
    full_regress(s, model, p);
    return p;
}

double missing_statistic(const MissingPattern& p, const TestSetup& s, const double* z, const double* y, double* tau,
                         double* filled) {
    const Index mo = static_cast<Index>(p.observed.size()), A = p.Pa.cols();
    const double* Pt = p.Pt.data();  // the loadings of observed cell i at Pt + i * A
    const double* R = p.R.data();    // column b of R at R + b * A
    double* t = tau + A;             // the trimmed scores, beside tau in the caller's scratch
    // The K sums run side by side (one pass over the cells), not one after another; in local
    // accumulators for a few retained scores, which the compiler keeps in registers.
    if (A <= kFewScores) {
        double ta[kFewScores] = {}, ua[kFewScores] = {};
        for (Index i = 0; i < mo; ++i) {
            const double zi = z[i];
            for (Index a = 0; a < A; ++a) ta[a] += Pt[i * A + a] * zi;
        }
        for (Index b = 0; b < A; ++b)
            for (Index a = 0; a < A; ++a) ua[a] += R[b * A + a] * ta[b];
        std::copy(ta, ta + A, t);
        std::copy(ua, ua + A, tau);
    } else {
        std::fill(t, t + A, 0.0);
        for (Index i = 0; i < mo; ++i)
            for (Index a = 0; a < A; ++a) t[a] += Pt[i * A + a] * z[i];
        std::fill(tau, tau + A, 0.0);
        for (Index b = 0; b < A; ++b)
            for (Index a = 0; a < A; ++a) tau[a] += R[b * A + a] * t[b];
    }
    double q = 0.0;
    for (Index a = 0; a < A; ++a) q += p.weight[a] * tau[a] * tau[a];
    if (p.residual > 0.0) {
        double energy[2] = {0.0, 0.0};
        for (Index i = 0; i < mo; ++i) {
            double e = z[i];
            for (Index a = 0; a < A; ++a) e -= Pt[i * A + a] * tau[a];
            energy[i & 1] += e * e;
        }
        q += p.residual * (energy[0] + energy[1]);
    }
    if (filled) {
        const Index m = s.numbel_variable;
        for (Index j = 0; j < m; ++j) {
            if (!std::isnan(y[j])) {
                filled[j] = y[j];
                continue;
            }
            double v = 0.0;
            for (Index a = 0; a < A; ++a) v += s.selectVec(j, a) * tau[a];
            filled[j] = v;
        }
    }
    return carried_value(q, p.carried, p.alpha, p.beta, p.scale);
}

namespace {

// The rows whose statistic is not a number and that have missing cells, in row order, each with
// its observed cells' bits (`words` a row).
struct HoledRows {
    std::vector<Index> rows;
    std::vector<Word> masks;
    Index words = 0;
    const Word* mask(Index t) const { return masks.data() + static_cast<std::size_t>(t * words); }
};

// Row o's observed cells' bits appended to masks, gathered a word at a time, in a register; the
// count of its missing cells. `refused` is set by a cell that is neither a number nor NaN.
[[gnu::always_inline]] inline Index observed_bits(const TestSetup& s, const double* o, bool contiguous,
                                                  std::vector<Word>& masks, bool& refused) {
    constexpr double kLargest = std::numeric_limits<double>::max();
    const Index m = s.numbel_variable, words = (m + 63) / 64;
    Index missing = 0;
    for (Index w = 0; w < words; ++w) {
        Word word = 0;
        const Index end = std::min(m, (w + 1) * 64);
        if (contiguous) {
            word = numeric::wide::number_bits(o + w * 64, end - w * 64, refused);
        } else {
            for (Index j = w * 64; j < end; ++j) {
                const double v = o[s.origin_col(j)];
                word |= static_cast<Word>(v == v) << (j % 64);
                refused |= std::abs(v) > kLargest;
            }
        }
        masks.push_back(word);
        missing += (end - w * 64) - bits_set(word);
    }
    return missing;
}

// Names the first cell of row i that is not finite, unless the mode takes a NaN.
void refuse_cell(const TestSetup& s, const double* o, Index i, MissingMode mode) {
    for (Index j = 0; j < s.numbel_variable; ++j) {
        const double v = o[s.origin_col(j)];
        if (!std::isfinite(v) && !(std::isnan(v) && mode != MissingMode::Raise))
            throw ValueError("row " + std::to_string(i) + " of the data has a value that is not finite in column " +
                             std::to_string(j));
    }
}

// Rows of one word of cells, by rows of the data: the rows without a statistic listed, then all
// their masks in one call (a call a row costs as much as the masks themselves); false, with
// nothing kept, where a cell is refused (the row-by-row scan then names it).
bool listed_scan(const TestSetup& s, const double* out, Index begin, Index end, MissingReport& report,
                 std::vector<Index>& rows, std::vector<Word>& masks) {
    Index listed[kScanBlock];
    Word bits[kScanBlock];
    Index count = 0;
    for (Index i = begin; i < end; ++i) {
        listed[count] = i;
        count += !std::isfinite(out[i]);
    }
    bool refused = false;
    numeric::wide::listed_number_bits(s.origin.data, s.origin.row_stride, listed, count, s.numbel_variable, bits,
                                      refused);
    if (refused) return false;
    const Index m = s.numbel_variable;
    rows.reserve(static_cast<std::size_t>(count));
    masks.reserve(static_cast<std::size_t>(count));
    for (Index u = 0; u < count; ++u) {
        const Index missing = m - bits_set(bits[u]);
        if (missing == 0) continue;
        if (report.count) report.count[listed[u]] = static_cast<std::int32_t>(missing);
        rows.push_back(listed[u]);
        masks.push_back(bits[u]);
    }
    return true;
}

// The rows with missing cells among scan block b's rows without a statistic.
void scan_block(const TestSetup& s, const double* out, Index b, MissingMode mode, MissingReport& report,
                bool contiguous, std::vector<Index>& rows, std::vector<Word>& masks) {
    const Index n = s.N;
    if (contiguous && s.rows.empty() && s.numbel_variable <= 64 && mode != MissingMode::Raise &&
        listed_scan(s, out, b * kScanBlock, std::min(n, (b + 1) * kScanBlock), report, rows, masks))
        return;
    rows.clear();
    masks.clear();
    for (Index i = b * kScanBlock; i < std::min(n, (b + 1) * kScanBlock); ++i) {
        if (std::isfinite(out[i])) continue;
        const double* o = s.origin_row(i);
        // a cell refused is named by the slow loop
        bool refused = false;
        const std::size_t at = masks.size();
        const Index missing = observed_bits(s, o, contiguous, masks, refused);
        if (refused || (missing > 0 && mode == MissingMode::Raise)) refuse_cell(s, o, i, mode);
        if (missing == 0) {
            masks.resize(at);
            continue;
        }
        if (report.count) report.count[i] = static_cast<std::int32_t>(missing);
        rows.push_back(i);
    }
}

// A NaN cell makes the row's statistic NaN: only such rows are looked at, in fixed blocks of
// rows on the pool, their findings joined in block order (the first bad cell in row order is
// the one named, as the pool reports the first failing block).
HoledRows rows_with_holes(const TestSetup& s, platform::WorkerPool& pool, const double* out, MissingMode mode,
                          MissingReport& report, const platform::StopCheck& stop, bool contiguous) {
    const Index n = s.N;
    const Index scan_blocks = (n + kScanBlock - 1) / kScanBlock;
    std::vector<std::vector<Index>> found(static_cast<std::size_t>(scan_blocks));
    std::vector<std::vector<Word>> found_masks(static_cast<std::size_t>(scan_blocks));
    platform::RunOptions scan;
    scan.block = 1;
    scan.stop = stop;
    scan.caller_works = true;  // every run here takes tens of microseconds a take
    pool.run(
        scan_blocks,
        [&](std::size_t, Index b) {
            scan_block(s, out, b, mode, report, contiguous, found[static_cast<std::size_t>(b)],
                       found_masks[static_cast<std::size_t>(b)]);
        },
        scan);
    HoledRows h;
    h.words = (s.numbel_variable + 63) / 64;
    for (Index b = 0; b < scan_blocks; ++b) {
        h.rows.insert(h.rows.end(), found[static_cast<std::size_t>(b)].begin(),
                      found[static_cast<std::size_t>(b)].end());
        h.masks.insert(h.masks.end(), found_masks[static_cast<std::size_t>(b)].begin(),
                       found_masks[static_cast<std::size_t>(b)].end());
    }
    return h;
}

// Each row's pattern (group_of), numbered in the order the patterns first appear among the rows
// (so the numbering, like everything else, does not depend on the thread count), and a row of
// each pattern (first).
struct Patterns {
    std::vector<Index> group_of, first;
};

// An open-addressed table of the masks seen, each entry the first row with that mask.
Patterns number_patterns(const HoledRows& h) {
    const auto count = static_cast<Index>(h.rows.size());
    const Index words = h.words;
    Patterns p;
    p.group_of.resize(static_cast<std::size_t>(count));
    std::size_t size = 64;
    while (size < 2 * static_cast<std::size_t>(count)) size *= 2;
    std::vector<Index> slots(size, -1);  // the pattern in each slot
    for (Index t = 0; t < count; ++t) {
        const Word* bits = h.mask(t);
        Word key = 0;
        for (Index u = 0; u < words; ++u) key = (key ^ bits[u]) * 0x9e3779b97f4a7c15ULL;
        std::size_t at = static_cast<std::size_t>(key >> 32) & (size - 1);
        for (;; at = (at + 1) & (size - 1)) {
            const Index g = slots[at];
            if (g < 0) {
                slots[at] = static_cast<Index>(p.first.size());
                p.group_of[static_cast<std::size_t>(t)] = static_cast<Index>(p.first.size());
                p.first.push_back(t);
                break;
            }
            const Word* seen = h.mask(p.first[static_cast<std::size_t>(g)]);
            bool same = true;
            for (Index u = 0; u < words && same; ++u) same = seen[u] == bits[u];
            if (same) {
                p.group_of[static_cast<std::size_t>(t)] = g;
                break;
            }
        }
    }
    return p;
}

// Each pattern's row of the table: R (A x A, by rows), then its carrying (alpha, beta, scale)
// and its state.
enum : int { kUnscored = 0, kRaw = 1, kCarried = 2 };

Index table_stride(Index A) { return A * A + 4; }

// The complete pattern's moments, g0 and h0, to which every pattern is carried.
Carry complete_moments(const TestSetup& s, const MissingModel& model) {
    Carry complete;
    std::vector<Index> all(static_cast<std::size_t>(s.numbel_variable));
    std::iota(all.begin(), all.end(), Index{0});
    const MissingPattern p = missing_pattern(s, model, all);
    complete.alpha = p.g;
    complete.beta = p.h;
    return complete;
}

// The pattern of the observed cells `bits` into its row of the table, by the short form where
// it holds, else by the full form.
void fit_pattern(const TestSetup& s, const MissingModel& model, const Word* bits, Index words, const Carry& complete,
                 double* slot) {
    const Index m = s.numbel_variable, A = s.selectVec.cols();
    Index mo = 0;
    for (Index u = 0; u < words; ++u) mo += bits_set(bits[u]);
    const Index mm = m - mo;
    Index missing[kFewMissing];
    if (mm <= kFewMissing)
        for (Index j = 0, l = 0; j < m; ++j)
            if (!(bits[j / 64] >> (j % 64) & 1)) missing[l++] = j;
    double pg = 0.0, ph = 0.0;
    bool scorable = false;
    if (mo < A + 1) {
        slot[A * A + 3] = kUnscored;
        return;
    }
    if (mm <= kFewMissing && short_fit(s, model, missing, mm, slot, pg, ph)) {
        scorable = true;
    } else {
        MissingPattern p;
        for (Index j = 0; j < m; ++j)
            if (bits[j / 64] >> (j % 64) & 1) p.observed.push_back(j);
        full_regress(s, model, p);
        scorable = p.scorable;
        if (scorable) {
            for (Index a = 0; a < A; ++a)
                for (Index b = 0; b < A; ++b) slot[a * A + b] = p.R(a, b);
            pg = p.g;
            ph = p.h;
        }
    }
    if (!scorable) {
        slot[A * A + 3] = kUnscored;
        return;
    }
    const Carry c = carry_of(pg, ph, complete.alpha, complete.beta);
    slot[A * A] = c.alpha;
    slot[A * A + 1] = c.beta;
    slot[A * A + 2] = c.scale;
    slot[A * A + 3] = c.carried ? kCarried : kRaw;
}

// Every pattern's row of the table, a few patterns at a time: each is a few hundred multiply-adds.
std::vector<double> pattern_table(const TestSetup& s, platform::WorkerPool& pool, const MissingModel& model,
                                  const HoledRows& h, const Patterns& patterns, platform::RunOptions options) {
    const auto groups = static_cast<Index>(patterns.first.size());
    const Index stride = table_stride(s.selectVec.cols());
    const Carry complete = complete_moments(s, model);
    std::vector<double> table(static_cast<std::size_t>(groups * stride));
    options.block = 16;
    pool.run(
        groups,
        [&](std::size_t, Index g) {
            fit_pattern(s, model, h.mask(patterns.first[static_cast<std::size_t>(g)]), h.words, complete,
                        table.data() + g * stride);
        },
        options);
    return table;
}

// What every chunk of rows is scored with: the retained loadings as the products take them
// (m x lk and A x lm, by rows, zero padded), the inverse standard deviations and the weights.
struct RowScoring {
    const TestSetup& s;
    const HoledRows& holed;
    const Patterns& patterns;
    const std::vector<double>& table;
    const MissingRowHook& each;
    Index A, m, stride, lk, lm;
    std::vector<double> loadings, loadings_t;
    Vector inverse_std;
    const double* w;
    double r;
    bool estimates, contiguous;

    RowScoring(const TestSetup& s_, const HoledRows& h, const Patterns& p, const std::vector<double>& t,
               const MissingModel& model, const MissingRowHook& each_, bool contiguous_)
        : s(s_), holed(h), patterns(p), table(t), each(each_), A(s_.selectVec.cols()), m(s_.numbel_variable),
          stride(table_stride(A)), lk(std::max<Index>(4, numeric::wide::padded(A))), lm(numeric::wide::padded(m)),
          loadings(static_cast<std::size_t>(m * lk), 0.0), loadings_t(static_cast<std::size_t>(A * lm), 0.0),
          inverse_std(m), w(model.weight.data()), r(model.residual), estimates(r > 0.0 || static_cast<bool>(each_)),
          contiguous(contiguous_) {
        for (Index j = 0; j < m; ++j)
            for (Index a = 0; a < A; ++a) {
                loadings[static_cast<std::size_t>(j * lk + a)] = s.featVec(j, a);
                loadings_t[static_cast<std::size_t>(a * lm + j)] = s.featVec(j, a);
            }
        for (Index j = 0; j < m; ++j) inverse_std[j] = 1.0 / s.std[j];
    }
};

// A worker's scratch for one chunk of rows.
struct ChunkScratch {
    std::vector<double> y, seen, t, tau, f, energy, residual;
    std::unique_ptr<bool[]> observed;

    explicit ChunkScratch(const RowScoring& sc) {
        const Index m = sc.m;
        y.resize(static_cast<std::size_t>(kMissingChunk * m));
        seen.resize(static_cast<std::size_t>(kMissingChunk * m));
        t.resize(static_cast<std::size_t>(kMissingChunk * sc.lk));
        tau.assign(static_cast<std::size_t>(kMissingChunk * sc.lk), 0.0);
        f.assign(static_cast<std::size_t>(kMissingChunk * sc.lm), 0.0);
        energy.resize(static_cast<std::size_t>(kMissingChunk));
        residual.resize(static_cast<std::size_t>(kMissingChunk));
        observed.reset(new bool[static_cast<std::size_t>(m)]);
    }
};

// The chunk's scaled rows, a missing cell 0, and 1 or 0 for each cell seen or not.
[[gnu::always_inline]] inline void scale_chunk(const RowScoring& sc, ChunkScratch& k, Index begin, Index rows_here) {
    const TestSetup& s = sc.s;
    const Index m = sc.m;
    const double* __restrict mean = s.mean.data();
    const double* __restrict inverse = sc.inverse_std.data();
    if (sc.contiguous && s.rows.empty()) {
        numeric::wide::listed_scale_seen(s.origin.data, s.origin.row_stride, sc.holed.rows.data() + begin, rows_here,
                                         m, mean, inverse, k.y.data(), k.seen.data());
        return;
    }
    for (Index u = 0; u < rows_here; ++u) {
        const double* o = s.origin_row(sc.holed.rows[static_cast<std::size_t>(begin + u)]);
        double* __restrict y = k.y.data() + u * m;
        double* __restrict seen = k.seen.data() + u * m;
        if (sc.contiguous) {
            numeric::wide::scale_seen(o, m, mean, inverse, y, seen);
        } else {
            for (Index j = 0; j < m; ++j) {
                const double x = o[s.origin_col(j)];
                const bool there = x == x;
                y[j] = there ? (x - mean[j]) * inverse[j] : 0.0;
                seen[j] = there ? 1.0 : 0.0;
            }
        }
    }
}

// The chunk's raw statistics into k.energy: the trimmed scores t = Pa^T z_O as one product,
// each row's tau = R t and its weighed sum, then the estimates Pa tau as one product and the
// residual's energy over the observed cells.
[[gnu::always_inline]] inline void raw_statistics(const RowScoring& sc, ChunkScratch& k, Index begin, Index rows_here) {
    const Index A = sc.A, m = sc.m, lk = sc.lk;
    const double* w = sc.w;
    numeric::wide::multiply(k.y.data(), rows_here, m, m, sc.loadings.data(), lk, k.t.data());
    double* q = k.energy.data();
    for (Index u = 0; u < rows_here; ++u) {
        const double* R = sc.table.data() + sc.patterns.group_of[static_cast<std::size_t>(begin + u)] * sc.stride;
        const double* t = k.t.data() + u * lk;
        double* tau = k.tau.data() + u * lk;
        double v = 0.0;
        for (Index a = 0; a < A; ++a) {
            double ta = 0.0;
            for (Index b = 0; b < A; ++b) ta += R[a * A + b] * t[b];
            tau[a] = ta;
            v += w[a] * ta * ta;
        }
        q[u] = v;
    }
    if (sc.estimates) {
        numeric::wide::multiply(k.tau.data(), rows_here, A, lk, sc.loadings_t.data(), sc.lm, k.f.data());
        if (sc.r > 0.0) {
            numeric::wide::seen_residual_energy(k.y.data(), k.seen.data(), m, k.f.data(), sc.lm, rows_here,
                                                k.residual.data());
            for (Index u = 0; u < rows_here; ++u) q[u] += sc.r * k.residual[static_cast<std::size_t>(u)];
        }
    }
}

// Each row's statistic carried into out (NaN where its pattern is not scorable), and the row
// filled in handed to the hook; the count of rows left unscored.
[[gnu::always_inline]] inline Index hand_out(const RowScoring& sc, ChunkScratch& k, Index begin, Index rows_here,
                                             double* out) {
    const Index A = sc.A, m = sc.m;
    const double* q = k.energy.data();
    Index unscored = 0;
    for (Index u = 0; u < rows_here; ++u) {
        const Index t = begin + u, i = sc.holed.rows[static_cast<std::size_t>(t)];
        const double* slot = sc.table.data() + sc.patterns.group_of[static_cast<std::size_t>(t)] * sc.stride;
        const int state = static_cast<int>(slot[A * A + 3]);
        if (state == kUnscored) {
            out[i] = kNaN;
            ++unscored;
            if (sc.each) sc.each(i, kNaN, nullptr, nullptr);
            continue;
        }
        out[i] = carried_value(q[u], state == kCarried, slot[A * A], slot[A * A + 1], slot[A * A + 2]);
        if (!sc.each) continue;
        // the row filled in: its observed cells as scaled, the missing ones as estimated
        double* y = k.y.data() + u * m;
        const double* seen = k.seen.data() + u * m;
        const double* f = k.f.data() + u * sc.lm;
        for (Index j = 0; j < m; ++j) {
            k.observed[static_cast<std::size_t>(j)] = seen[j] != 0.0;
            if (seen[j] == 0.0) y[j] = f[j];
        }
        sc.each(i, out[i], y, k.observed.get());
    }
    return unscored;
}

// The rows scored in row order, which reads the data in the order it lies (a row's value
// depends only on its cells and its pattern), in fixed chunks of that order as blocks; the
// count of rows left unscored.
Index score_rows_with_holes(platform::WorkerPool& pool, const RowScoring& sc, double* out,
                            platform::RunOptions options) {
    const auto count = static_cast<Index>(sc.holed.rows.size());
    const Index chunks = (count + kMissingChunk - 1) / kMissingChunk;
    std::vector<Index> unscored(static_cast<std::size_t>(chunks), 0);
    options.block = 1;
    std::vector<std::unique_ptr<ChunkScratch>> scratch(pool.workers_for(chunks, options.block));
    pool.run(
        chunks,
        [&](std::size_t worker, Index c) {
            if (!scratch[worker]) scratch[worker] = std::make_unique<ChunkScratch>(sc);
            ChunkScratch& k = *scratch[worker];
            const Index begin = c * kMissingChunk, rows_here = std::min(count, begin + kMissingChunk) - begin;
            scale_chunk(sc, k, begin, rows_here);
            raw_statistics(sc, k, begin, rows_here);
            unscored[static_cast<std::size_t>(c)] = hand_out(sc, k, begin, rows_here, out);
        },
        options);
    Index total = 0;
    for (Index u : unscored) total += u;
    return total;
}

}  // namespace

void score_missing(const TestSetup& s, platform::WorkerPool& pool, double* out, MissingMode mode,
                   MissingReport& report, const MissingRowHook& each, const platform::StopCheck& stop) {
    const Index n = s.N;
    report.rows = 0;
    report.unscored = 0;
    if (report.count) std::fill(report.count, report.count + n, 0);
    // Most calls have no row without a statistic: one pass over the statistics, on the calling
    // thread, tells so without waking the pool for blocks it would find empty.
    bool any = false;
    for (Index i = 0; i < n; ++i) any |= !std::isfinite(out[i]);
    if (!any) return;
    const bool contiguous = s.origin.cols != 1 && s.origin.col_stride == 1;
    const HoledRows holed = rows_with_holes(s, pool, out, mode, report, stop, contiguous);
    report.rows = static_cast<Index>(holed.rows.size());
    if (holed.rows.empty()) return;
    if (mode == MissingMode::Nan) {
        for (Index i : holed.rows) out[i] = kNaN;
        report.unscored = report.rows;
        if (each)
            for (Index i : holed.rows) each(i, kNaN, nullptr, nullptr);
        return;
    }
    const Patterns patterns = number_patterns(holed);
    const MissingModel model = missing_model(s);
    platform::RunOptions options;
    options.stop = stop;
    options.caller_works = true;
    const std::vector<double> table = pattern_table(s, pool, model, holed, patterns, options);
    const RowScoring scoring(s, holed, patterns, table, model, each, contiguous);
    report.unscored += score_rows_with_holes(pool, scoring, out, options);
}

}  // namespace quorvel::engine
