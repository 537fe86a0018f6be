#pragma once
// Runs the per-sample work on several threads. Samples are independent and every result is
// written to the sample's own slot, so the outcome does not depend on the thread count.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quorvel/platform/numeric/linalg.hpp"
#include "quorvel/platform/stop.hpp"

namespace quorvel::platform {

using numeric::Index;

// QUORVEL_THREADS when it holds a positive integer, otherwise the machine's cores.
std::size_t thread_count();

// The number of workers for n samples taken `block` at a time on up to `threads` threads.
std::size_t workers_for(Index n, std::size_t threads, Index block = 64);

using SampleWork = std::function<void(std::size_t worker, Index i)>;

struct RunOptions {
    Index block = 64;  // samples a worker takes at a time
    // Runs first on the calling thread while the workers start. An exception from it ends the
    // run (samples not yet begun are skipped) and is the one rethrown.
    std::function<void()> lead;
    // With `stop`, the calling thread only watches: it asks stop() every few hundredths of a
    // second while the workers run, and when it says stop, the samples not yet begun are
    // skipped and Stopped is thrown once the workers have stopped (an exception from stop()
    // itself is rethrown the same way).
    StopCheck stop;
    // With `stop`, the calling thread takes samples too, asking stop() between its takes once a
    // watch's interval has passed: for runs whose takes are short (tens of microseconds), where a
    // thread that only watched would be one worker fewer.
    bool caller_works = false;
};

// Threads kept for the runs of one evaluation, so that its passes over the samples do not
// each start their own. Started on first use; stopped and joined by the destructor. Call
// run() from one thread at a time. A pool copied into a process forked from its own (where its
// threads do not exist, and its lock may have been held by one of them) starts threads afresh.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t threads() const { return threads_; }
    std::size_t workers_for(Index n, Index block = 64) const { return platform::workers_for(n, threads_, block); }

    // Calls work(worker, i) for every i in [0, n), worker in [0, workers_for(n, block)) (one
    // call at a time per worker id). When samples fail, the exception of the lowest failing i
    // is rethrown once every sample begun has ended; samples after it may be skipped. The call
    // returns when its samples are done: a helper woken late, when none is left, is not waited for.
    // A stop request of the calling thread (platform/stop.hpp) is looked at before each sample
    // and holds inside it too.
    void run(Index n, const SampleWork& work, const RunOptions& options = {});

private:
    void run_unchecked(Index n, const SampleWork& work, const RunOptions& options);
    struct Job;
    struct Crew;
    static void helper_main(Crew& crew, std::size_t h);
    std::size_t start_helpers(std::size_t wanted);

    std::size_t threads_;
    // The helpers and what they share, made when the first run wants a helper; left behind,
    // never touched again, in a forked child (see start_helpers).
    std::unique_ptr<Crew> crew_;
};

// A pool lent to one call and given back at its end: its threads wait, asleep, for the next call
// of the process that asks for as many, so that a stream of small calls does not start threads
// each time. Calls on several threads at once each have a pool of their own; a process forked
// from this one starts its pools afresh.
std::unique_ptr<WorkerPool> lend_pool(std::size_t threads);
void give_back(std::unique_ptr<WorkerPool> pool);

class LentPool {
public:
    explicit LentPool(std::size_t threads) : pool_(lend_pool(threads)) {}
    ~LentPool() { give_back(std::move(pool_)); }
    LentPool(const LentPool&) = delete;
    LentPool& operator=(const LentPool&) = delete;
    WorkerPool& operator*() const { return *pool_; }

private:
    std::unique_ptr<WorkerPool> pool_;
};

// One run on a pool of its own (see WorkerPool::run).
void for_each_sample(Index n, std::size_t threads, const SampleWork& work, const StopCheck& stop = {});

}  // namespace quorvel::platform
