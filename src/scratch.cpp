#include "scratch.hpp"

#include <cstddef>
#include <limits>
#include <new>

namespace tovela {
namespace {

// A call may hold several buffers at once (the mapped rings and the block buffers of a
// polygon coverage, say): a few are kept, so each finds its own again.
constexpr std::size_t kSlots = 4;

struct Kept {
    void *data[kSlots] = {};
    std::size_t capacity[kSlots] = {};
    Kept() = default;
    Kept(const Kept &) = delete;
    Kept &operator=(const Kept &) = delete;
    ~Kept() {
        for (std::size_t i = 0; i < kSlots; ++i) {
            ::operator delete(data[i]);
            data[i] = nullptr;  // a call from a later destructor on this thread allocates anew
            capacity[i] = 0;
        }
    }

    std::size_t total() const {
        std::size_t sum = 0;
        for (std::size_t c : capacity) sum += c;
        return sum;
    }
};

thread_local Kept kept;

}  // namespace

Scratch::Scratch(std::size_t count, std::size_t size)
    : Scratch(size != 0 && count > std::numeric_limits<std::size_t>::max() / size
                  ? throw std::bad_array_new_length()
                  : count * size) {}

Scratch::Scratch(std::size_t bytes) {
    // The smallest kept buffer that fits, so that a small request leaves the large ones.
    std::size_t best = kSlots;
    for (std::size_t i = 0; i < kSlots; ++i)
        if (kept.data[i] != nullptr && kept.capacity[i] >= bytes &&
            (best == kSlots || kept.capacity[i] < kept.capacity[best]))
            best = i;
    if (best < kSlots) {
        data_ = kept.data[best];
        capacity_ = kept.capacity[best];
        kept.data[best] = nullptr;
        kept.capacity[best] = 0;
        return;
    }
    data_ = ::operator new(bytes == 0 ? 1 : bytes);
    capacity_ = bytes;
}

Scratch::~Scratch() {
    // Kept in a free slot, or in place of a smaller buffer, while the thread keeps at most
    // kKeptBytes in all.
    std::size_t slot = kSlots;
    for (std::size_t i = 0; i < kSlots; ++i)
        if (slot == kSlots || kept.capacity[i] < kept.capacity[slot]) slot = i;
    if (kept.capacity[slot] < capacity_ &&
        kept.total() - kept.capacity[slot] + capacity_ <= kKeptBytes) {
        ::operator delete(kept.data[slot]);
        kept.data[slot] = data_;
        kept.capacity[slot] = capacity_;
    } else {
        ::operator delete(data_);
    }
}

}  // namespace tovela
