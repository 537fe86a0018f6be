#pragma once
// The statistic a test type names: "T2", "SPE" or "FAI", compared as text (a str without a
// UTF-8 form, such as a lone surrogate, is just none of them).
#include <pybind11/pybind11.h>

#include "quorvel/engine/pca_inputs.hpp"

namespace quorvel::python {

enum class UnknownTestType {
    IsT2,     // pca's rule: any other value selects T2
    Refused,  // the later functions': any other value is a ValueError naming it
};

quorvel::engine::Statistic read_test_type(pybind11::handle obj, UnknownTestType unknown);

}  // namespace quorvel::python
