#pragma once
// A value one thread keeps publishing and another reads when it likes: the
// writer fills a spare copy and swaps it in, the reader swaps in the newest
// one it has not seen. Neither ever waits for the other, and the reader
// always has a whole value, never half of two.
//
// Pure logic, lock-free: one writer, one reader.

#include <array>
#include <atomic>
#include <cstdint>

namespace mm {

template <typename T> class TripleBuffer {
public:
    // Writer: the copy to fill.
    T& back() { return slots_[back_]; }
    // Writer: what back() holds becomes the newest.
    void publish()
    {
        const std::uint8_t old =
            middle_.exchange(static_cast<std::uint8_t>(back_ | kFresh), std::memory_order_acq_rel);
        back_ = old & kIndex;
    }
    // Reader: the newest value published (a default one before any).
    const T& read()
    {
        if (middle_.load(std::memory_order_relaxed) & kFresh) {
            const std::uint8_t old = middle_.exchange(front_, std::memory_order_acq_rel);
            front_ = old & kIndex;
        }
        return slots_[front_];
    }

private:
    static constexpr std::uint8_t kIndex = 0x3;
    static constexpr std::uint8_t kFresh = 0x4;
    std::array<T, 3> slots_{};
    std::uint8_t back_ = 0;  // writer only
    std::uint8_t front_ = 1; // reader only
    std::atomic<std::uint8_t> middle_{2};
};

} // namespace mm
