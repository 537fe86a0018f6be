#pragma once
// Runs the per-sample work on several threads. Samples are independent and every result is
// written to the sample's own slot, so the outcome does not depend on the thread count.
#include <cstddef>
#include <functional>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::engine {

using numeric::Index;

// QUORVEL_THREADS when it holds a positive integer, otherwise the machine's cores.
std::size_t thread_count();

// Calls work(worker, i) for every i in [0, n), worker in [0, threads) (one worker at a time
// per id). When samples fail, the exception of the lowest failing i is rethrown after all
// threads have stopped; samples after it may be skipped.
//
// With `poll`, the calling thread only watches: it calls poll() every few hundredths of a
// second while the workers run, and when poll() throws, the samples not yet begun are
// skipped and that exception is rethrown once the workers have stopped (an interrupt).
void for_each_sample(Index n, std::size_t threads, const std::function<void(std::size_t, Index)>& work,
                     const std::function<void()>& poll = {});

// The number of workers for_each_sample uses for n samples.
std::size_t workers_for(Index n, std::size_t threads);

}  // namespace quorvel::engine
