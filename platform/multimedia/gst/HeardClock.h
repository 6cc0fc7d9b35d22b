#pragma once
// When a card will play a given frame of our stream, from what its readings
// say. Each time the card's thread runs it gives one reading: the time, and how much the card had
// played by then. A reading taken by a thread that woke late puts the card
// later than it is (by as much as the wake was late), never earlier, so the
// earliest of the recent readings is the one to go by. Two cards started
// at one instant then start within a frame of each other, although either
// may wake a chunk late now and then.
//
// Pure logic; not thread-safe: the card's stream thread owns it.

#include <array>
#include <cstddef>
#include <cstdint>

namespace mm {

class HeardClock {
public:
    // `window`: readings kept (1 to kWindow). A card whose readings are
    // exact (a graph that says when each quantum is played) keeps one.
    explicit HeardClock(int rate, std::size_t window = kWindow)
        : rate_(rate), window_(window < 1         ? 1
                               : window > kWindow ? kWindow
                                                  : window)
    {
    }

    // `now` in ns; `heard`: frames the card had played by then.
    void add(std::uint64_t now, std::int64_t heard);
    // When the card plays frame `frame`, in ns; 0 before the first reading.
    std::uint64_t timeOf(std::int64_t frame) const;
    // The frame the card plays at `at` (ns); 0 before the first reading.
    std::int64_t frameAt(std::uint64_t at) const;

    // Readings kept: with one each time the card's thread runs (50 a
    // second), 0.64 s. A card whose delay grows (a server that holds more,
    // a stream just opened settling) is followed once the window has
    // passed; one whose delay shrinks (a card that ran dry and skipped
    // ahead) at once.
    static constexpr std::size_t kWindow = 32;

private:
    double zero() const; // the earliest reading's frame 0, with count_ > 0
    int rate_;
    std::size_t window_;
    // Per reading: when frame 0 was played, by that reading (ns, may be
    // negative while the stream is young).
    std::array<double, kWindow> zero_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

} // namespace mm
