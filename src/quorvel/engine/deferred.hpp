#pragma once
// A value read before the per-sample loop whose read failure must surface only where the
// value is first used, in sample order. The reader keeps the original error; the core only
// carries its id, so the loop never touches the caller's runtime objects.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvel::engine {

// Thrown where a deferred value that could not be read is used; `id` names the read.
struct DeferredError : std::runtime_error {
    int id;
    explicit DeferredError(int id_, const std::string& what) : std::runtime_error(what), id(id_) {}
};

template <class T>
class Deferred {
public:
    Deferred() = default;
    static Deferred of(T v) {
        Deferred d;
        d.value_ = std::move(v);
        return d;
    }
    static Deferred failed(int id, std::string what) {
        Deferred d;
        d.error_id_ = id;
        d.what_ = std::move(what);
        return d;
    }

    bool ok() const { return value_.has_value(); }
    const T& get() const {
        if (!value_) throw DeferredError(error_id_, what_);
        return *value_;
    }

private:
    std::optional<T> value_;
    int error_id_ = -1;
    std::string what_ = "value not available";
};

}  // namespace quorvel::engine
