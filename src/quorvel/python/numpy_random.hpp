#pragma once
// numpy's process-wide legacy generator as the core's random source. Takes the GIL itself, so
// the engine may draw from a thread that released it.
#include "quorvel/platform/numeric/random.hpp"

namespace quorvel::python {

class NumpyRandom final : public numeric::RandomSource {
public:
    // numpy.random.random_sample(count): the stream numpy.random.uniform draws from
    std::vector<double> uniform01(std::size_t count) override;
    // numpy.random.randint(0, high, count)
    std::vector<std::int64_t> randint(std::int64_t high, std::size_t count) override;
};

}  // namespace quorvel::python
