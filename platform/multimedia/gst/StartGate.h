#pragma once
// Tracks started together wait behind one gate, which opens once every one
// of them has been asked to start (when the event loop next runs), or by
// itself at `latest` should the loop be held up. Times are nanoseconds on
// the clock the mixer is given.
//
// On one card, the tracks start on the card's next sample. Tracks on
// several cards start at one instant instead: each card knows when the
// samples it makes now will be heard, so each starts its tracks at the
// sample heard at that instant, wherever it falls in the card's chunk.

#include <atomic>
#include <cstdint>

namespace mm {

struct StartGate {
    std::atomic<bool> open{false};
    std::uint64_t latest = 0;

    // UI thread, as tracks join, before the gate opens: `lead` is how long
    // the card takes from a sample made to that sample heard.
    void join(const void* card, std::uint64_t lead)
    {
        const void* none = nullptr;
        if (!firstCard_.compare_exchange_strong(none, card) && none != card)
            severalCards_ = true;
        if (lead > lead_)
            lead_ = lead;
    }
    // UI thread. `margin` covers the time until each card makes its next
    // chunk.
    void openNow(std::uint64_t now, std::uint64_t margin)
    {
        if (severalCards_)
            heardAt_ = now + lead_ + margin;
        open = true;
    }
    bool isOpen(std::uint64_t now) const { return open || now >= latest; }
    // When the tracks are first heard; 0: on each card's next sample (one
    // card, or a gate that opened by itself).
    std::uint64_t heardAt() const { return heardAt_; }

private:
    std::atomic<const void*> firstCard_{nullptr};
    std::atomic<bool> severalCards_{false};
    std::atomic<std::uint64_t> lead_{0};
    std::atomic<std::uint64_t> heardAt_{0};
};

} // namespace mm
