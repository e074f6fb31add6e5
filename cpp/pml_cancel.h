// Cancellation of long native calls (filter scans, bulk reads).
//
// The call runs on a worker thread with a Flag made for that call; scans and
// bulk reads poll it between chunks of events and stop by throwing
// Cancelled. The flag is set by the thread that waits for the call (on
// Ctrl-C) or, through a Token shared with the Python object, by any other
// thread (Log.cancel()). Workers reach the flag through ScanContext::cancel,
// which scan contexts built on the calling thread pick up from Scope.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace pml_cancel {

// Thrown inside a call whose flag was set; the binding turns it into
// quarvex_reader.log.Cancelled (or the pending KeyboardInterrupt).
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("Operation cancelled") {}
};

// A cancellation source that outlives single calls: every request bumps a
// generation, and a call started before the bump sees itself cancelled.
// A request made while nothing runs cancels nothing later.
class Token {
public:
    void request() noexcept { generation_.fetch_add(1, std::memory_order_release); }
    uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

private:
    std::atomic<uint64_t> generation_{0};
};

// The state of one running call.
class Flag {
public:
    Flag() = default;
    explicit Flag(const Token* token) : token_(token), start_(token ? token->generation() : 0) {}
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

    void request() noexcept { set_.store(true, std::memory_order_release); }
    bool requested() const noexcept {
        if (set_.load(std::memory_order_acquire)) return true;
        return token_ != nullptr && token_->generation() != start_;
    }

private:
    std::atomic<bool> set_{false};
    const Token* token_ = nullptr;
    uint64_t start_ = 0;
};

namespace detail {
inline thread_local const Flag* current_flag = nullptr;
}

// The flag of the call running on this thread, or null when the call cannot
// be cancelled.
inline const Flag* current() noexcept { return detail::current_flag; }

// Makes flag the current one of this thread for the scope's lifetime.
class Scope {
public:
    explicit Scope(const Flag* flag) noexcept : previous_(detail::current_flag) { detail::current_flag = flag; }
    ~Scope() { detail::current_flag = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    const Flag* previous_;
};

// Throws Cancelled when flag (may be null) was set.
inline void poll(const Flag* flag) {
    if (flag != nullptr && flag->requested()) throw Cancelled();
}

// Events between two polls in per-event loops: one or two atomic loads per
// sixteen events cost nothing next to decoding them, and even events whose
// pattern rules take milliseconds each still stop within a fraction of a
// second.
constexpr int64_t POLL_INTERVAL = 16;

}  // namespace pml_cancel
