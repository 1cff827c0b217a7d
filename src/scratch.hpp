// Scratch memory kept between the calls of one thread.
//
// A buffer of a few megabytes that a call allocates and frees either stays with the
// allocator or goes back to the system, as the allocator's own bookkeeping decides, and a
// fresh one costs a page fault for every 4 KiB it touches: 3.4 us each on a virtual machine
// this was measured on, so that the 3.8 MiB of block buffers of a 15-thread polygon
// coverage of 1025 x 1025 cost 3 ms whenever they came fresh, three times what the call
// computes in. Each thread keeps the largest few buffers it has released, up to kKeptBytes
// in all, and a later request of that thread takes back the smallest that fits, with its
// pages mapped.
//
// Every buffer is a mapping of its own, made for it and unmapped when it is let go, so that
// what a thread stops keeping goes back to the system at once: freed to the allocator, the
// buffers of many threads that had called once each stayed resident after the threads had
// ended (1.5 GB after 200 threads), held in the allocator's per-thread arenas. A thread's
// kept buffers are unmapped when the thread ends, or by release_kept_scratch from any
// thread. Nothing is shared between threads while they run: concurrent calls from several
// threads each use their own. A child of fork() unmaps, on its first use, what the parent's
// other threads kept (those threads do not exist in the child).
#pragma once

#include <cstddef>

namespace tovela {

// The most that one thread keeps for its next calls.
constexpr std::size_t kKeptBytes = std::size_t{16} << 20;

// At least `bytes` bytes of uninitialised memory, aligned to a page, for the lifetime of the
// object; released to the calling thread's keeping when it is destroyed (destroy it on the
// thread that made it). std::bad_alloc when it cannot be allocated.
class Scratch {
public:
    explicit Scratch(std::size_t bytes);
    // `count` elements of `size` bytes; std::bad_array_new_length when that overflows.
    Scratch(std::size_t count, std::size_t size);
    ~Scratch();
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    template <typename T>
    T *as() const {
        return static_cast<T *>(data_);
    }

private:
    void *data_;
    std::size_t capacity_;
};

// Unmaps the buffers that every thread of the process keeps, and returns their bytes.
// Buffers in use by a running call are not kept, so they are left alone; the calls that
// follow map their buffers anew. Safe to call from any thread at any time.
std::size_t release_kept_scratch();

// The bytes that the threads of the process keep now.
std::size_t kept_scratch_bytes();

}  // namespace tovela
