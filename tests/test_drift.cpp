// Cards whose clocks run apart, simulated: what each has played is read
// with noise every 2.5 ms for ten minutes, and each card's tracks slip a
// frame where its tracker says. No sound server is needed.

#include "platform/multimedia/gst/DriftTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

constexpr int kRate = 48000;
constexpr std::uint64_t kStepNs = 2'500'000;
constexpr std::uint64_t kTenMinutes = 600'000'000'000;

// One card: its clock's error in ppm, and where its tracks are.
struct Card {
    double ppm;
    mm::DriftTracker tracker{kRate};
    std::int64_t slips = 0;
    std::uint64_t noise = 12345;

    std::int64_t played(std::uint64_t now) const
    {
        return static_cast<std::int64_t>(static_cast<double>(now) / 1e9 * kRate * (1 + ppm * 1e-6));
    }
    // What the card says it played: within ±0.2 ms of the truth.
    std::int64_t reading(std::uint64_t now)
    {
        noise = noise * 6364136223846793005ULL + 1442695040888963407ULL;
        return played(now) + static_cast<std::int64_t>(noise >> 59) - 16 + 6;
    }
    void step(std::uint64_t now) { slips += tracker.update(now, reading(now)); }
    // Frames of its tracks' source played by `now`.
    std::int64_t source(std::uint64_t now) const { return played(now) - slips; }
};

} // namespace

TEST(Drift, CardsWhoseClocksRunApartStayWithinAMillisecondForTenMinutes)
{
    const struct {
        double a, b;
    } cases[] = {{50, -30}, {0, 100}, {-80, -75}, {200, -200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " and " + std::to_string(c.b) + " ppm");
        Card a{c.a}, b{c.b};
        std::int64_t worst = 0;
        for (std::uint64_t now = 0; now <= kTenMinutes; now += kStepNs) {
            a.step(now);
            b.step(now);
            worst = std::max(worst, std::abs(a.source(now) - b.source(now)));
        }
        EXPECT_LE(worst, kRate / 1000) << "frames apart at the worst";
        EXPECT_NEAR(a.tracker.ppm(), c.a, 1.0);
        EXPECT_NEAR(b.tracker.ppm(), c.b, 1.0);
    }
}

TEST(Drift, ACardOnTheSystemClockNeverSlipsAndAJumpIsNotTakenForDrift)
{
    Card steady{0};
    int slipped = 0;
    for (std::uint64_t now = 0; now <= kTenMinutes; now += kStepNs) {
        const std::int64_t before = steady.slips;
        steady.step(now);
        slipped += steady.slips != before;
    }
    EXPECT_EQ(slipped, 0) << "what the rig's cards do: nothing to correct";

    // The server's latency grows by 20 ms at once, a minute in: what the
    // card says it played falls back, but its clock has not changed.
    mm::DriftTracker t(kRate);
    int jumps = 0;
    for (std::uint64_t now = 0; now <= 120'000'000'000; now += kStepNs) {
        const auto played = static_cast<std::int64_t>(static_cast<double>(now) / 1e9 * kRate);
        jumps += std::abs(t.update(now, now < 60'000'000'000 ? played : played - 960));
    }
    EXPECT_EQ(jumps, 0);
}
