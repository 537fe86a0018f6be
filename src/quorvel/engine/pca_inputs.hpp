#pragma once
// What the engine reads from its caller: the call's arguments and the model record.
// Each member is read at the step that needs it, so a failing read (a missing key, a value
// that does not convert) surfaces in the same order as the steps themselves.
#include <cstdint>
#include <vector>

#include "quorvel/engine/deferred.hpp"
#include "quorvel/platform/numeric/linalg.hpp"
#include "quorvel/platform/statistics.hpp"

namespace quorvel::engine {

using numeric::Index;
using numeric::Matrix;
using numeric::Vector;

using platform::Statistic;

// A block of doubles that the caller keeps alive for the whole evaluation; strides in
// elements, so a transposed array is read in place.
struct DataView {
    const double* data = nullptr;
    Index rows = 0;
    Index cols = 0;
    Index row_stride = 0;
    Index col_stride = 1;
    const double* row(Index i) const { return data + i * row_stride; }
};

// The model record's members, read on demand; a missing one is a KeyError naming it.
class ModelSource {
public:
    virtual ~ModelSource() = default;
    virtual Vector model_vector(const char* key) = 0;
    virtual Matrix model_matrix(const char* key) = 0;
    virtual double model_number(const char* key) = 0;
};

class PcaInputs : public ModelSource {
public:

    // arguments
    virtual std::size_t low_f_length() = 0;
    virtual Vector low_f() = 0;
    virtual Vector high_f() = 0;
    virtual bool original_data() = 0;
    virtual std::int64_t number_sample() = 0;
    virtual DataView data_origin() = 0;
    virtual std::int64_t k() = 0;
    virtual Statistic test_type() = 0;
    virtual double limit_value() = 0;
    virtual std::int64_t number_fault_variable() = 0;
    // used only by the isolation of each sample. With m or more positions LARS takes no step
    // and reads none of them, so no more than the first m need be read.
    virtual Deferred<std::vector<Index>> lock_variable(Index m) = 0;

    // the model record's "K", used only by the backward search
    virtual Deferred<long> model_K() = 0;
};

}  // namespace quorvel::engine
