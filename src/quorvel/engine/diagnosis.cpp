#include "quorvel/engine/diagnosis.hpp"

#include <cmath>

#include "quorvel/isolation/recon.hpp"

namespace quorvel::engine {

namespace {
constexpr double kDetGate = 1e-15;  // reconstruction matrices at or below this count as singular
}

Diagnosis::Diagnosis(const TestSetup& setup, const isolation::LarsFactors& factors,
                     const Deferred<std::vector<Index>>& lock, const Deferred<long>& K)
    : s_(setup), factors_(factors), lock_(lock), K_(K) {}

void Diagnosis::isolate_sample(const Vector& Y, SampleIsolation& out, isolation::LarsWorkspace& ws) const {
    const std::vector<Index>& lock = lock_.get();
    isolation::lars(factors_, Y, s_.limit_line, lock, ws);
    out.beta_row = ws.last_row().transpose();

    out.index.clear();
    for (Index v = 0; v < out.beta_row.size(); ++v)
        if (std::abs(out.beta_row[v]) > 0.0) out.index.push_back(v);

    const auto n = static_cast<Index>(out.index.size());
    if (n == 0 || s_.test_type == Statistic::T2) return;

    const Matrix& M = s_.test_type == Statistic::SPE ? s_.M_SPE : s_.M_FAI;
    if (n > s_.para_length) {
        const double det = s_.test_type == Statistic::SPE ? s_.det_SPE : s_.det_FAI;
        if (!(det > kDetGate)) return;
        std::vector<isolation::ScoredIndex> pairs;
        pairs.reserve(out.index.size());
        for (Index v : out.index) pairs.emplace_back(v, std::abs(out.beta_row[v]));
        isolation::Reconstruction res =
            isolation::recon_fault_diagnosis_r(Y, M, s_.limit_line, pairs, K_.get());
        if (!res.accepted) return;  // no set passed: keep the LARS estimate
        out.beta_row = std::move(res.fault);
        out.index = std::move(res.index);
    } else {
        isolation::Reconstruction res = isolation::recon_fault_diagnosis_r_l(Y, M, out.index);
        out.beta_row = std::move(res.fault);
        out.index = std::move(res.index);
    }
}

}  // namespace quorvel::engine
