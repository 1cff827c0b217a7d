// A static partition of work over threads, for the GIL-free entry points of tovela._native.
//
// Range t of T covers the units [n * t / T, n * (t + 1) / T) of [0, n). The ranges are fixed
// by n and T alone and every unit is computed by the same code as in one call, so a
// partitioned call gives the bits of one call as long as units write disjoint memory,
// whichever thread runs a range (the pool's workers take one each when there are enough,
// several when the call's share of the cores is smaller, the calling thread all of them
// when the pool is busy). No work stealing here: what a
// thread computes never depends on timing. (A caller may still hand
// out units whose results do not depend on the thread, as polygon coverage does with its
// blocks of rows.)
//
// Names: `parallel_*` are the primitives of this header. The threaded form of a one-thread
// kernel is `<kernel>_threaded`, with the kernel's buffer contract and a last `threads`
// argument; kernels that exist only threaded (the affine-grid `affine_*`, the feature
// kernels) take `threads` last and need no suffix.
//
// Every thread of a call shares the calling thread's StoppableCall (interrupt.hpp), so a
// stop_point() in a body stops each thread at its next boundary, and the calling thread asks
// its check while it waits for the others, at the barriers and at the end.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "interrupt.hpp"
#include "thread_pool.hpp"

namespace tovela {

// Start of range t when [0, n) is split into `count` ranges: n * t / count, without
// overflow for any n (n = q * count + r). The one split every partition here makes.
template <typename Int>
constexpr Int range_start(Int n, Int count, Int t) {
    const Int q = n / count, r = n % count;
    return q * t + r * t / count;
}

// Cuts [0, n) into at most `parts` ranges of about equal cost, for work whose bits do not
// depend on where it is cut: before[r] is the cost of the units before unit r (n + 1
// entries, non-decreasing from before[0] = 0). Returns the starts of the ranges and the end
// of the last, range b being [start[b], start[b + 1]): a range starts at the first unit
// whose cost before it reaches b / parts of the total. A range that would be empty (one unit
// costing more than a range's share) is left out, so that no thread is handed nothing.
inline std::vector<std::size_t> equal_cost_starts(const std::vector<double> &before,
                                                  std::size_t parts) {
    const std::size_t n = before.size() - 1;
    const double total = before[n];
    std::vector<std::size_t> start{0};
    start.reserve(parts + 1);
    for (std::size_t b = 1; b < parts; ++b) {
        const double share = total * static_cast<double>(b) / static_cast<double>(parts);
        const std::size_t r = static_cast<std::size_t>(
            std::lower_bound(before.begin(), before.end() - 1, share) - before.begin());
        if (r > start.back() && r < n) start.push_back(r);
    }
    start.push_back(n);
    return start;
}

// Parts per thread where the threads take the parts of an equal-cost cut in turn
// (parallel_pieces): enough that a thread slowed by the machine costs the call a little.
constexpr std::size_t kPartsPerThread = 4;

// Calls made through on_threads that are running now, from every thread.
inline std::atomic<std::size_t> &running_calls() {
    static std::atomic<std::size_t> running{0};
    return running;
}

// Calls on_thread(k, threads) for each of the threads of a call of `count` units, k = 0 on
// the calling thread and the others on the pool's workers, all at the same time, and
// returns once all have returned; prepare(threads) runs first, on the calling thread. A
// call takes its share of the cores: one each for the other calls running at the moment
// (their callers), the rest for itself, up to `count` threads and the pool's size. When the
// pool is busy (another thread's call has it, or this call runs inside one of its units)
// or cannot get its workers, prepare(1) and on_thread(0, 1) run instead: the call runs
// every unit on its own thread rather than start threads of its own, so that at most the
// pool's workers and the callers run at once. Thread k of `threads` takes the units k,
// k + threads, k + 2 threads ... on_thread and prepare must not throw.
template <typename Prepare, typename OnThread>
void on_threads(std::size_t count, Prepare &&prepare, OnThread &on_thread) {
    struct Running {
        Running() { running_calls().fetch_add(1, std::memory_order_relaxed); }
        ~Running() { running_calls().fetch_sub(1, std::memory_order_relaxed); }
    } running;
    const std::size_t others = running_calls().load(std::memory_order_relaxed) - 1;
    const std::size_t cores = pool_threads();
    const std::size_t threads = std::min(count, cores > others ? cores - others : 1);
    struct Shared {
        OnThread &on_thread;
        std::size_t threads;
    } shared{on_thread, threads};
    if (threads > 1) {
        prepare(threads);
        if (run_pooled(
                threads,
                [](void *context, std::size_t k) {
                    const Shared &s = *static_cast<const Shared *>(context);
                    s.on_thread(k, s.threads);
                },
                &shared))
            return;
    }
    prepare(std::size_t{1});
    on_thread(std::size_t{0}, std::size_t{1});
}

// Calls body(begin, end) for each of min(threads, n) contiguous ranges of [0, n), the first
// on the calling thread, the others on workers of the pool (each worker taking several
// when there are more ranges than workers), and returns once all are done. threads <= 1
// (or n <= 1) runs body(0, n) on the calling thread; so does every range when the pool is
// busy (on_threads). A range that a stop leaves unstarted counts as having thrown Stopped
// (interrupt.hpp). The first exception thrown by a body is rethrown after every range
// has finished.
template <typename Body>
void parallel_ranges(std::size_t n, int threads, Body body) {
    if (n == 0) return;
    const std::size_t count = threads <= 1 ? 1 : std::min<std::size_t>(n, threads);
    if (count == 1) {
        body(std::size_t{0}, n);
        return;
    }
    auto bound = [n, count](std::size_t t) { return range_start(n, count, t); };
    std::vector<std::exception_ptr> errors(count);
    StoppableCall *const call = current_call();
    auto run = [&](std::size_t k, std::size_t step) {
        as_part_of(call, [&] {
            for (std::size_t t = k; t < count; t += step) {
                // A range left undone after a stop throws as its body would have: the
                // call must not go on to read what the range did not write.
                if (call != nullptr && call->stopped()) {
                    errors[t] = std::make_exception_ptr(Stopped());
                    continue;
                }
                try {
                    body(bound(t), bound(t + 1));
                } catch (...) {
                    errors[t] = std::current_exception();
                }
            }
        });
    };
    on_threads(count, [](std::size_t) {}, run);
    for (const std::exception_ptr &error : errors)
        if (error) std::rethrow_exception(error);
}

// Calls body(begin, end) for the pieces [0, grain), [grain, 2 grain) ... of [0, n) (the last
// one shorter), on up to `threads` threads that take the next piece not yet taken whenever
// they are free, and returns once all are done. For work whose units write disjoint memory
// and whose values do not depend on the thread that computes them (the pixel kernels): the
// bits are those of one call whoever takes which piece, and a thread that the machine slows
// (another process on its core, a slower core) takes fewer pieces instead of holding the
// whole call back as its fixed range of parallel_ranges would. threads <= 1, or a single
// piece, runs every piece on the calling thread, in order, with a stop point between two
// pieces, as the threads have between the pieces they take. The bodies place their own stop
// points too. Once a body has thrown or the call is stopped, no thread takes another piece;
// the first exception is rethrown (Stopped for pieces a stop left untaken) once every thread
// is done.
template <typename Body>
void parallel_pieces(std::size_t n, std::size_t grain, int threads, Body body) {
    if (n == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t pieces = n / grain + (n % grain != 0);
    const std::size_t count = threads <= 1 ? 1 : std::min<std::size_t>(pieces, threads);
    if (count == 1) {
        for (std::size_t b = 0; b < n; b += grain) {
            if (b > 0) stop_point();  // a thread-local read, and a coarse clock's on the caller
            body(b, b + std::min(grain, n - b));
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> errors(count);
    StoppableCall *const call = current_call();
    auto run = [&](std::size_t k, std::size_t) {
        as_part_of(call, [&] {
            while (!failed.load(std::memory_order_relaxed)) {
                if (call != nullptr && call->stopped()) {
                    // What is left untaken must not count as written.
                    errors[k] = std::make_exception_ptr(Stopped());
                    failed.store(true, std::memory_order_relaxed);
                    return;
                }
                const std::size_t piece = next.fetch_add(1, std::memory_order_relaxed);
                if (piece >= pieces) return;
                const std::size_t begin = piece * grain;
                try {
                    body(begin, begin + std::min(grain, n - begin));
                } catch (...) {
                    errors[k] = std::current_exception();
                    failed.store(true, std::memory_order_relaxed);
                    return;
                }
            }
        });
    };
    on_threads(count, [](std::size_t) {}, run);
    for (const std::exception_ptr &error : errors)
        if (error) std::rethrow_exception(error);
}

// A barrier for the threads of parallel_phases: every party waits in arrive_and_wait until
// all `parties` have arrived. A waiting party first spins for a while (the phases are
// short, and waking a sleeping thread takes tens of microseconds), then sleeps.
class PhaseBarrier {
public:
    explicit PhaseBarrier(std::size_t parties = 1) : parties_(parties) {}

    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t generation = generation_.load(std::memory_order_relaxed);
        if (++arrived_ == parties_) {
            arrived_ = 0;
            generation_.store(generation + 1, std::memory_order_release);
            released_.notify_all();
            return;
        }
        lock.unlock();
        for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
            if (generation_.load(std::memory_order_acquire) != generation) return;
            std::this_thread::yield();
        }
        lock.lock();
        wait_asking(released_, lock, [&] { return generation_.load() != generation; });
    }

    // The parties, set before any has arrived.
    void set_parties(std::size_t parties) {
        std::lock_guard<std::mutex> lock(mutex_);
        parties_ = parties;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::size_t parties_, arrived_ = 0;
    std::atomic<std::size_t> generation_{0};
};

// Calls body(phase, t) for every phase in [0, phases) and unit t in [0, count), unit 0 on
// the calling thread and the others spread over the pool's workers (one each while there
// are workers enough), and returns once all are done: all the calls of a phase finish
// before any call of the next starts, so a phase may read whatever the previous one wrote,
// and one hand-off to the threads serves all the phases (handing work out is what a short
// call pays most for). A thread runs its units in order in each phase. count <= 1 runs
// every phase of unit 0 on the calling thread, and so does every unit when the pool is busy
// (on_threads). Once a body has thrown, no thread starts another body (the phase's others
// already started finish); the first exception is rethrown once every thread is done.
template <typename Body>
void parallel_phases(std::size_t count, int phases, Body body) {
    if (count <= 1) {
        for (int p = 0; p < phases; ++p) body(p, std::size_t{0});
        return;
    }
    std::vector<std::exception_ptr> errors(count);
    std::atomic<bool> failed{false};
    PhaseBarrier barrier;
    StoppableCall *const call = current_call();
    // Runs the phases for the units of thread k of `threads`, the barrier between each two.
    // Every thread arrives at every barrier, failed or not: one that left early would hold
    // the others at the next. A failure before a barrier is seen by all past it, and from
    // then on the bodies are skipped.
    auto run = [&](std::size_t k, std::size_t threads) {
        as_part_of(call, [&] {
            for (int p = 0; p < phases; ++p) {
                if (p > 0) barrier.arrive_and_wait();
                for (std::size_t t = k; t < count && !failed.load(); t += threads) {
                    try {
                        body(p, t);
                    } catch (...) {
                        if (!errors[t]) errors[t] = std::current_exception();
                        failed.store(true);
                    }
                }
            }
        });
    };
    on_threads(count, [&](std::size_t threads) { barrier.set_parties(threads); }, run);
    for (const std::exception_ptr &error : errors)
        if (error) std::rethrow_exception(error);
}

// Two passes over the ranges of [0, n) on one set of threads, for work whose second pass
// needs what the whole first pass found: first(begin, end) for every range, then between()
// once, on the calling thread, then second(begin, end) for every range, the same ranges as
// in the first pass (those of parallel_ranges), all in one hand-off to the threads (the
// phases of parallel_phases). between()
// returns false to skip the second pass. An exception from a first pass skips between() and
// the second pass, one from between() the second pass; the first is rethrown once every
// range has finished.
template <typename First, typename Between, typename Second>
void parallel_two_passes(std::size_t n, int threads, First first, Between between, Second second) {
    if (n == 0) return;
    const std::size_t count = threads <= 1 ? 1 : std::min<std::size_t>(n, threads);
    auto bound = [n, count](std::size_t t) { return range_start(n, count, t); };
    bool go_on = false;  // written by unit 0 in the middle phase, read past its barrier
    parallel_phases(count, 3, [&](int phase, std::size_t t) {
        if (phase == 0) {
            first(bound(t), bound(t + 1));
        } else if (phase == 1) {
            if (t == 0) go_on = between();
        } else if (go_on) {
            second(bound(t), bound(t + 1));
        }
    });
}

}  // namespace tovela
