// A static partition of work over threads, for the GIL-free entry points of tovela._native.
//
// Range t of T covers the units [n * t / T, n * (t + 1) / T) of [0, n). Which thread computes a
// unit is fixed by n and T alone and every unit is computed by the same code as in one call, so a
// partitioned call gives the bits of one call as long as units write disjoint memory. No work
// stealing: what a thread computes never depends on timing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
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

}  // namespace tovela
