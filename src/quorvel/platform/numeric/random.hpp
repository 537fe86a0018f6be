#pragma once
// The one source of random draws. In Python it is numpy's process-wide legacy generator,
// so numpy.random.seed(s) reproduces a run; C++ tests plug in their own.
#include <cstdint>
#include <vector>

namespace quorvel::numeric {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // count draws, uniform on [0, 1)
    virtual std::vector<double> uniform01(std::size_t count) = 0;
    // count integers, uniform on [0, high)
    virtual std::vector<std::int64_t> randint(std::int64_t high, std::size_t count) = 0;
};

}  // namespace quorvel::numeric
