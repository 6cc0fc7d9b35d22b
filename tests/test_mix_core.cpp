// The mixing arithmetic from synthetic rings, without a sound server:
// starts at a frame, halts and fades, resumes, slips, taps, gain, gaps and
// the end of a track.

#include "platform/multimedia/card/MixCore.h"
#include "platform/multimedia/card/StartGate.h"
#include "platform/multimedia/gst/HeardClock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using mm::MixCore;
using mm::SampleRing;
using Tap = mm::OutputLayout::Tap;
using Mode = MixCore::Track::Mode;

constexpr int kChunk = 4; // frames per chunk

// A ring of one channel holding `from`, `from` + 1 ... for `frames` frames.
std::unique_ptr<SampleRing> counting(int frames, int from = 1)
{
    auto ring = std::make_unique<SampleRing>(1, 64);
    std::vector<std::int16_t> values;
    for (int i = 0; i < frames; ++i)
        values.push_back(static_cast<std::int16_t>(from + i));
    ring->write(values.data(), frames);
    return ring;
}

mm::TrackSetup feed(SampleRing& ring, const std::vector<Tap>& taps = {{0, 0}}, int feedChannels = 1)
{
    mm::TrackSetup s;
    s.ring = &ring;
    s.feedChannels = feedChannels;
    s.tapCount = static_cast<int>(taps.size());
    std::copy(taps.begin(), taps.end(), s.taps.begin());
    return s;
}

// One chunk's samples of one output channel.
std::vector<int> chunk(MixCore& core, int channel)
{
    std::vector<std::int16_t> out(static_cast<std::size_t>(core.channels() * kChunk));
    core.mix(out.data());
    std::vector<int> ch;
    for (int f = 0; f < kChunk; ++f)
        ch.push_back(out[static_cast<std::size_t>(f * core.channels() + channel)]);
    return ch;
}

// One chunk's samples of every output channel, mixed once.
std::vector<std::vector<int>> chunks(MixCore& core)
{
    std::vector<std::int16_t> out(static_cast<std::size_t>(core.channels() * kChunk));
    core.mix(out.data());
    std::vector<std::vector<int>> ch(static_cast<std::size_t>(core.channels()));
    for (int f = 0; f < kChunk; ++f)
        for (int c = 0; c < core.channels(); ++c)
            ch[static_cast<std::size_t>(c)].push_back(
                out[static_cast<std::size_t>(f * core.channels() + c)]);
    return ch;
}

// At 1 kHz a frame lasts 1 ms: times below are in ms, as nanoseconds.
constexpr std::uint64_t ms(double v)
{
    return static_cast<std::uint64_t>(v * 1e6);
}

} // namespace

TEST(MixCore, TracksStartedOnOneFrameStartOnOneSample)
{
    MixCore core(2, kChunk);
    auto ra = counting(20), rb = counting(20, 1000);
    core.attach(0, feed(*ra, {{0, 0}}), 1.0);
    core.attach(1, feed(*rb, {{0, 1}}), 1.0);
    // Asked a chunk apart, for the same frame.
    core.start(0, 4);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{0, 0, 0, 0})) << "not its frame yet";
    core.start(1, 4);
    std::vector<std::int16_t> out(8);
    core.mix(out.data());
    EXPECT_EQ(out, (std::vector<std::int16_t>{1, 1000, 2, 1001, 3, 1002, 4, 1003}));
}

TEST(MixCore, TracksOnSeveralCardsStartAtOneInstantInsideTheirChunks)
{
    // Card a's frame 0 is heard at 104 ms, card b's at 101.4 ms: half a
    // frame out of a's phase. The gate opens at 100 ms with a 2 ms margin,
    // behind leads of 3 and 5 ms: both are heard from 107 ms on, so each
    // starts at the frame its own clock puts there.
    MixCore a(1, kChunk, 1000), b(1, kChunk, 1000);
    mm::HeardClock ca(1000), cb(1000);
    ca.add(ms(104), 0);
    cb.add(ms(101.4), 0);
    auto ra = counting(20), rb = counting(20);
    a.attach(0, feed(*ra), 1.0);
    b.attach(0, feed(*rb), 1.0);
    mm::StartGate gate;
    gate.join(&a, ms(3), [&](std::uint64_t at) { a.start(0, ca.frameAt(at)); });
    gate.join(&b, ms(5), [&](std::uint64_t at) { b.start(0, cb.frameAt(at)); });
    gate.openNow(ms(100), ms(2));
    EXPECT_EQ(gate.heardAt(), ms(107));
    EXPECT_EQ(chunk(a, 0), (std::vector<int>{0, 0, 0, 1})) << "frame 3, heard at 107";
    EXPECT_EQ(chunk(b, 0), (std::vector<int>{0, 0, 0, 0})) << "not yet";
    EXPECT_EQ(chunk(b, 0), (std::vector<int>{0, 0, 1, 2})) << "frame 6, heard at 107.4";
    EXPECT_EQ(chunk(a, 0), (std::vector<int>{2, 3, 4, 5}));

    // One card: its next sample, whatever its timing. A card already past
    // the instant starts at once rather than never.
    MixCore one(1, kChunk, 1000), late(1, kChunk, 1000);
    mm::HeardClock clate(1000);
    clate.add(ms(120), 0);
    auto r1 = counting(8), r2 = counting(8);
    one.attach(0, feed(*r1), 1.0);
    late.attach(0, feed(*r2), 1.0);
    mm::StartGate single;
    single.join(&one, ms(3), [&](std::uint64_t at) { one.start(0, at); });
    single.openNow(ms(100), ms(2));
    EXPECT_EQ(single.heardAt(), 0u);
    EXPECT_EQ(chunk(one, 0), (std::vector<int>{1, 2, 3, 4}));
    late.start(0, clate.frameAt(gate.heardAt()));
    EXPECT_EQ(chunk(late, 0), (std::vector<int>{1, 2, 3, 4}));
}

TEST(MixCore, AGainChangeGlidesThereAndStays)
{
    // At 1 kHz the glide moves a gain by 0.1 a frame.
    MixCore core(1, kChunk, 1000);
    SampleRing ring(1, 16);
    const std::vector<std::int16_t> loud(16, 1000);
    ring.write(loud.data(), 16);
    core.attach(0, feed(ring), 1.0);
    core.start(0);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{1000, 1000, 1000, 1000}));
    core.setGain(0, 0.5);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{900, 800, 700, 600}));
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{500, 500, 500, 500}));
    core.setGain(0, 0.0); // muted
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{400, 300, 200, 100}));
}

TEST(MixCore, AHaltFadesOutAndAResumeFadesInOnTheVeryNextSample)
{
    // Fades of 4 frames: weights 0.10, 0.35, 0.65, 0.90 (truncated below).
    MixCore core(1, kChunk, 48000, 4);
    auto ring = counting(40);
    core.attach(0, feed(*ring), 1.0);
    core.start(0);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{1, 2, 3, 4})) << "a start from the beginning";
    EXPECT_EQ(core.halt(0), 8) << "heard once its fade is";
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{4, 3, 2, 0})) << "5..8 fading out";
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(core.mixedFrames(0), 8);
    core.start(0);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{0, 3, 7, 10})) << "9..12 fading in";
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{13, 14, 15, 16}));
    core.halt(0);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{15, 11, 6, 1})) << "17..20 fading out";
    core.start(0);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{2, 7, 15, 21})) << "21..24 fading in";
    // One started again while it fades goes back up from where it was, and
    // never leaves the mix.
    core.halt(0);
    core.start(0);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{22, 26, 27, 28})) << "25..28";
    EXPECT_EQ(core.mixedFrames(0), 28);
    EXPECT_EQ(core.state().tracks[0].mode, Mode::Active);
}

TEST(MixCore, AHaltSaysWhereItStopsAndAResumeGoesOnFromTheNextSourceFrame)
{
    const struct {
        const char* what;
        int fade;
        std::int64_t stopsAt; // output frame after the last mixed, and source frames by then
        std::vector<int> afterHalt, resumed;
    } cases[] = {
        {"cut at once", 0, 8, {0, 0, 0, 0}, {9, 10, 11, 12}},
        {"faded over 4 frames", 4, 12, {8, 6, 3, 1}, {1, 4, 9, 14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MixCore core(1, kChunk, 48000, c.fade);
        auto ring = counting(40);
        core.attach(0, feed(*ring), 1.0);
        core.start(0);
        EXPECT_EQ(chunk(core, 0), (std::vector<int>{1, 2, 3, 4}));
        EXPECT_EQ(chunk(core, 0), (std::vector<int>{5, 6, 7, 8}));
        EXPECT_EQ(core.halt(0), c.stopsAt);
        EXPECT_EQ(core.heardFrames(0, 8), c.stopsAt) << "where it will stop, before it does";
        EXPECT_EQ(chunk(core, 0), c.afterHalt);
        EXPECT_EQ(core.mixedFrames(0), c.stopsAt);
        if (c.fade == 0) {
            EXPECT_EQ(chunk(core, 0), (std::vector<int>{0, 0, 0, 0}));
        }
        core.start(0);
        EXPECT_EQ(chunk(core, 0), c.resumed);
        EXPECT_EQ(core.mixedFrames(0), c.stopsAt + kChunk);
    }
}

TEST(MixCore, HaltsGivenBeforeOneChunkTakeTheirTracksOutOnOneSample)
{
    MixCore core(3, kChunk, 48000, 4);
    auto ra = counting(40), rb = counting(40), rc = counting(40);
    core.attach(0, feed(*ra, {{0, 0}}), 1.0);
    core.attach(1, feed(*rb, {{0, 1}}), 1.0);
    core.start(0);
    core.start(1);
    chunk(core, 0);
    EXPECT_EQ(core.halt(0), 8);
    EXPECT_EQ(core.halt(1), 8);
    for (int i = 0; i < 2; ++i) {
        std::vector<std::int16_t> out(3 * kChunk);
        core.mix(out.data());
        for (int f = 0; f < kChunk; ++f)
            EXPECT_EQ(out[f * 3], out[f * 3 + 1]) << "chunk " << i << ", frame " << f;
    }
    EXPECT_EQ(core.mixedFrames(0), 8);
    EXPECT_EQ(core.mixedFrames(1), 8);
    EXPECT_EQ(core.state().tracks[0].mode, Mode::Idle);
    EXPECT_EQ(core.state().tracks[1].mode, Mode::Idle);

    // Halted and started again before the chunk: it goes back up and stays,
    // while the other one fades out.
    core.start(0);
    core.start(1);
    chunk(core, 0);
    core.halt(0);
    core.halt(1);
    core.start(0);
    EXPECT_EQ(chunks(core),
              (std::vector<std::vector<int>>{{11, 14, 15, 16}, {11, 9, 5, 1}, {0, 0, 0, 0}}));
    EXPECT_EQ(chunks(core),
              (std::vector<std::vector<int>>{{17, 18, 19, 20}, {0, 0, 0, 0}, {0, 0, 0, 0}}));
    EXPECT_EQ(core.state().tracks[0].mode, Mode::Active);
    EXPECT_EQ(core.mixedFrames(0), 20);
    EXPECT_EQ(core.mixedFrames(1), 16);

    // A track that is not playing has nothing to take out.
    core.attach(2, feed(*rc, {{0, 2}}), 1.0);
    EXPECT_EQ(core.halt(2), -1) << "stopped";
    core.start(2, 1000);
    EXPECT_EQ(core.halt(2), -1) << "waiting for its frame";
    EXPECT_EQ(core.state().tracks[2].mode, Mode::Idle);
}

TEST(MixCore, ASlipRepeatsOrSkipsOneSourceFrameOfEveryPlayingTrack)
{
    MixCore core(1, kChunk);
    auto ring = counting(40);
    core.attach(0, feed(*ring), 1.0);
    core.start(0);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{1, 2, 3, 4}));
    core.slip(1);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{5, 5, 6, 7})) << "repeated";
    core.slip(-1);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{9, 10, 11, 12})) << "8 passed over";
    EXPECT_EQ(core.mixedFrames(0), 12);
    EXPECT_EQ(core.heardFrames(0, 12), 12) << "what was heard counts the source";
}

TEST(MixCore, TapsAndGainLandOnTheirChannels)
{
    const struct {
        const char* what;
        int feedChannels;
        std::vector<Tap> taps;
        double gain;
        std::vector<std::int16_t> in; // one frame
        std::vector<std::int16_t> out;
    } cases[] = {
        {"mono on every channel", 1, {{0, 0}, {0, 1}, {0, 2}}, 1.0, {100}, {100, 100, 100}},
        {"a stereo pair on 2 and 3", 2, {{0, 1}, {1, 2}}, 1.0, {100, -200}, {0, 100, -200}},
        {"at half volume", 2, {{0, 0}, {1, 2}}, 0.5, {100, -200}, {50, 0, -100}},
        {"muted", 1, {{0, 1}}, 0.0, {100}, {0, 0, 0}},
        {"clipped, not wrapped", 2, {{0, 0}, {1, 0}}, 1.0, {30000, 30000}, {32767, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MixCore core(3, 1);
        SampleRing ring(c.feedChannels, 4);
        ring.write(c.in.data(), 1);
        core.attach(0, feed(ring, c.taps, c.feedChannels), c.gain);
        core.start(0);
        std::vector<std::int16_t> out(3);
        core.mix(out.data());
        EXPECT_EQ(out, c.out);
    }
}

TEST(MixCore, ASourceWithNothingYetLeavesAGapAndAnEndedOneReportsOnceAllWasHeard)
{
    // With fades, to show that neither a gap, a start from the beginning nor
    // a file's own end is faded.
    MixCore core(1, kChunk, 48000, 4);
    SampleRing ring(1, 16);
    core.attach(0, feed(ring), 1.0);
    core.start(0);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{0, 0, 0, 0})) << "nothing there yet";
    const std::vector<std::int16_t> six{1, 2, 3, 4, 5, 6};
    ring.write(six.data(), 6);
    ring.markEnd(6);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{1, 2, 3, 4})) << "goes on after the gap";
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{5, 6, 0, 0}));
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{0, 0, 0, 0}));
    // Its last sample was output frame 9 (the gap came first): heard once
    // the card has played 10 frames.
    EXPECT_FALSE(core.finished(0, 9));
    EXPECT_TRUE(core.finished(0, 10));
    EXPECT_EQ(core.heardFrames(0, 6), 2);
    EXPECT_EQ(core.heardFrames(0, 100), 6);

    // After a seek the source begins again further on in the ring: what it
    // had is forgotten, and what came before is not heard again.
    ring.markEnd(-1);
    const std::int64_t from = ring.written();
    const std::vector<std::int16_t> after{100, 101, 102, 103};
    ring.write(after.data(), 4);
    core.reset(0, from);
    EXPECT_EQ(core.mixedFrames(0), 0);
    EXPECT_EQ(core.heardFrames(0, 100), 0);
    EXPECT_FALSE(core.finished(0, 100));
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{0, 0, 0, 0})) << "stopped until started";
    core.start(0);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{100, 101, 102, 103}));
    EXPECT_EQ(core.mixedFrames(0), 4);
}
