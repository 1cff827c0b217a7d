// A static partition of work over threads, for the GIL-free entry points of tovela._native.
//
// Range t of T covers the units [n * t / T, n * (t + 1) / T) of [0, n). Which thread computes a
// unit is fixed by n and T alone and every unit is computed by the same code as in one call, so a
// partitioned call gives the bits of one call as long as units write disjoint memory. No work
// stealing: what a thread computes never depends on timing.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tovela {

// Calls body(begin, end) for each of min(threads, n) contiguous ranges of [0, n), the first
// on the calling thread, the others on threads of their own, and returns once all are done.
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
    auto bound = [n, count](std::size_t t) {
        // n * t / count without overflow for any size_t n: split n = q * count + r.
        const std::size_t q = n / count, r = n % count;
        return q * t + r * t / count;
    };
    std::vector<std::exception_ptr> errors(count);
    auto run = [&](std::size_t t) {
        try {
            body(bound(t), bound(t + 1));
        } catch (...) {
            errors[t] = std::current_exception();
        }
    };
    // Room for every range reserved before the first thread starts: nothing below may
    // throw while a started thread is still to be joined.
    std::vector<std::thread> workers;
    std::vector<std::size_t> inline_ranges;
    workers.reserve(count - 1);
    inline_ranges.reserve(count - 1);
    for (std::size_t t = 1; t < count; ++t) {
        try {
            workers.emplace_back(run, t);
        } catch (const std::system_error &) {
            inline_ranges.push_back(t);
        }
    }
    run(0);
    for (std::size_t t : inline_ranges) run(t);
    for (std::thread &worker : workers) worker.join();
    for (const std::exception_ptr &error : errors)
        if (error) std::rethrow_exception(error);
}

namespace detail {

// Waits until `count` threads have arrived, as often as called (C++17 has no std::barrier).
// arrive() counts one arrival without waiting, for a thread that does the work of another.
class Barrier {
public:
    explicit Barrier(std::size_t count) : count_(count) {}

    void arrive() {
        std::lock_guard<std::mutex> lock(mutex_);
        count_one();
    }

    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t generation = generation_;
        if (!count_one()) all_arrived_.wait(lock, [&] { return generation != generation_; });
    }

private:
    bool count_one() {
        if (++arrived_ < count_) return false;
        arrived_ = 0;
        ++generation_;
        all_arrived_.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable all_arrived_;
    std::size_t count_, arrived_ = 0, generation_ = 0;
};

}  // namespace detail

// Two passes over the ranges of [0, n) on one set of threads, for work whose second pass
// needs what the whole first pass found: first(begin, end) for every range, then between()
// once, on the calling thread, then second(begin, end) for every range, the same ranges as
// in the first pass. Starting a thread costs tens of microseconds where this was measured,
// so one set of threads for both passes saves a call that much per thread. between()
// returns false to skip the second pass.
//
// The ranges are those of parallel_ranges, on its threads; a range whose thread cannot be
// started runs, in both passes, on the calling thread after its own. An exception from a
// first pass skips between() and the second pass, one from between() the second pass; the
// first is rethrown once every range has finished.
template <typename First, typename Between, typename Second>
void parallel_two_passes(std::size_t n, int threads, First first, Between between, Second second) {
    if (n == 0) return;
    const std::size_t count = threads <= 1 ? 1 : std::min<std::size_t>(n, threads);
    if (count == 1) {
        first(std::size_t{0}, n);
        if (between()) second(std::size_t{0}, n);
        return;
    }
    auto bound = [n, count](std::size_t t) {
        const std::size_t q = n / count, r = n % count;
        return q * t + r * t / count;
    };
    std::vector<std::exception_ptr> errors(count);
    auto guarded = [&](std::size_t t, auto &pass) {
        try {
            pass(bound(t), bound(t + 1));
        } catch (...) {
            if (!errors[t]) errors[t] = std::current_exception();
        }
    };
    detail::Barrier barrier(count);
    bool go_on = false;  // set by the calling thread between the two barriers
    auto worker = [&](std::size_t t) {
        guarded(t, first);
        barrier.arrive_and_wait();  // every first pass done
        barrier.arrive_and_wait();  // go_on decided
        if (go_on) guarded(t, second);
    };
    // Room for every range reserved before the first thread starts: nothing below may
    // throw while a started thread is still to be joined.
    std::vector<std::thread> workers;
    std::vector<std::size_t> inline_ranges;
    workers.reserve(count - 1);
    inline_ranges.reserve(count - 1);
    for (std::size_t t = 1; t < count; ++t) {
        try {
            workers.emplace_back(worker, t);
        } catch (const std::system_error &) {
            inline_ranges.push_back(t);
        }
    }
    guarded(0, first);
    for (std::size_t t : inline_ranges) {
        guarded(t, first);
        barrier.arrive();
    }
    barrier.arrive_and_wait();
    bool failed = false;
    for (const std::exception_ptr &error : errors) failed = failed || error;
    try {
        go_on = !failed && between();
    } catch (...) {
        errors[0] = std::current_exception();
    }
    for (std::size_t k = 0; k < inline_ranges.size(); ++k) barrier.arrive();
    barrier.arrive_and_wait();
    if (go_on) {
        guarded(0, second);
        for (std::size_t t : inline_ranges) guarded(t, second);
    }
    for (std::thread &worker_thread : workers) worker_thread.join();
    for (const std::exception_ptr &error : errors)
        if (error) std::rethrow_exception(error);
}

}  // namespace tovela
