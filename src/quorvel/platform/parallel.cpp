#include "quorvel/platform/parallel.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>

#include <pthread.h>
#include <unistd.h>

#include "quorvel/platform/stop.hpp"
#include "quorvel/platform/settings.hpp"

namespace quorvel::platform {

std::size_t thread_count() {
    try {
        if (const auto n = whole_setting("QUORVEL_THREADS", 1, std::numeric_limits<long>::max(), "a positive integer"))
            return static_cast<std::size_t>(*n);
    } catch (const SettingError&) {
        // an unusable count is ignored: the machine's cores
    }
    // Reached both for an unset variable and for a rejected one. The standard lets
    // hardware_concurrency() return 0 when the count is not known, hence the fallback to 1.
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

std::size_t workers_for(Index n, std::size_t threads, Index block) {
    if (block < 1) block = 1;
    // Rounds up to whole blocks: 130 samples in blocks of 64 make (130 + 63) / 64 = 3 blocks, so 8
    // threads yield 3 workers. For n <= 0 the result is still 1.
    const auto blocks = static_cast<std::size_t>(n > 0 ? (n + block - 1) / block : 0);
    std::size_t w = threads < blocks ? threads : blocks;
    return w > 0 ? w : 1;
}

struct WorkerPool::Job {
    Index n = 0, block = 64;
    const SampleWork* work = nullptr;
    std::atomic<Index> next{0};
    std::atomic<Index> ended{0};  // samples taken and run (or skipped after a failure or a stop)
    std::atomic<Index> first_failed{std::numeric_limits<Index>::max()};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::exception_ptr error;

    bool done() const { return ended.load() >= n; }

    // Takes blocks of samples until none is left, calling `between` (when given) before each
    // take. True when this thread ended the job's last sample.
    bool work_as(std::size_t worker, const std::function<void()>* between = nullptr) {
        bool last = false;
        for (;;) {
            if (between) (*between)();
            const Index begin = next.fetch_add(block);
            if (begin >= n) return last;
            const Index end = begin + block < n ? begin + block : n;
            // a take after the first failure, or after a stop, is skipped, but still counted
            if (begin <= first_failed.load(std::memory_order_relaxed) && !stop.load(std::memory_order_relaxed)) {
                for (Index i = begin; i < end; ++i) {
                    try {
                        (*work)(worker, i);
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
            if (ended.fetch_add(end - begin) + (end - begin) >= n) last = true;
        }
    }
};

namespace {

// Forks this process has been through, counted in the child: a crew made before the last one
// belongs to a parent.
std::atomic<unsigned long> forks{0};
[[maybe_unused]] const int forks_counted =
    pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });

}  // namespace

namespace {

// The calling thread's watch over a run: its stop check asked every few hundredths of a second
// until the samples are done. A stop, or the check's own exception, halts the run's takes and is
// kept to be rethrown once they have ended.
class Watch {
public:
    Watch(const StopCheck& stop, std::atomic<bool>& halt) : stop_(stop), halt_(halt) {}

    bool due() const { return !interrupt_ && std::chrono::steady_clock::now() - asked_ >= kEvery; }
    std::chrono::steady_clock::time_point next() const { return asked_ + kEvery; }
    bool stopped() const { return static_cast<bool>(interrupt_); }
    void rethrow() const {
        if (interrupt_) std::rethrow_exception(interrupt_);
    }
    void ask() {
        asked_ = std::chrono::steady_clock::now();
        try {
            if (stop_()) throw Stopped();
        } catch (...) {
            interrupt_ = std::current_exception();
            halt_.store(true);
        }
    }

private:
    static constexpr auto kEvery = std::chrono::milliseconds(20);
    const StopCheck& stop_;
    std::atomic<bool>& halt_;
    std::chrono::steady_clock::time_point asked_ = std::chrono::steady_clock::now();
    std::exception_ptr interrupt_;
};

}  // namespace

struct WorkerPool::Crew {
    const unsigned long made_after = forks.load(std::memory_order_relaxed);
    std::vector<std::thread> helpers;
    std::mutex mu;
    std::condition_variable wake, done;
    std::atomic<unsigned long> generation{0};  // changed under mu; read without it by a helper that spins
    bool quit = false;
    // the current job, shared with the helpers that join it (a helper woken late may still look
    // at it after the call has returned)
    std::shared_ptr<Job> job;
    std::size_t job_helpers = 0;  // helpers 0 .. job_helpers-1 take part
    std::size_t job_base = 0;     // worker id of helper 0

    bool of_this_process() const { return made_after == forks.load(std::memory_order_relaxed); }
    // A run's job handed to its first `helpers` helpers, helper 0 being worker `base`.
    void hand_out(const std::shared_ptr<Job>& next, std::size_t helpers, std::size_t base);
    // Until the helpers have ended the job's samples, asking `watch` (when given) as it is due.
    void wait_for(const Job& running, Watch* watch);
};

WorkerPool::WorkerPool(std::size_t threads) : threads_(threads > 0 ? threads : 1) {}

WorkerPool::~WorkerPool() {
    if (!crew_) return;
    if (!crew_->of_this_process()) {
        (void)crew_.release();  // a parent's: no thread here to stop or join
        return;
    }
    Crew& c = *crew_;
    {
        std::lock_guard<std::mutex> lock(c.mu);
        c.quit = true;
        ++c.generation;  // a helper still looking for the next run sees it at once
    }
    c.wake.notify_all();
    for (auto& t : c.helpers) t.join();
}

std::size_t WorkerPool::start_helpers(std::size_t wanted) {
    if (wanted == 0) return 0;
    // A crew copied by a fork has no threads here, and its lock and conditions may be in any
    // state their threads left them in: it is left as it is (the little memory it holds is
    // kept) and this process makes its own.
    if (crew_ && !crew_->of_this_process()) (void)crew_.release();
    if (!crew_) crew_ = std::make_unique<Crew>();
    Crew& c = *crew_;
    while (c.helpers.size() < wanted) {
        const std::size_t h = c.helpers.size();
        try {
            c.helpers.emplace_back([&c, h] { helper_main(c, h); });
        } catch (...) {
            break;  // the threads that did start share the work
        }
    }
    return c.helpers.size() < wanted ? c.helpers.size() : wanted;
}

void WorkerPool::helper_main(Crew& c, std::size_t h) {
    unsigned long seen = 0;
    std::unique_lock<std::mutex> lock(c.mu);
    for (;;) {
        c.wake.wait(lock, [&] { return c.quit || c.generation != seen; });
        if (c.quit) return;
        seen = c.generation;
        if (h >= c.job_helpers || !c.job) continue;
        std::shared_ptr<Job> job = c.job;
        const std::size_t id = c.job_base + h;
        lock.unlock();
        const bool last = job->work_as(id);
        if (last) {
            lock.lock();
            c.done.notify_all();  // under the lock the caller waits with: it cannot miss it
            lock.unlock();
        }
        // A call's runs come in quick succession (the rows scored, then the alarmed ones named):
        // until the run has ended (a millisecond at the most) and a little after, a helper looks
        // for the next one, yielding its core to any other thread, before it sleeps, so that the
        // next run does not wait for the scheduler to wake it.
        constexpr auto kRunLooks = std::chrono::milliseconds(1);
        constexpr auto kLooks = std::chrono::microseconds(50);
        const auto began = std::chrono::steady_clock::now();
        auto until = std::chrono::steady_clock::time_point::max();
        while (c.generation.load(std::memory_order_relaxed) == seen) {
            const auto now = std::chrono::steady_clock::now();
            if (until == std::chrono::steady_clock::time_point::max()) {
                if (job->done())
                    until = now + kLooks;
                else if (now - began > kRunLooks)
                    break;
            } else if (now >= until) {
                break;
            }
            std::this_thread::yield();
        }
        job.reset();
        lock.lock();
    }
}

void WorkerPool::run(Index n, const SampleWork& work, const RunOptions& options) {
    // The caller's stop request reaches the threads that do its work, looked at before each sample.
    if (const std::atomic<bool>* flag = stop_flag()) {
        const SampleWork checked = [&work, flag](std::size_t worker, Index i) {
            check_stop(flag);
            const StopScope scope(*flag);
            work(worker, i);
        };
        return run_unchecked(n, checked, options);
    }
    run_unchecked(n, work, options);
}

void WorkerPool::Crew::hand_out(const std::shared_ptr<Job>& next, std::size_t helpers, std::size_t base) {
    {
        std::lock_guard<std::mutex> lock(mu);
        job = next;
        job_helpers = helpers;
        job_base = base;
        ++generation;
    }
    wake.notify_all();
}

void WorkerPool::Crew::wait_for(const Job& running, Watch* watch) {
    std::unique_lock<std::mutex> lock(mu);
    while (!running.done()) {
        if (!watch || watch->stopped()) {
            done.wait(lock, [&] { return running.done(); });
            break;
        }
        if (done.wait_until(lock, watch->next(), [&] { return running.done(); })) break;
        lock.unlock();
        watch->ask();
        lock.lock();
    }
    job = nullptr;
    job_helpers = 0;
}

void WorkerPool::run_unchecked(Index n, const SampleWork& work, const RunOptions& options) {
    const auto job = std::make_shared<Job>();
    job->n = n > 0 ? n : 0;
    job->block = options.block > 0 ? options.block : 1;
    job->work = &work;

    const std::size_t workers = n > 0 ? workers_for(n, job->block) : 0;
    const bool watching = static_cast<bool>(options.stop);
    // Watching, the calling thread does none of the work unless asked to; otherwise it is worker 0.
    const bool caller_works = !watching || options.caller_works;
    const std::size_t helpers = start_helpers(workers == 0 ? 0 : (caller_works ? workers - 1 : workers));
    Crew* const c = helpers > 0 ? crew_.get() : nullptr;
    if (c) c->hand_out(job, helpers, caller_works ? 1 : 0);

    std::exception_ptr lead_error;
    if (options.lead) {
        try {
            options.lead();
        } catch (...) {
            lead_error = std::current_exception();
            job->stop.store(true);
        }
    }

    Watch watch(options.stop, job->stop);
    if (workers > 0 && caller_works && watching) {
        const std::function<void()> between = [&] {
            if (watch.due()) watch.ask();
        };
        job->work_as(0, &between);
    } else if (workers > 0 && (caller_works || helpers == 0)) {
        job->work_as(0);  // unwatched when no helper started to watch
    }
    if (c) c->wait_for(*job, watching ? &watch : nullptr);
    if (lead_error) std::rethrow_exception(lead_error);
    watch.rethrow();
    if (job->error) std::rethrow_exception(job->error);
}

namespace {

// Pools given back, for the next calls. A few: a process alternates between a thread count or two.
constexpr std::size_t kKeptPools = 4;

struct Lent {
    std::mutex mu;
    std::vector<std::unique_ptr<WorkerPool>> idle;
    pid_t pid = getpid();
};

Lent& lent() {
    static Lent* const l = [] {
        // A fork copies the pools but not their threads: the child lets the copies go unused
        // (their threads cannot be joined there) and starts its own; the lock is not held across it.
        auto* made = new Lent;  // never destroyed: idle helpers end with the process
        pthread_atfork([] { lent().mu.lock(); }, [] { lent().mu.unlock(); },
                       [] {
                           Lent& c = lent();
                           for (auto& p : c.idle) (void)p.release();
                           c.idle.clear();
                           c.pid = getpid();
                           c.mu.unlock();
                       });
        return made;
    }();
    return *l;
}

}  // namespace

std::unique_ptr<WorkerPool> lend_pool(std::size_t threads) {
    Lent& l = lent();
    {
        std::lock_guard<std::mutex> lock(l.mu);
        for (auto it = l.idle.begin(); it != l.idle.end(); ++it)
            if ((*it)->threads() == (threads > 0 ? threads : 1)) {
                std::unique_ptr<WorkerPool> p = std::move(*it);
                l.idle.erase(it);
                return p;
            }
    }
    return std::make_unique<WorkerPool>(threads);
}

void give_back(std::unique_ptr<WorkerPool> pool) {
    if (!pool) return;
    Lent& l = lent();
    {
        std::lock_guard<std::mutex> lock(l.mu);
        if (l.idle.size() < kKeptPools) {
            l.idle.push_back(std::move(pool));
            return;
        }
    }
    pool.reset();  // joined outside the lock
}

void for_each_sample(Index n, std::size_t threads, const SampleWork& work, const StopCheck& stop) {
    WorkerPool pool(threads);
    RunOptions options;
    options.stop = stop;
    pool.run(n, work, options);
}

}  // namespace quorvel::platform
