#include "interrupt.hpp"

#include <time.h>

namespace tovela {
namespace {

struct ThisThread {
    StoppableCall *call = nullptr;
    bool owned = false;  // opened here, so this thread asks its check
};

thread_local ThisThread this_thread;

// Nanoseconds on a clock that never goes back. The coarse clock is read from memory the
// kernel updates every few milliseconds, without a system call on any virtual machine:
// precise enough for a tenth of a second, and cheap enough to read at every unit boundary.
std::int64_t now_ns() {
#ifdef CLOCK_MONOTONIC_COARSE
    timespec t;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &t) == 0)
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
#endif
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t kIntervalNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kCheckInterval).count();

}  // namespace

StoppableCall::StoppableCall(StopCheck check, void *context)
    : check_(check),
      context_(context),
      next_question_(now_ns() + kIntervalNs),
      previous_(this_thread.call),
      previous_owned_(this_thread.owned) {
    this_thread = {this, true};
}

StoppableCall::~StoppableCall() { this_thread = {previous_, previous_owned_}; }

void StoppableCall::ask_when_due() {
    if (stopped()) return;
    const std::int64_t now = now_ns();
    if (now < next_question_) return;
    next_question_ = now + kIntervalNs;
    if (check_(context_)) stopped_.store(true, std::memory_order_relaxed);
}

StoppableCall *current_call() { return this_thread.call; }

SharedCall::SharedCall(StoppableCall *call)
    : previous_(this_thread.call), previous_owned_(this_thread.owned) {
    this_thread = {call, false};
}

SharedCall::~SharedCall() { this_thread = {previous_, previous_owned_}; }

Boundaries::Boundaries() : call_(this_thread.call), owned_(this_thread.owned) {}

void stop_point() { Boundaries().reach(); }

bool poll_while_waiting() {
    StoppableCall *const call = this_thread.call;
    if (call == nullptr || !this_thread.owned) return false;
    call->ask_when_due();
    return call->stopped();
}

bool asks_while_waiting() { return this_thread.call != nullptr && this_thread.owned; }

}  // namespace tovela
