#include "quorvel/platform/watched.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel::platform {

std::exception_ptr run_watched(const std::function<void()>& work, const std::function<void()>& tick) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::exception_ptr tick_error;
    std::unique_lock lock(m);
    while (!cv.wait_for(lock, kWatchSlice, [&] { return done; })) {
        if (tick_error) continue;
        lock.unlock();
        try {
            tick();
        } catch (...) {
            tick_error = std::current_exception();
        }
        lock.lock();
    }
    lock.unlock();
    worker.join();
    if (tick_error) std::rethrow_exception(tick_error);
    return error;
}

}  // namespace quorvel::platform
