#pragma once
// The engine's per-sample loops run on the platform's worker pool, the same pool and thread
// setting (QUORVEL_THREADS) that every parallel reader of the module uses.
#include "quorvel/platform/parallel.hpp"

namespace quorvel::engine {

using platform::for_each_sample;
using platform::RunOptions;
using platform::SampleWork;
using platform::thread_count;
using platform::WorkerPool;
using platform::workers_for;

}  // namespace quorvel::engine
