/*
 * Runs a function over sample indices on several threads, which take blocks of consecutive samples
 * from one shared counter. When samples fail, the exception kept is that of the lowest failing
 * index, whatever the thread count. Given a poll function, the calling thread normally does no
 * samples but waits and polls, so that it can stop the workers early; otherwise it works as worker
 * 0.
 */
#include "quorvel/engine/parallel.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::engine {

namespace {
constexpr Index kBlock = 64;  // samples taken by a worker at a time
}

std::size_t thread_count() {
    if (const char* env = std::getenv("QUORVEL_THREADS")) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        // Text such as 4x, an empty value, zero or a negative number falls through to the hardware
        // count, which may itself be 0 when unknown.
        if (end != env && *end == '\0' && v > 0) return static_cast<std::size_t>(v);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

std::size_t workers_for(Index n, std::size_t threads) {
    // Rounds up, so that workers never outnumber blocks: 130 samples make 3 blocks, and 8 threads
    // are cut to 3.
    const auto blocks = static_cast<std::size_t>((n + kBlock - 1) / kBlock);
    std::size_t w = threads < blocks ? threads : blocks;
    return w > 0 ? w : 1;
}

void for_each_sample(Index n, std::size_t threads, const std::function<void(std::size_t, Index)>& work,
                     const std::function<void()>& poll) {
    if (n <= 0) return;
    const std::size_t workers = workers_for(n, threads);

    std::atomic<Index> next{0};
    std::atomic<Index> first_failed{std::numeric_limits<Index>::max()};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable finished;
    std::size_t running = 0;
    std::exception_ptr error;

    auto run = [&](std::size_t worker) {
        for (;;) {
            const Index begin = next.fetch_add(kBlock);
            // Blocks are handed out in ascending order, and one that starts below the first
            // failure is still run, since it may hold an earlier one.
            if (begin >= n || begin > first_failed.load(std::memory_order_relaxed) ||
                stop.load(std::memory_order_relaxed))
                return;
            const Index end = begin + kBlock < n ? begin + kBlock : n;
            for (Index i = begin; i < end; ++i) {
                try {
                    work(worker, i);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(mu);
                    if (i < first_failed.load()) {
                        first_failed.store(i);
                        error = std::current_exception();
                    }
                    break;  // later samples of this block cannot be the first failure
                }
            }
        }
    };

    if (poll) {
        std::vector<std::thread> pool;
        pool.reserve(workers);
        try {
            for (std::size_t w = 0; w < workers; ++w) {
                {
                    // Counted before the thread starts, so the wait below cannot see zero while a
                    // worker has yet to run.
                    std::lock_guard<std::mutex> lock(mu);
                    ++running;
                }
                pool.emplace_back([&, w] {
                    run(w);
                    std::lock_guard<std::mutex> lock(mu);
                    --running;
                    finished.notify_all();
                });
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mu);
            --running;  // the one that did not start
        }
        std::exception_ptr interrupt;
        if (pool.empty()) {
            run(0);  // no thread could start: work here, unwatched
        } else {
            std::unique_lock<std::mutex> lock(mu);
            while (running > 0) {
                if (finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return running == 0; })) break;
                if (interrupt) continue;
                // Released while polling, so that workers can record their errors and their end.
                lock.unlock();
                try {
                    poll();
                } catch (...) {
                    interrupt = std::current_exception();
                    // Workers look at this only between blocks, so each may still finish up to 64
                    // samples; the loop keeps waiting for them but polls no more.
                    stop.store(true);
                }
                lock.lock();
            }
        }
        for (auto& t : pool) t.join();
        // An interrupt takes precedence over a sample's own failure.
        if (interrupt) std::rethrow_exception(interrupt);
    } else if (workers == 1) {
        run(0);
    } else {
        std::vector<std::thread> pool;
        pool.reserve(workers - 1);
        try {
            for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(run, w);
        } catch (...) {
            // Could not start every thread: the ones running and this one share the work.
        }
        // Worker 0 draws from the same counter until it runs out, so the samples are covered even
        // if no other thread started.
        run(0);
        for (auto& t : pool) t.join();
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace quorvel::engine
