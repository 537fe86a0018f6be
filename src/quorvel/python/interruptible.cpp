#include "quorvel/python/interruptible.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace quorvel::python {

void run_interruptible(const std::function<void()>& work, std::atomic<bool>& stop) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool interrupted = false;
    std::exception_ptr error;
    {
        py::gil_scoped_release nogil;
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
        std::unique_lock lock(m);
        while (!done) {
            if (cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) break;
            if (interrupted) continue;
            lock.unlock();
            {
                py::gil_scoped_acquire gil;
                // The handler's exception stays set until this thread raises it below.
                if (PyErr_CheckSignals() != 0) {
                    interrupted = true;
                    stop.store(true, std::memory_order_relaxed);
                }
            }
            lock.lock();
        }
        lock.unlock();
        worker.join();
    }
    if (interrupted) throw py::error_already_set();
    if (error) std::rethrow_exception(error);
}

}  // namespace quorvel::python
