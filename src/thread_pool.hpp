// Worker threads kept between calls, for the static partitions of parallel.hpp.
//
// Starting a thread costs tens of microseconds on the machines this was measured on, and
// one after another: an 8-thread call of a few milliseconds spent a tenth of its time
// starting and joining threads. The pool keeps its workers waiting between calls, spinning
// a little before they sleep, so calls in a row find them awake.
//
// What a call computes does not depend on the pool: the caller hands its units to the
// workers, one or several each (parallel.hpp), and every worker of a call runs at the same
// time as the others (a barrier between phases can rely on that).
//
// One call at a time uses the pool. A call made while it is busy (from another thread, or
// from inside a unit of work) is refused, and the caller runs its units on its own thread:
// concurrent callers then share the cores, the pool's workers and the callers, instead of
// each starting a set of threads of its own. After fork() the child starts with no pool:
// the parent's workers do not exist there, and a new pool is made on first use. The
// workers are never joined; they sleep between calls and end with the process.
#pragma once

#include <cstddef>

namespace tovela {

// Yields before a waiting thread sleeps, in the pool and at the barriers between phases:
// waking a sleeping thread took 60 to 75 microseconds where this was measured, more than
// many whole calls.
constexpr int kSpinsBeforeSleep = 2000;

// The most threads a pooled call runs on: the calling thread and a worker for each other
// core (more would only wait for each other).
std::size_t pool_threads();

// A unit of work: task(context, t).
using PoolTask = void (*)(void *context, std::size_t t);

// Runs task(context, t) for every t in [1, count) on pooled workers, one worker each, and
// task(context, 0) on the calling thread, and returns true once all have returned. Returns
// false, having run nothing, when the pool is busy, when count exceeds pool_threads(), or
// when it cannot get count - 1 workers (a thread that cannot be started). The task must not throw.
// count <= 1 runs task(context, 0) on the calling thread and returns true.
bool run_pooled(std::size_t count, PoolTask task, void *context);

}  // namespace tovela
