#pragma once
// Tracks started together are gathered behind one gate, which opens once
// every one of them has been asked to start (when the event loop next
// runs). Times are nanoseconds on the system's monotonic clock.
//
// A card still opening holds the gate shut: its tracks join once it is
// ready, or are told it failed, and the gate opens when the last card
// that held it lets go.
//
// On one card, the tracks start on one sample: the first the card can
// still reach. Tracks on several cards start at one instant instead: each
// card knows when the samples it can reach will be heard, so each starts
// its tracks at the sample heard at that instant. The instant is the
// slowest card's, asked as the gate opens (a card the graph calls once a
// cycle reaches in steps, not `now` plus a lead).
//
// Window's thread only.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace mm {

class StartGate {
public:
    // When a card can first be heard from, for a start sent at `now`.
    using Reach = std::function<std::uint64_t(std::uint64_t now)>;

    // A track joins: `reach` is its card's; `start` starts it, heard at the
    // instant given (0: on its card's first reachable sample).
    void join(const void* card, Reach reach, std::function<void(std::uint64_t)> start)
    {
        if (!firstCard_)
            firstCard_ = card;
        else if (card != firstCard_)
            severalCards_ = true;
        reaches_.push_back(std::move(reach));
        starts_.push_back(std::move(start));
    }
    // A card whose first sample can be heard `lead` from now, whenever.
    void join(const void* card, std::uint64_t lead, std::function<void(std::uint64_t)> start)
    {
        join(
            card, [lead](std::uint64_t now) { return now + lead; }, std::move(start));
    }
    // `margin` covers the time until each card next runs.
    void openNow(std::uint64_t now, std::uint64_t margin)
    {
        if (open_)
            return;
        open_ = true;
        std::uint64_t slowest = now;
        for (const auto& reach : std::exchange(reaches_, {}))
            slowest = std::max(slowest, reach(now));
        heardAt_ = severalCards_ ? slowest + margin : 0;
        for (const auto& start : std::exchange(starts_, {}))
            start(heardAt_);
        for (const auto& failed : std::exchange(failures_, {}))
            failed();
    }
    // Every start has been asked for: `open` opens the gate, now or when
    // the last hold is let go of.
    void due(std::function<void()> open)
    {
        if (holds_ == 0)
            open();
        else
            opener_ = std::move(open);
    }
    // A card still opening holds the gate, and lets go once it has joined
    // its tracks, or with `failed` (called as the gate opens) when it
    // cannot play them.
    void hold() { ++holds_; }
    void release(std::function<void()> failed = {})
    {
        if (failed)
            failures_.push_back(std::move(failed));
        if (holds_ > 0 && --holds_ == 0 && opener_)
            std::exchange(opener_, {})();
    }
    bool isOpen() const { return open_; }
    // When the tracks are first heard; 0: on each card's first reachable
    // sample (one card).
    std::uint64_t heardAt() const { return heardAt_; }

private:
    const void* firstCard_ = nullptr;
    bool severalCards_ = false;
    bool open_ = false;
    std::uint64_t heardAt_ = 0;
    std::vector<Reach> reaches_;
    std::vector<std::function<void(std::uint64_t)>> starts_;
    int holds_ = 0;
    std::function<void()> opener_; // once due, while held
    std::vector<std::function<void()>> failures_;
};

} // namespace mm
