#pragma once
// What the window's thread asks of a card's audio thread, in order: one
// producer, one consumer, a fixed number of places. The producer may push
// several commands and publish them at once, so that the consumer sees all
// of them or none: the stops of one STOP are applied at one sample.
//
// Pure logic, lock-free. Neither side ever waits: a full queue refuses the
// push (the producer says so), an empty one gives nothing.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mm {

template <typename T, std::size_t N> class CommandQueue {
    static_assert((N & (N - 1)) == 0, "a power of two");

public:
    // Producer. Queues `c` behind what is queued, unseen until publish().
    bool push(const T& c)
    {
        const std::uint64_t head = pending_;
        if (head - tail_.load(std::memory_order_acquire) >= N)
            return false;
        slots_[head % N] = c;
        pending_ = head + 1;
        return true;
    }
    // Producer. What was pushed becomes visible, all of it together.
    void publish() { head_.store(pending_, std::memory_order_release); }
    // Producer. Pushed and not yet published.
    bool unpublished() const { return pending_ != head_.load(std::memory_order_relaxed); }

    // Consumer. Whether anything published waits.
    bool ready() const
    {
        return tail_.load(std::memory_order_relaxed) != head_.load(std::memory_order_acquire);
    }
    // Consumer. The oldest published command, if any.
    bool pop(T& out)
    {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire))
            return false;
        out = slots_[tail % N];
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

private:
    std::array<T, N> slots_{};
    std::uint64_t pending_ = 0; // producer only
    std::atomic<std::uint64_t> head_{0};
    std::atomic<std::uint64_t> tail_{0};
};

} // namespace mm
