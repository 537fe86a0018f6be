#pragma once
// The isolation step of one faulty sample: LARS on the tested statistic, then, for SPE and
// the combined index, refinement of the isolated set by reconstruction.
#include <span>
#include <vector>

#include "quorvel/engine/setup.hpp"
#include "quorvel/isolation/lars.hpp"
#include "quorvel/isolation/recon.hpp"

namespace quorvel::engine {

struct SampleIsolation {
    Vector beta_row;           // final fault estimate, length m
    std::vector<Index> index;  // isolated variables
};

// Scratch of one thread's isolations, reused from sample to sample so that the steady state
// does not allocate.
struct IsolationWorkspace {
    isolation::LarsWorkspace lars;
    isolation::ReconWorkspace recon;
    std::vector<isolation::ScoredIndex> pairs;
};

class Diagnosis {
public:
    // All references must outlive the object; it is shared read-only by every worker.
    Diagnosis(const TestSetup& setup, const isolation::LarsFactors& factors,
              const Deferred<std::vector<Index>>& lock, const Deferred<long>& K);

    // `ws` is the calling thread's scratch; `first` as for isolation::lars.
    void isolate_sample(const Vector& Y, SampleIsolation& out, IsolationWorkspace& ws,
                        const isolation::LarsFirst* first = nullptr) const;

private:
    const TestSetup& s_;
    const isolation::LarsFactors& factors_;
    const Deferred<std::vector<Index>>& lock_;
    const Deferred<long>& K_;
    // Every entry of the reconstruction's matrix finite: looked at once here rather than by each
    // sample's reconstruction, which looks for itself (and fails) when it is not.
    bool m_finite_ = false;
};

}  // namespace quorvel::engine
