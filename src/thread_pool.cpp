#include "thread_pool.hpp"

#include "interrupt.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

namespace tovela {
namespace {

constexpr std::size_t kWorkerStack = std::size_t{1} << 20;

class Pool {
public:
    bool run(std::size_t count, PoolTask task, void *context) {
        bool idle = false;
        if (!busy_.compare_exchange_strong(idle, true, std::memory_order_acquire)) return false;
        struct Release {
            std::atomic<bool> &busy;
            ~Release() { busy.store(false, std::memory_order_release); }
        } release{busy_};
        if (!grow(count - 1)) return false;

        remaining_.store(count - 1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = task;
            context_ = context;
            count_ = count;
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        task(context, 0);
        // Every worker's writes are visible here: each one's decrement is a release that the
        // load reading 0 synchronises with (a chain of read-modify-writes).
        for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
            if (remaining_.load(std::memory_order_acquire) == 0) return true;
            std::this_thread::yield();
        }
        // A calling thread that may be asked to stop asks while it waits (interrupt.hpp).
        std::unique_lock<std::mutex> lock(mutex_);
        wait_asking(done_, lock, [&] { return remaining_.load(std::memory_order_acquire) == 0; });
        return true;
    }

private:
    // Workers numbered 1 .. want exist afterwards, or false. Only the call holding busy_
    // starts workers, so workers_ needs no lock.
    bool grow(std::size_t want) {
        if (want + 1 > pool_threads()) return false;
        while (workers_ < want) {
            if (!start_worker(workers_ + 1)) return false;
            ++workers_;
        }
        return true;
    }

    struct Start {
        Pool *pool;
        std::size_t index;
        std::uint64_t seen;
    };

    static void *worker_main(void *start) {
        const Start s = *static_cast<Start *>(start);
        delete static_cast<Start *>(start);
        s.pool->work(s.index, s.seen);
        return nullptr;
    }

    // A detached thread with a small stack: the kernels need a few KiB, and the default
    // (the process's stack limit, often 8 MiB) would hold that much address space per
    // worker for the life of the process.
    bool start_worker(std::size_t index) {
        auto *start =
            new (std::nothrow) Start{this, index, generation_.load(std::memory_order_relaxed)};
        if (start == nullptr) return false;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) {
            delete start;
            return false;
        }
        pthread_attr_setstacksize(&attr, kWorkerStack);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const bool started = pthread_create(&thread, &attr, &Pool::worker_main, start) == 0;
        pthread_attr_destroy(&attr);
        if (!started) delete start;
        return started;
    }

    void work(std::size_t index, std::uint64_t seen) {
        for (;;) {
            for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
                if (generation_.load(std::memory_order_acquire) != seen) break;
                std::this_thread::yield();
            }
            PoolTask task;
            void *context;
            std::size_t count;
            {
                // The call is read under the lock it was written under. A worker that slept
                // through calls it had no part in reads the newest; one with a part in a
                // call holds that call open until it is done, so no newer call exists.
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock,
                           [&] { return generation_.load(std::memory_order_relaxed) != seen; });
                seen = generation_.load(std::memory_order_relaxed);
                task = task_;
                context = context_;
                count = count_;
            }
            if (index >= count) continue;
            task(context, index);
            if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_one();
            }
        }
    }

    std::atomic<bool> busy_{false};
    std::size_t workers_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::size_t> remaining_{0};
    // The current call, written under mutex_ as generation_ moves on.
    PoolTask task_ = nullptr;
    void *context_ = nullptr;
    std::size_t count_ = 0;
};

std::atomic<Pool *> the_pool{nullptr};
// The parent's pool in a child of fork(): its workers are not there, and its mutex may have
// been held by one of them. Kept reachable, never used.
std::atomic<Pool *> forsaken{nullptr};

void forget_pool_after_fork() {
    forsaken.store(the_pool.load(std::memory_order_relaxed), std::memory_order_relaxed);
    the_pool.store(nullptr, std::memory_order_relaxed);
}

Pool *pool() {
    Pool *existing = the_pool.load(std::memory_order_acquire);
    if (existing != nullptr) return existing;
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_pool_after_fork); });
    // Never deleted: detached workers use it until the process ends.
    Pool *fresh = new (std::nothrow) Pool;
    if (fresh == nullptr) return nullptr;
    if (!the_pool.compare_exchange_strong(existing, fresh, std::memory_order_acq_rel)) {
        delete fresh;  // another thread's pool won; no worker of this one was started
        return existing;
    }
    return fresh;
}

}  // namespace

std::size_t pool_threads() {
    // Read once: hardware_concurrency reads the system's files on every call.
    static const std::size_t threads = [] {
        const unsigned cores = std::thread::hardware_concurrency();
        return cores == 0 ? std::size_t{1} : static_cast<std::size_t>(cores);
    }();
    return threads;
}

bool run_pooled(std::size_t count, PoolTask task, void *context) {
    if (count <= 1) {
        task(context, 0);
        return true;
    }
    Pool *p = pool();
    return p != nullptr && p->run(count, task, context);
}

}  // namespace tovela
