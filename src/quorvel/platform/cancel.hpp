#pragma once
// A stop request for long work (a LARS run, a fit, the choice of K). The thread that runs it
// points its scope at a flag that another thread may set; the work looks at it in its loops (one
// load) and throws Cancelled. Without a scope nothing is checked. A WorkerPool's run carries its
// caller's scope to the threads that do the work.
#include <atomic>
#include <stdexcept>

namespace quorvel::platform {

struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled") {}
};

namespace detail {
inline thread_local const std::atomic<bool>* cancel_flag = nullptr;
}

class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool>& flag) : previous_(detail::cancel_flag) {
        detail::cancel_flag = &flag;
    }
    ~CancelScope() { detail::cancel_flag = previous_; }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

inline void check_cancelled(const std::atomic<bool>* flag) {
    if (flag && flag->load(std::memory_order_relaxed)) throw Cancelled();
}

// The flag of this thread's scope, looked up once by a loop that checks it often (the thread's
// scope does not change while the loop runs).
inline const std::atomic<bool>* cancel_flag() { return detail::cancel_flag; }

}  // namespace quorvel::platform
