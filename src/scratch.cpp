#include "scratch.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

// Under AddressSanitizer a buffer's bytes beyond the request, and a kept buffer's every byte,
// are poisoned, and a page after each buffer is left inaccessible, so that the mappings are
// checked as closely as the allocator's blocks were.
#if defined(__SANITIZE_ADDRESS__)
#define TOVELA_SCRATCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVELA_SCRATCH_ASAN 1
#endif
#endif
#ifdef TOVELA_SCRATCH_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tovela {
namespace {

// A call may hold several buffers at once (the mapped rings and the block buffers of a
// polygon coverage, say): a few are kept, so each finds its own again.
constexpr std::size_t kSlots = 4;

std::size_t page_size() {
    static const std::size_t size = [] {
        const long s = sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
    }();
    return size;
}

#ifdef TOVELA_SCRATCH_ASAN
constexpr bool kGuardPage = true;
void poison(void *p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(void *p, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
constexpr bool kGuardPage = false;
void poison(void *, std::size_t) {}
void unpoison(void *, std::size_t) {}
#endif

// A mapping of `capacity` bytes (a whole number of pages), or std::bad_alloc.
void *map_pages(std::size_t capacity) {
    const std::size_t guard = kGuardPage ? page_size() : 0;
    void *p =
        mmap(nullptr, capacity + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (guard != 0 && mprotect(static_cast<char *>(p) + capacity, guard, PROT_NONE) != 0) {
        munmap(p, capacity + guard);
        throw std::bad_alloc();
    }
    return p;
}

// Async-signal-safe (a child of fork() calls it): a system call and nothing else.
void unmap_pages(void *p, std::size_t capacity) {
    if (p == nullptr) return;
    unpoison(p, capacity);
    munmap(p, capacity + (kGuardPage ? page_size() : 0));
}

// What one thread keeps. Constant-initialised and trivially destructible, so that it can be
// read at any point of the thread's life, its end included: EndOfThread below empties it.
// The owning thread and release_kept_scratch (from any thread) change the slots under
// `locked`, held only for a few loads and stores.
struct Kept {
    std::atomic<bool> locked{false};
    void *data[kSlots] = {};
    std::size_t capacity[kSlots] = {};
    Kept *prev = nullptr, *next = nullptr;  // in the registry, under its mutex
    bool listed = false;                    // read and written by the owning thread
    bool ended = false;                     // the thread's end has passed: keep nothing more

    std::size_t total() const {
        std::size_t sum = 0;
        for (std::size_t c : capacity) sum += c;
        return sum;
    }
};

class Hold {
public:
    explicit Hold(Kept &k) : k_(k) {
        while (k_.locked.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Hold() { k_.locked.store(false, std::memory_order_release); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    Kept &k_;
};

thread_local Kept kept;

// Every thread's Kept that holds or has held a buffer, for release_kept_scratch and fork.
// Never destroyed: a thread may end while the process exits.
struct Registry {
    std::mutex mutex;
    Kept *head = nullptr;

    void link(Kept &k) {
        k.prev = nullptr;
        k.next = head;
        if (head != nullptr) head->prev = &k;
        head = &k;
    }
    void unlink(Kept &k) {
        (k.prev != nullptr ? k.prev->next : head) = k.next;
        if (k.next != nullptr) k.next->prev = k.prev;
        k.prev = k.next = nullptr;
    }
};

Registry &registry() {
    static Registry *const r = new Registry;
    return *r;
}

// Around fork(): every list and slot is taken before the fork, so the child finds them
// whole; the child then unmaps what the other threads kept, since they do not exist there.
void before_fork() {
    Registry &r = registry();
    r.mutex.lock();
    for (Kept *k = r.head; k != nullptr; k = k->next)
        while (k->locked.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}

void after_fork_in_parent() {
    Registry &r = registry();
    for (Kept *k = r.head; k != nullptr; k = k->next)
        k->locked.store(false, std::memory_order_release);
    r.mutex.unlock();
}

void after_fork_in_child() {
    Registry &r = registry();
    for (Kept *k = r.head; k != nullptr;) {
        Kept *const next = k->next;
        if (k != &kept) {
            for (std::size_t i = 0; i < kSlots; ++i) {
                unmap_pages(k->data[i], k->capacity[i]);
                k->data[i] = nullptr;
                k->capacity[i] = 0;
            }
            r.unlink(*k);
        }
        k->locked.store(false, std::memory_order_release);
        k = next;
    }
    r.mutex.unlock();
}

// Unmaps the thread's kept buffers when it ends. Made on the thread's first keeping.
struct EndOfThread {
    bool armed = false;
    ~EndOfThread() {
        if (!armed) return;
        void *data[kSlots];
        std::size_t capacity[kSlots];
        {
            Registry &r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            r.unlink(kept);
            kept.listed = false;
            Hold hold(kept);
            for (std::size_t i = 0; i < kSlots; ++i) {
                data[i] = kept.data[i];
                capacity[i] = kept.capacity[i];
                kept.data[i] = nullptr;
                kept.capacity[i] = 0;
            }
            kept.ended = true;
        }
        for (std::size_t i = 0; i < kSlots; ++i) unmap_pages(data[i], capacity[i]);
    }
};

thread_local EndOfThread end_of_thread;

// The calling thread's Kept in the registry, and its end armed.
void enlist() {
    if (kept.listed) return;
    end_of_thread.armed = true;
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers,
                   [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.link(kept);
    kept.listed = true;
}

std::size_t whole_pages(std::size_t bytes) {
    const std::size_t page = page_size();
    if (bytes > std::numeric_limits<std::size_t>::max() - 2 * page) throw std::bad_alloc();
    return bytes == 0 ? page : (bytes + page - 1) / page * page;
}

}  // namespace

Scratch::Scratch(std::size_t count, std::size_t size)
    : Scratch(size != 0 && count > std::numeric_limits<std::size_t>::max() / size
                  ? throw std::bad_array_new_length()
                  : count * size) {}

Scratch::Scratch(std::size_t bytes) {
    const std::size_t want = whole_pages(bytes);
    data_ = nullptr;
    {
        // The smallest kept buffer that fits, so that a small request leaves the large ones.
        Hold hold(kept);
        std::size_t best = kSlots;
        for (std::size_t i = 0; i < kSlots; ++i)
            if (kept.data[i] != nullptr && kept.capacity[i] >= want &&
                (best == kSlots || kept.capacity[i] < kept.capacity[best]))
                best = i;
        if (best < kSlots) {
            data_ = kept.data[best];
            capacity_ = kept.capacity[best];
            kept.data[best] = nullptr;
            kept.capacity[best] = 0;
        }
    }
    if (data_ == nullptr) {
        data_ = map_pages(want);
        capacity_ = want;
    }
    unpoison(data_, bytes);
    poison(static_cast<char *>(data_) + bytes, capacity_ - bytes);
}

Scratch::~Scratch() {
    void *drop = data_;
    std::size_t drop_capacity = capacity_;
    if (!kept.ended) {
        try {
            enlist();
        } catch (const std::system_error &) {
            // No registry lock to be had: the buffer is unmapped rather than kept.
            unmap_pages(drop, drop_capacity);
            return;
        }
        // Kept in a free slot, or in place of a smaller buffer, while the thread keeps at
        // most kKeptBytes in all.
        poison(data_, capacity_);
        Hold hold(kept);
        std::size_t slot = 0;
        for (std::size_t i = 1; i < kSlots; ++i)
            if (kept.capacity[i] < kept.capacity[slot]) slot = i;
        if (kept.capacity[slot] < capacity_ &&
            kept.total() - kept.capacity[slot] + capacity_ <= kKeptBytes) {
            drop = kept.data[slot];
            drop_capacity = kept.capacity[slot];
            kept.data[slot] = data_;
            kept.capacity[slot] = capacity_;
        }
    }
    unmap_pages(drop, drop_capacity);
}

std::size_t release_kept_scratch() {
    std::size_t released = 0;
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (Kept *k = r.head; k != nullptr; k = k->next) {
        void *data[kSlots];
        std::size_t capacity[kSlots];
        {
            Hold hold(*k);
            for (std::size_t i = 0; i < kSlots; ++i) {
                data[i] = k->data[i];
                capacity[i] = k->capacity[i];
                k->data[i] = nullptr;
                k->capacity[i] = 0;
            }
        }
        for (std::size_t i = 0; i < kSlots; ++i) {
            unmap_pages(data[i], capacity[i]);
            released += capacity[i];
        }
    }
    return released;
}

std::size_t kept_scratch_bytes() {
    std::size_t total = 0;
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (Kept *k = r.head; k != nullptr; k = k->next) {
        Hold hold(*k);
        total += k->total();
    }
    return total;
}

}  // namespace tovela
