/*
 * Turns one faulty sample into a set of isolated variables and a fault estimate. LARS gives the
 * first estimate, which is final for T2. For SPE and the combined index its set is then
 * reconstructed, ranked by size when it is long and as it stands when it is short.
 */
#include "quorvel/engine/diagnosis.hpp"

#include <cmath>

namespace quorvel::engine {

Diagnosis::Diagnosis(const TestSetup& setup, const isolation::LarsFactors& factors,
                     const Deferred<std::vector<Index>>& lock, const Deferred<long>& K)
    : s_(setup), factors_(factors), lock_(lock), K_(K) {
    // The setup's matrix must be filled in before construction. T2 leaves the flag false because
    // its samples return before any reconstruction.
    if (s_.test_type != Statistic::T2) m_finite_ = (s_.test_type == Statistic::SPE ? s_.M_SPE : s_.M_FAI).allFinite();
}

void Diagnosis::isolate_sample(const Vector& Y, SampleIsolation& out, IsolationWorkspace& ws,
                               const isolation::LarsFirst* first) const {
    const std::vector<Index>& lock = lock_.get();
    isolation::lars(factors_, Y, s_.limit_line, lock, ws.lars, first);
    out.beta_row = ws.lars.last_row().transpose();

    out.index.clear();
    for (Index v = 0; v < out.beta_row.size(); ++v)
        if (std::abs(out.beta_row[v]) > 0.0) out.index.push_back(v);

    const auto n = static_cast<Index>(out.index.size());
    if (n == 0 || s_.test_type == Statistic::T2) return;

    const Matrix& M = s_.test_type == Statistic::SPE ? s_.M_SPE : s_.M_FAI;
    if (n > s_.para_length) {
        const double det = s_.test_type == Statistic::SPE ? s_.det_SPE : s_.det_FAI;
        // Written as a negation so that a NaN determinant also keeps the LARS estimate. K is read
        // only past this gate, so a failed read of it leaves other samples alone.
        if (!(det > isolation::kDetGate)) return;
        ws.pairs.clear();
        for (Index v : out.index) ws.pairs.emplace_back(v, std::abs(out.beta_row[v]));
        // when no set passes, the LARS estimate stays
        isolation::recon_fault_diagnosis_r(Y, M, s_.limit_line, ws.pairs, K_.get(), ws.recon, out.beta_row,
                                           out.index, nullptr, m_finite_);
    } else {
        isolation::recon_fault_diagnosis_r_l(Y, M, out.index, ws.recon, out.beta_row, out.index, m_finite_);
    }
}

}  // namespace quorvel::engine
