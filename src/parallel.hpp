// A static partition of work over threads, for the GIL-free entry points of tovela._native.
//
// Range t of T covers the units [n * t / T, n * (t + 1) / T) of [0, n). Which thread computes a
// unit is fixed by n and T alone and every unit is computed by the same code as in one call, so a
// partitioned call gives the bits of one call as long as units write disjoint memory. No work
// stealing here: what a thread computes never depends on timing. (A caller may still hand
// out units whose results do not depend on the thread, as polygon coverage does with its
// blocks of rows.)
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
#include <system_error>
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

// The threads of its own that a call started and has still to join: the calling thread
// waits here, asking its call's check meanwhile, before joining them (std::thread::join
// cannot wake to ask).
class StartedThreads {
public:
    explicit StartedThreads(std::size_t running) : running_(running) {}

    // At the very end of each started thread's work.
    void finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--running_ == 0) all_finished_.notify_all();
    }

    // One thread fewer: it could not be started.
    void not_started() { finished(); }

    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_asking(all_finished_, lock, [&] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_finished_;
    std::size_t running_;
};

// Calls body(begin, end) for each of min(threads, n) contiguous ranges of [0, n), the first
// on the calling thread, the others on workers of the pool (threads of their own when the
// pool is busy), and returns once all are done.
// threads <= 1 (or n <= 1) runs body(0, n) on the calling thread. A range whose thread
// cannot be started runs on the calling thread instead. The first exception thrown by a
// body is rethrown after every range has finished.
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
    auto run = [&](std::size_t t) {
        try {
            as_part_of(call, [&] { body(bound(t), bound(t + 1)); });
        } catch (...) {
            errors[t] = std::current_exception();
        }
    };
    using Run = decltype(run);
    if (run_pooled(
            count, [](void *ranges, std::size_t t) { (*static_cast<Run *>(ranges))(t); }, &run)) {
        for (const std::exception_ptr &error : errors)
            if (error) std::rethrow_exception(error);
        return;
    }
    // Room for every range reserved before the first thread starts: nothing below may
    // throw while a started thread is still to be joined.
    std::vector<std::thread> workers;
    std::vector<std::size_t> inline_ranges;
    workers.reserve(count - 1);
    inline_ranges.reserve(count - 1);
    StartedThreads started(count - 1);
    for (std::size_t t = 1; t < count; ++t) {
        try {
            workers.emplace_back([&run, &started, t] {
                run(t);
                started.finished();
            });
        } catch (const std::system_error &) {
            started.not_started();
            inline_ranges.push_back(t);
        }
    }
    run(0);
    for (std::size_t t : inline_ranges) run(t);
    started.wait();
    for (std::thread &worker : workers) worker.join();
    for (const std::exception_ptr &error : errors)
        if (error) std::rethrow_exception(error);
}

// A barrier for the threads of parallel_phases: every party waits in arrive_and_wait until
// all `parties` have arrived. A waiting party first spins for a while (the phases are
// short, and waking a sleeping thread takes tens of microseconds), then sleeps.
class PhaseBarrier {
public:
    explicit PhaseBarrier(std::size_t parties) : parties_(parties) {}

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

    // One party less, before it has arrived anywhere: a thread that could not be started,
    // while the party that takes over its units has not arrived yet either.
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        --parties_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::size_t parties_, arrived_ = 0;
    std::atomic<std::size_t> generation_{0};
};

// Calls body(phase, t) for every phase in [0, phases) and unit t in [0, count), unit 0 on
// the calling thread and every other unit on a thread of its own, and returns once all are
// done: all the calls of a phase finish before any call of the next starts, so a phase
// may read whatever the previous one wrote, and one hand-off to the threads serves all the
// phases (starting threads is what a short call pays most for). count <= 1 runs every
// phase of unit 0 on the calling thread. The units of a thread that cannot be started run
// on the calling thread, after its own, in each phase. After a phase in which a body threw,
// no further phase starts; the first exception is rethrown once every thread is done.
template <typename Body>
void parallel_phases(std::size_t count, int phases, Body body) {
    if (count <= 1) {
        for (int p = 0; p < phases; ++p) body(p, std::size_t{0});
        return;
    }
    std::vector<std::exception_ptr> errors(count);
    std::atomic<bool> failed{false};
    PhaseBarrier barrier(count);
    StoppableCall *const call = current_call();
    // Runs the phases for the units of one thread, the barrier between each two. Every
    // thread arrives at every barrier, failed or not: one that left early would hold the
    // others at the next. A failure before a barrier is seen by all past it, and from then
    // on the bodies are skipped.
    auto run = [&](const std::size_t *units, std::size_t n_units) {
        as_part_of(call, [&] {
            for (int p = 0; p < phases; ++p) {
                if (p > 0) barrier.arrive_and_wait();
                if (failed.load()) continue;
                for (std::size_t i = 0; i < n_units; ++i) {
                    try {
                        body(p, units[i]);
                    } catch (...) {
                        if (!errors[units[i]]) errors[units[i]] = std::current_exception();
                        failed.store(true);
                    }
                }
            }
        });
    };
    std::vector<std::size_t> units(count);
    for (std::size_t t = 0; t < count; ++t) units[t] = t;
    // On the pool every unit has a worker of its own, all running at once.
    using Run = decltype(run);
    struct Phases {
        Run &phases_of;
        const std::size_t *units;
    } phased{run, units.data()};
    if (run_pooled(
            count,
            [](void *context, std::size_t t) {
                const Phases &p = *static_cast<const Phases *>(context);
                p.phases_of(p.units + t, std::size_t{1});
            },
            &phased)) {
        for (const std::exception_ptr &error : errors)
            if (error) std::rethrow_exception(error);
        return;
    }
    std::vector<std::thread> workers;
    std::vector<std::size_t> own;  // the calling thread's units: 0 and those of no thread
    workers.reserve(count - 1);
    own.reserve(count);
    own.push_back(0);
    StartedThreads started(count - 1);
    for (std::size_t t = 1; t < count; ++t) {
        try {
            workers.emplace_back([&run, &started, unit = units.data() + t] {
                run(unit, std::size_t{1});
                started.finished();
            });
        } catch (const std::system_error &) {
            barrier.leave();
            started.not_started();
            own.push_back(t);
        }
    }
    run(own.data(), own.size());
    started.wait();
    for (std::thread &worker : workers) worker.join();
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
