// When a card plays a frame, from readings of which some were taken late:
// simulated cards, no sound server.

#include "platform/multimedia/gst/HeardClock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr int kRate = 48000;
constexpr std::uint64_t kChunkNs = 2'500'000;
constexpr double kFrameNs = 1e9 / kRate;

// A card that plays frame 0 at `zeroNs`; its stream's thread reads it every
// chunk, and every `lateEvery`-th wake comes `lateNs` late (the reading
// still says what was played when it should have woken).
struct Card {
    std::uint64_t zeroNs;
    int lateEvery;
    std::uint64_t lateNs;
    mm::HeardClock clock{kRate};
    int wakes = 0;

    std::int64_t heardAt(std::uint64_t t) const
    {
        return t < zeroNs ? 0 : static_cast<std::int64_t>((t - zeroNs) / kFrameNs);
    }
    void read(std::uint64_t t)
    {
        const bool late = lateEvery > 0 && ++wakes % lateEvery == 0;
        clock.add(t + (late ? lateNs : 0), heardAt(t));
    }
    double truth(std::int64_t frame) const { return zeroNs + frame * kFrameNs; }
};

} // namespace

TEST(HeardClock, LateWakesDoNotMoveWhenAFrameIsHeard)
{
    const struct {
        std::uint64_t zeroNs;
        int lateEvery;
        std::uint64_t lateNs;
    } cases[] = {
        {40'000'000, 0, 0},         // never late
        {40'000'000, 7, 2'500'000}, // a chunk late now and then
        {41'300'000, 3, 9'000'000}, // often, and by more than three chunks
        {55'000'000, 2, 700'000},   // every other wake, a little
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lateEvery) + " / " + std::to_string(c.lateNs));
        Card card{c.zeroNs, c.lateEvery, c.lateNs};
        EXPECT_EQ(card.clock.timeOf(100), 0u) << "nothing is known before a reading";
        double worst = 0;
        for (std::uint64_t t = 60'000'000; t < 2'000'000'000; t += kChunkNs) {
            card.read(t);
            if (card.wakes < 2 * c.lateEvery + 1)
                continue; // not yet an on-time reading beside each late one
            const std::int64_t frame = card.heardAt(t) + 600;
            worst = std::max(
                worst, std::abs(static_cast<double>(card.clock.timeOf(frame)) - card.truth(frame)));
        }
        EXPECT_LE(worst, kFrameNs) << "ns off at the worst";
    }
}

TEST(HeardClock, FollowsACardWhoseDelayChanges)
{
    const std::uint64_t oldZero = 80'000'000;
    const struct {
        const char* what;
        std::uint64_t newZero;
        std::size_t readingsToFollow;
    } cases[] = {
        {"a card that ran dry plays our frames sooner", oldZero - 50'000'000, 1},
        {"a server that holds more plays them later", oldZero + 20'000'000,
         mm::HeardClock::kWindow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Card card{oldZero, 0, 0};
        std::uint64_t t = 100'000'000;
        for (int i = 0; i < 200; ++i, t += kChunkNs)
            card.read(t);
        card.zeroNs = c.newZero;
        for (std::size_t i = 0; i < c.readingsToFollow; ++i, t += kChunkNs)
            card.read(t);
        const std::int64_t frame = card.heardAt(t) + 600;
        EXPECT_NEAR(static_cast<double>(card.clock.timeOf(frame)), card.truth(frame), kFrameNs);
    }
}
