/*
 * Runs work on a second thread while the calling thread waits in short slices and calls tick
 * between them. The two share a done flag under a mutex, and a condition variable ends the wait
 * early when the work finishes. run_watched() is the paced form with a constant slice.
 */
#include "quorvel/platform/watched.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel::platform {

std::exception_ptr run_watched(const std::function<void()>& work, const std::function<void()>& tick) {
    return run_watched_paced(work, [&tick] {
        tick();
        return kWatchSlice;
    });
}

std::exception_ptr run_watched_paced(const std::function<void()>& work,
                                     const std::function<std::chrono::milliseconds()>& tick) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            // Caught here because an exception leaving a thread's function would call
            // std::terminate. The caller reads error after join(), so it needs no lock.
            error = std::current_exception();
        }
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::exception_ptr tick_error;
    std::chrono::milliseconds slice{1};  // the first look comes at once; `tick` paces the rest
    std::unique_lock lock(m);
    while (!cv.wait_for(lock, slice, [&] { return done; })) {
        // After a failed tick the loop goes on waiting without calling it again.
        if (tick_error) continue;
        // Released during tick so that the worker can set done meanwhile.
        lock.unlock();
        try {
            slice = tick();
        } catch (...) {
            tick_error = std::current_exception();
            slice = kWatchSlice;
        }
        lock.lock();
    }
    lock.unlock();
    worker.join();
    if (tick_error) std::rethrow_exception(tick_error);
    return error;
}

}  // namespace quorvel::platform
