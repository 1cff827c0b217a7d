// Stopping a long call between units of its work, when whoever made the call asks.
//
// A binding that makes a long call opens a StoppableCall on its own thread for the length of
// the call, with a function that says whether the call should stop (a signal arrived, say).
// The drivers call stop_point() between units of work (rows, blocks of rows, steps of
// triangles), and the parallel layer (parallel.hpp) carries the call over to every thread it
// hands units to. On the thread that made the call, stop_point() asks the function when
// kCheckInterval has passed since it last did (otherwise it reads a coarse clock, a few
// nanoseconds), never more often, and never on any other thread: the function may need
// what only that thread holds (an interpreter lock it gave up, say). On every thread it
// then throws Stopped once the answer was yes, so each thread leaves its work at its next
// unit boundary and the call unwinds as it does from any failure: every thread still
// reaches every barrier, and the exception reaches the caller once every thread is done.
//
// Waiting is a unit boundary too: the calling thread, once its own units are done, asks
// while it waits for the others (poll_while_waiting), so that a stop is seen while the
// work left runs on other threads.
//
// A thread with no call open (every call of the fixed module, and kernels called directly)
// is never stopped, and stop_point() costs it a thread-local read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

namespace tovela {

// How long the calling thread goes at most between two questions (while it has units of
// work to reach a boundary between): often enough that a call stops within a fifth of a
// second of being asked, at most ten times a second.
constexpr std::chrono::milliseconds kCheckInterval{100};

// How long a calling thread that waits for others sleeps at a time before it looks at the
// clock again: short next to kCheckInterval, long enough to cost nothing.
constexpr std::chrono::milliseconds kWaitSlice{10};

// Says whether the call should stop. Called on the thread that opened the call only, never
// concurrently with itself; it must not throw.
using StopCheck = bool (*)(void *context);

// Thrown by stop_point() once the call is to stop. The check that said so keeps whatever
// its caller needs to know why (an error of its own, say).
class Stopped : public std::exception {
public:
    const char *what() const noexcept override { return "the call was asked to stop"; }
};

// One call that may be stopped, open on the thread that constructs it until it is
// destroyed there (calls nest: the previous one is open again afterwards). The first
// question comes kCheckInterval after it opens, so a short call never asks.
class StoppableCall {
public:
    StoppableCall(StopCheck check, void *context);
    ~StoppableCall();
    StoppableCall(const StoppableCall &) = delete;
    StoppableCall &operator=(const StoppableCall &) = delete;

    // Whether the call is to stop, as the threads sharing it see it.
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

private:
    friend class SharedCall;
    friend class Boundaries;
    friend bool poll_while_waiting();

    // Asks the check if kCheckInterval has passed since the last question. Calling thread
    // only.
    void ask_when_due();

    StopCheck check_;
    void *context_;
    std::atomic<bool> stopped_{false};
    std::int64_t next_question_;  // nanoseconds on the coarse clock
    StoppableCall *previous_;
    bool previous_owned_;
};

// The call open on this thread, own or shared (null when none): what a thread that hands
// units to others gives them.
StoppableCall *current_call();

// Makes `call` (which may be null) this thread's call for the object's lifetime, as a
// thread that shares its work but never asks its check: what a worker opens around the
// units it takes.
class SharedCall {
public:
    explicit SharedCall(StoppableCall *call);
    ~SharedCall();
    SharedCall(const SharedCall &) = delete;
    SharedCall &operator=(const SharedCall &) = delete;

private:
    StoppableCall *previous_;
    bool previous_owned_;
};

// The boundaries between the units of work of one loop, for loops whose units are short
// (a triangle): this thread's call is read once, so that reaching a boundary costs an
// atomic load on a thread that shares the call, a coarse clock read on the one that opened
// it, and a test on a thread with none. Use it on the thread that made it.
class Boundaries {
public:
    Boundaries();

    // Throws Stopped when the call is to stop, asking its check first where this thread
    // opened it and the question is due.
    void reach() {
        if (call_ == nullptr) return;
        if (owned_) call_->ask_when_due();
        if (call_->stopped()) throw Stopped();
    }

private:
    StoppableCall *call_;
    bool owned_;
};

// A boundary between units of work, as Boundaries().reach().
void stop_point();

// For a calling thread waiting for other threads: asks the check where it is due, never
// throws; true once the call is to stop (the others then stop at their next boundary).
// False on a thread with no call, or one that shares it.
bool poll_while_waiting();

// Whether this thread opened the call it is in: it should then wake now and then while it
// waits, to ask.
bool asks_while_waiting();

// Waits on `cv` with `lock` held until ready() is true, as cv.wait(lock, ready) does; a
// thread that opened its call wakes every kWaitSlice to ask its check (without the lock,
// since the check may wait for locks of its own). Stopping ends no wait: the threads being
// waited for stop at their next boundary, and the wait ends when they are done.
template <typename Ready>
void wait_asking(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, Ready ready) {
    if (!asks_while_waiting()) {
        cv.wait(lock, ready);
        return;
    }
    while (!cv.wait_for(lock, kWaitSlice, ready)) {
        lock.unlock();
        poll_while_waiting();
        lock.lock();
    }
}

// Runs work() as a part of `call` (the call of the thread that handed it out): on the
// thread that opened it, as it is; on any other, sharing it for the length of work().
template <typename Work>
void as_part_of(StoppableCall *call, Work &&work) {
    if (current_call() == call) {
        work();
        return;
    }
    const SharedCall shared(call);
    work();
}

}  // namespace tovela
