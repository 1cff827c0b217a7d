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

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define TOVELA_POSIX_THREADS 1
#endif

namespace tovela {
namespace detail {

#ifdef TOVELA_POSIX_THREADS
// Stack of each started thread. std::thread takes the process's stack limit (8 MiB here), and
// glibc keeps only 40 MiB of the stacks of finished threads for the next ones: with 8 threads
// or more, some stacks were mapped and unmapped again on every call, which made starting them
// about twice as slow (some 200 us for 7 threads instead of 110). The kernels need a few KiB.
constexpr std::size_t kThreadStack = std::size_t{1} << 20;

template <typename Run>
struct Start {
    Run *run;
    std::size_t range;
};

template <typename Run>
void *start_range(void *start) {
    const Start<Run> &s = *static_cast<const Start<Run> *>(start);
    (*s.run)(s.range);  // catches everything the body throws
    return nullptr;
}
#endif

}  // namespace detail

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
    std::vector<std::size_t> inline_ranges;
    inline_ranges.reserve(count - 1);
#ifdef TOVELA_POSIX_THREADS
    using Run = decltype(run);
    std::vector<detail::Start<Run>> starts;
    std::vector<pthread_t> workers;
    starts.reserve(count - 1);
    workers.reserve(count - 1);
    pthread_attr_t attr;
    const bool sized = pthread_attr_init(&attr) == 0;
    if (sized) pthread_attr_setstacksize(&attr, detail::kThreadStack);  // else the default
    for (std::size_t t = 1; t < count; ++t) {
        starts.push_back({&run, t});
        pthread_t worker;
        if (pthread_create(&worker, sized ? &attr : nullptr, &detail::start_range<Run>,
                           &starts.back()) == 0)
            workers.push_back(worker);
        else
            inline_ranges.push_back(t);
    }
    if (sized) pthread_attr_destroy(&attr);
    run(0);
    for (std::size_t t : inline_ranges) run(t);
    for (pthread_t worker : workers) pthread_join(worker, nullptr);
#else
    std::vector<std::thread> workers;
    workers.reserve(count - 1);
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
#endif
    for (const std::exception_ptr &error : errors)
        if (error) std::rethrow_exception(error);
}

}  // namespace tovela
