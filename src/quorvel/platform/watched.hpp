#pragma once
// Work that must not block the thread that waits for it: that thread keeps looking at the clock
// or for Ctrl-C while the work runs on a thread of its own.
#include <chrono>
#include <exception>
#include <functional>

namespace quorvel::platform {

// How often the waiting thread looks up from its wait.
inline constexpr std::chrono::milliseconds kWatchSlice{50};

// Runs `work` on a new thread and calls `tick` on this thread about every kWatchSlice until the
// work has returned; `tick` may make the work end sooner (set a flag it reads, cut its socket).
// The worker is always joined before this returns. Returns the work's exception, if any, for
// the caller to rethrow or drop; an exception of `tick` ends the ticking and is thrown here
// once the worker is back.
std::exception_ptr run_watched(const std::function<void()>& work, const std::function<void()>& tick);

// The same, with `tick` saying how long to wait before it is called again (a waiter that
// watches for something brief at the start looks up sooner than kWatchSlice); the first call
// comes a millisecond after the work has started.
std::exception_ptr run_watched_paced(const std::function<void()>& work,
                                     const std::function<std::chrono::milliseconds()>& tick);

}  // namespace quorvel::platform
