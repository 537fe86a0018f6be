#pragma once
// How long work is stopped on request (Ctrl-C), one mechanism for every wait and every loop:
//
// - The question is asked by the thread that waits, never by the threads that compute: a
//   StopCheck, called now and then (every few tens of milliseconds), says whether the caller
//   wants the work ended. The store's waits and HTTP transfers ask it; so does a WorkerPool's
//   run given RunOptions::stop, and python::run_interruptible for the work it watches.
// - The answer reaches the threads that compute through a flag: the waiting thread sets it, and
//   the work, inside a StopScope pointing at it, looks at it in its loops (one load) with
//   check_stop. A WorkerPool's run carries its caller's scope to its workers, looked at before
//   each sample. Without a scope nothing is looked at.
// - A wait or a loop so ended throws Stopped (the store's waits and HTTP transfers too). The
//   check itself keeps whatever it must raise later (the binding keeps
//   the signal handler's exception, python/interrupts.hpp).
#include <atomic>
#include <functional>
#include <stdexcept>

namespace quorvel::platform {

using StopCheck = std::function<bool()>;

struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
};

namespace detail {
inline thread_local const std::atomic<bool>* stop_flag = nullptr;
}

class StopScope {
public:
    explicit StopScope(const std::atomic<bool>& flag) : previous_(detail::stop_flag) { detail::stop_flag = &flag; }
    ~StopScope() { detail::stop_flag = previous_; }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

inline void check_stop(const std::atomic<bool>* flag) {
    if (flag && flag->load(std::memory_order_relaxed)) throw Stopped();
}

// The flag of this thread's scope, looked up once by a loop that looks at it often (the thread's
// scope does not change while the loop runs).
inline const std::atomic<bool>* stop_flag() { return detail::stop_flag; }

}  // namespace quorvel::platform
