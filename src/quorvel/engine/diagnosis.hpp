#pragma once
// The isolation step of one faulty sample: LARS on the tested statistic, then, for SPE and
// the combined index, refinement of the isolated set by reconstruction.
#include <span>
#include <vector>

#include "quorvel/engine/setup.hpp"
#include "quorvel/isolation/lars.hpp"

namespace quorvel::engine {

struct SampleIsolation {
    Vector beta_row;           // final fault estimate, length m
    std::vector<Index> index;  // isolated variables
};

class Diagnosis {
public:
    // All references must outlive the object; it is shared read-only by every worker.
    Diagnosis(const TestSetup& setup, const isolation::LarsFactors& factors,
              const Deferred<std::vector<Index>>& lock, const Deferred<long>& K);

    // `ws` is the calling thread's LARS scratch, reused from sample to sample.
    void isolate_sample(const Vector& Y, SampleIsolation& out, isolation::LarsWorkspace& ws) const;

private:
    const TestSetup& s_;
    const isolation::LarsFactors& factors_;
    const Deferred<std::vector<Index>>& lock_;
    const Deferred<long>& K_;
};

}  // namespace quorvel::engine
