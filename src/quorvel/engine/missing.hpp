#pragma once
// Rows with missing cells (NaN) scored through the model from the cells they have: the scores
// by trimmed score regression, T2 from them, SPE from the observed cells' residuals, the
// combined index from both, each carried to the complete statistic's scale so that the
// model's limit applies unchanged. Rows sharing a pattern of missing cells share one
// factorisation.
#include <cstdint>
#include <functional>
#include <vector>

#include "quorvel/engine/setup.hpp"
#include "quorvel/platform/parallel.hpp"

namespace quorvel::engine {

enum class MissingMode {
    Estimate,  // score from the observed cells
    Nan,       // a row with a missing cell scores NaN
    Raise,     // a missing cell is a ValueError naming it
};

// What a call found: per row, how many of its cells were missing (when `count` is given, N
// entries); how many rows had any; how many of those could not be scored (too few observed
// cells, or a pattern whose regression has no solution) and hold NaN.
struct MissingReport {
    std::int32_t* count = nullptr;
    Index rows = 0;
    Index unscored = 0;
};

// One pattern's regression, from the setup's loadings and eigenvalues: the observed columns,
// their retained loadings Pa (observed x K), R with tau = R Pa^T z_O (K x K), and how its raw
// statistic, whose moments under the model are those of g chi2_h, is carried to the complete
// statistic's g0 chi2_h0: by the Wilson and Hilferty cube root of each, nearly normal,
// q = g0 h0 (alpha cbrt(raw) + beta)^3.
struct MissingPattern {
    std::vector<Index> observed;
    Matrix Pa, R;
    Matrix Pt;              // Pa^T, so that a row's K loadings lie together
    Vector weight;          // 1 / lambda (T2) or 1 / II (combined index) of each retained score
    double residual = 0.0;  // weight of the residual's energy: 1 (SPE), 1 / QCUL_99 (combined index), 0 (T2)
    double g = 0.0, h = 0.0;
    double alpha = 0.0, beta = 0.0, scale = 0.0;  // the carrying, once the complete moments are known
    bool carried = false;                         // false: the raw value is kept (no moments to match)
    bool scorable = false;
};

// What every pattern's regression reads from the model: its covariance S = P Lambda P^T over the
// loadings kept in the setup, and S with negative eigenvalues clipped at zero when there are any;
// the tested statistic's weights (those of MissingPattern). When the loadings' columns are
// orthonormal (P^T P = I to rounding), a pattern with a few cells missing is regressed from
// corrections of the complete pattern's K x K matrices by its missing cells alone: for that, the
// residual part S_R = P_R Lambda_R P_R^T of S (the loadings past the retained ones), S_R^2,
// tr S_R, |S_R|^2 and each row's |S_R,j|^2.
struct MissingModel {
    Matrix S, S_plus;
    bool clipped = false;
    Vector weight;
    double residual = 0.0;
    bool orthonormal = false;
    Matrix S_R, S_R2;
    Vector row_energy_R;
    double trace_R = 0.0, energy_R = 0.0;
};
MissingModel missing_model(const TestSetup& s);

// The regression and moments of one pattern (`observed` ascending). Not scorable with fewer than
// K + 1 observed cells, or when the trimmed scores' covariance is not positive definite.
MissingPattern missing_pattern(const TestSetup& s, std::vector<Index> observed);
MissingPattern missing_pattern(const TestSetup& s, const MissingModel& model, std::vector<Index> observed);

// Sets p's carrying to the complete statistic's moments g0 chi2_h0.
void carry_to(MissingPattern& p, double g0, double h0);

// The statistic of a scaled row under a pattern (z: the observed cells, in pattern order; tau and
// e scratch of K and observed entries), on the complete statistic's scale; the row filled in with
// its estimate (`filled`, m entries: observed cells as in y, the missing ones as the model's
// estimate from tau) when given.
double missing_statistic(const MissingPattern& p, const TestSetup& s, const double* z, const double* y, double* tau,
                         double* filled);

// Called for each row with a missing cell once scored (on the worker that scored it): the row,
// its statistic (NaN when unscored) and, when scored, the row filled in (scaled, m entries) and
// which cells were observed (m entries).
using MissingRowHook = std::function<void(Index row, double q, const double* filled, const bool* observed)>;

// For every row whose statistic in `out` is not finite (as score_rows leaves a row with a NaN
// cell): a cell that is infinite is a ValueError naming it; a NaN cell is missing, handled by
// `mode`. Rows whose statistic is not finite with every cell finite are left as they are.
// `each`, when given, sees every row with a missing cell. The results do not depend on the
// pool's thread count.
void score_missing(const TestSetup& s, platform::WorkerPool& pool, double* out, MissingMode mode,
                   MissingReport& report, const MissingRowHook& each = {},
                   const platform::StopCheck& stop = {});

}  // namespace quorvel::engine
