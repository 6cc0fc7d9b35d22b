// The mixing arithmetic from synthetic buffers, without a sound server:
// gates, stops, resumes, taps, gain and the end of a track.

#include "platform/multimedia/card/MixCore.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using mm::MixCore;
using Tap = mm::OutputLayout::Tap;

constexpr int kChunk = 4; // frames per chunk

// Blocks of samples handed over one at a time; `ready` false makes the
// source have nothing for a while.
class Blocks : public mm::SampleSource {
public:
    explicit Blocks(std::deque<std::vector<std::int16_t>> blocks) : blocks_(std::move(blocks)) {}
    bool next(const std::int16_t*& samples, std::size_t& count) override
    {
        if (!ready || blocks_.empty())
            return false;
        current_ = std::move(blocks_.front());
        blocks_.pop_front();
        samples = current_.data();
        count = current_.size();
        return true;
    }
    bool ended() const override { return ready && blocks_.empty(); }
    void drop() override { current_.clear(); }
    bool ready = true;

private:
    std::deque<std::vector<std::int16_t>> blocks_;
    std::vector<std::int16_t> current_;
};

// 1, 2, 3 ... in blocks of `size` frames of one channel, `from` on.
std::deque<std::vector<std::int16_t>> counting(int frames, int size, int from = 1)
{
    std::deque<std::vector<std::int16_t>> out;
    for (int f = 0; f < frames; f += size) {
        std::vector<std::int16_t> b;
        for (int i = f; i < std::min(frames, f + size); ++i)
            b.push_back(static_cast<std::int16_t>(from + i));
        out.push_back(b);
    }
    return out;
}

std::shared_ptr<mm::StartGate> openGate()
{
    auto g = std::make_shared<mm::StartGate>();
    g->open = true;
    return g;
}

// One chunk's samples of one output channel; `heardAt`: when its first
// sample is heard.
std::vector<int> chunk(MixCore& core, int channel, std::uint64_t now = 0, std::uint64_t heardAt = 0)
{
    std::vector<std::int16_t> out(static_cast<std::size_t>(core.channels() * kChunk));
    core.mix(out.data(), now, heardAt);
    std::vector<int> ch;
    for (int f = 0; f < kChunk; ++f)
        ch.push_back(out[static_cast<std::size_t>(f * core.channels() + channel)]);
    return ch;
}

} // namespace

TEST(MixCore, TracksBehindOneGateStartOnOneSample)
{
    MixCore core(2, kChunk);
    const int a = core.add(std::make_unique<Blocks>(counting(100, 3)), {{0, 0}}, 1, 1.0);
    const int b = core.add(std::make_unique<Blocks>(counting(100, 7, 1000)), {{0, 1}}, 1, 1.0);
    auto gate = std::make_shared<mm::StartGate>();
    gate->latest = 1000;
    core.start(a, gate);
    EXPECT_EQ(chunk(core, 0, 10), (std::vector<int>{0, 0, 0, 0})) << "the gate is shut";
    core.start(b, gate);
    gate->open = true;
    std::vector<std::int16_t> out(8);
    core.mix(out.data(), 10);
    EXPECT_EQ(out, (std::vector<std::int16_t>{1, 1000, 2, 1001, 3, 1002, 4, 1003}));
    // A gate held up opens by itself at its limit.
    MixCore late(1, kChunk);
    const int c = late.add(std::make_unique<Blocks>(counting(8, 8)), {{0, 0}}, 1, 1.0);
    auto shut = std::make_shared<mm::StartGate>();
    shut->latest = 500;
    late.start(c, shut);
    EXPECT_EQ(chunk(late, 0, 499), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(chunk(late, 0, 500), (std::vector<int>{1, 2, 3, 4}));
}

// At 1 kHz a frame lasts 1 ms: times below are in ms, as nanoseconds.
constexpr std::uint64_t ms(double v)
{
    return static_cast<std::uint64_t>(v * 1e6);
}

TEST(MixCore, TracksOnSeveralCardsStartAtOneInstantInsideTheirChunks)
{
    // Card a is heard 3 ms after it mixes, card b 5 ms, half a frame out of
    // a's phase. The gate opens at 100 ms: both start heard at 107 ms.
    MixCore a(1, kChunk, 1000), b(1, kChunk, 1000);
    const int ta = a.add(std::make_unique<Blocks>(counting(20, 20)), {{0, 0}}, 1, 1.0);
    const int tb = b.add(std::make_unique<Blocks>(counting(20, 20)), {{0, 0}}, 1, 1.0);
    auto gate = std::make_shared<mm::StartGate>();
    gate->latest = ms(500);
    gate->join(&a, ms(3));
    a.start(ta, gate);
    gate->join(&b, ms(5));
    b.start(tb, gate);
    gate->openNow(ms(100), ms(2));
    EXPECT_EQ(gate->heardAt(), ms(107));
    EXPECT_EQ(chunk(a, 0, ms(101), ms(104)), (std::vector<int>{0, 0, 0, 1})) << "heard at 107";
    EXPECT_EQ(chunk(b, 0, ms(101), ms(101.4)), (std::vector<int>{0, 0, 0, 0})) << "not yet";
    EXPECT_EQ(chunk(b, 0, ms(105), ms(105.4)), (std::vector<int>{0, 0, 1, 2})) << "heard at 107.4";
    EXPECT_EQ(chunk(a, 0, ms(105), ms(108)), (std::vector<int>{2, 3, 4, 5}));

    // One card: its next sample, whatever it is told of timing. A card that
    // is already past the instant starts at once rather than never.
    MixCore one(1, kChunk, 1000), late(1, kChunk, 1000);
    const int t1 = one.add(std::make_unique<Blocks>(counting(8, 8)), {{0, 0}}, 1, 1.0);
    auto single = std::make_shared<mm::StartGate>();
    single->join(&one, ms(3));
    one.start(t1, single);
    single->openNow(ms(100), ms(2));
    EXPECT_EQ(chunk(one, 0, ms(101), ms(104)), (std::vector<int>{1, 2, 3, 4}));
    const int t2 = late.add(std::make_unique<Blocks>(counting(8, 8)), {{0, 0}}, 1, 1.0);
    late.start(t2, gate);
    EXPECT_EQ(chunk(late, 0, ms(110), ms(120)), (std::vector<int>{1, 2, 3, 4}));
}

TEST(MixCore, AGainChangeGlidesThereAndStays)
{
    // At 1 kHz the glide moves a gain by 0.1 a frame.
    MixCore core(1, kChunk, 1000);
    const int t = core.add(std::make_unique<Blocks>(std::deque<std::vector<std::int16_t>>{
                               std::vector<std::int16_t>(16, 1000)}),
                           {{0, 0}}, 1, 1.0);
    core.start(t, openGate());
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{1000, 1000, 1000, 1000}));
    core.setGain(t, 0.5);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{900, 800, 700, 600}));
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{500, 500, 500, 500}));
    core.setGain(t, 0.0); // muted
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{400, 300, 200, 100}));
}

TEST(MixCore, AStopFadesOutAndAResumeFadesInOnTheVeryNextSample)
{
    // Fades of 4 frames: weights 0.10, 0.35, 0.65, 0.90 (truncated below).
    MixCore core(1, kChunk, 48000, 4);
    const int t = core.add(std::make_unique<Blocks>(counting(40, 40)), {{0, 0}}, 1, 1.0);
    core.start(t, openGate());
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{1, 2, 3, 4})) << "a start from the beginning";
    EXPECT_EQ(core.halt(t), 8) << "heard once its fade is";
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{4, 3, 2, 0})) << "5..8 fading out";
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(core.mixedFrames(t), 8);
    core.start(t, openGate());
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{0, 3, 7, 10})) << "9..12 fading in";
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{13, 14, 15, 16}));
    // The stops of one group fade from the same frame.
    core.markStopping(t);
    core.cutStopping();
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{15, 11, 6, 1})) << "17..20 fading out";
    core.start(t, openGate());
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{2, 7, 15, 21})) << "21..24 fading in";
    // One started again while it fades goes back up from where it was, and
    // never leaves the mix.
    core.halt(t);
    core.start(t, openGate());
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{22, 26, 27, 28})) << "25..28";
    EXPECT_EQ(core.mixedFrames(t), 28);
}

TEST(MixCore, ASlipRepeatsOrSkipsOneSourceFrameOfEveryPlayingTrack)
{
    MixCore core(1, kChunk);
    const int t = core.add(std::make_unique<Blocks>(counting(40, 40)), {{0, 0}}, 1, 1.0);
    core.start(t, openGate());
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{1, 2, 3, 4}));
    core.slip(1);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{5, 5, 6, 7})) << "repeated";
    core.slip(-1);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{9, 10, 11, 12})) << "8 passed over";
    EXPECT_EQ(core.mixedFrames(t), 12);
    EXPECT_EQ(core.heardFrames(t, 12), 12) << "what was heard counts the source";
}

TEST(MixCore, AStoppedTrackResumesOnItsVeryNextSample)
{
    const struct {
        const char* what;
        bool grouped;
    } cases[] = {{"halted at once", false}, {"stopped with its group", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MixCore core(1, kChunk);
        const int t = core.add(std::make_unique<Blocks>(counting(40, 5)), {{0, 0}}, 1, 1.0);
        core.start(t, openGate());
        EXPECT_EQ(chunk(core, 0), (std::vector<int>{1, 2, 3, 4}));
        EXPECT_EQ(chunk(core, 0), (std::vector<int>{5, 6, 7, 8}));
        if (c.grouped) {
            ASSERT_TRUE(core.markStopping(t));
            EXPECT_EQ(core.heardFrames(t, 0), 8) << "where it will stop, before the cut";
            EXPECT_EQ(core.cutStopping(), 8);
        } else {
            EXPECT_EQ(core.halt(t), 8);
        }
        EXPECT_EQ(chunk(core, 0), (std::vector<int>{0, 0, 0, 0}));
        EXPECT_EQ(core.mixedFrames(t), 8);
        core.start(t, openGate());
        EXPECT_EQ(chunk(core, 0), (std::vector<int>{9, 10, 11, 12}));
        EXPECT_EQ(core.mixedFrames(t), 12);
    }
}

TEST(MixCore, TheStopsOfOneGroupTakeTheirTracksOutAtOneSample)
{
    MixCore core(2, kChunk);
    const int a = core.add(std::make_unique<Blocks>(counting(40, 4)), {{0, 0}}, 1, 1.0);
    const int b = core.add(std::make_unique<Blocks>(counting(40, 4)), {{0, 1}}, 1, 1.0);
    core.start(a, openGate());
    core.start(b, openGate());
    chunk(core, 0);
    EXPECT_TRUE(core.markStopping(a));
    EXPECT_TRUE(core.markStopping(b));
    EXPECT_EQ(core.cutStopping(), 4);
    EXPECT_EQ(core.mixedFrames(a), core.mixedFrames(b));
    // Stopped and started again before the cut: it never leaves the mix.
    core.start(a, openGate());
    core.start(b, openGate());
    chunk(core, 0);
    EXPECT_TRUE(core.markStopping(a));
    core.start(a, openGate());
    EXPECT_EQ(core.cutStopping(), -1);
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{9, 10, 11, 12}));
    // A track not yet started has nothing to take out.
    const int c = core.add(std::make_unique<Blocks>(counting(4, 4)), {{0, 0}}, 1, 1.0);
    core.start(c, std::make_shared<mm::StartGate>());
    EXPECT_FALSE(core.markStopping(c));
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
        const int t =
            core.add(std::make_unique<Blocks>(std::deque{c.in}), c.taps, c.feedChannels, c.gain);
        core.start(t, openGate());
        std::vector<std::int16_t> out(3);
        core.mix(out.data(), 0);
        EXPECT_EQ(out, c.out);
    }
}

TEST(MixCore, ASourceWithNothingYetLeavesAGapAndAnEndedOneReportsOnceAllWasHeard)
{
    MixCore core(1, kChunk);
    auto source = std::make_unique<Blocks>(counting(6, 6));
    Blocks* blocks = source.get();
    const int t = core.add(std::move(source), {{0, 0}}, 1, 1.0);
    blocks->ready = false;
    core.start(t, openGate());
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{0, 0, 0, 0})) << "nothing ready yet";
    blocks->ready = true;
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{1, 2, 3, 4})) << "goes on after the gap";
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{5, 6, 0, 0}));
    EXPECT_EQ(chunk(core, 0), (std::vector<int>{0, 0, 0, 0}));
    // Its last sample was output frame 9 (the gap came first): heard once
    // the card has played 10 frames.
    EXPECT_FALSE(core.finished(t, 9));
    EXPECT_EQ(core.takeHeardEnd(9), 0);
    EXPECT_TRUE(core.finished(t, 10));
    EXPECT_EQ(core.takeHeardEnd(10), t) << "said once all was heard";
    EXPECT_EQ(core.takeHeardEnd(11), 0) << "and only once";
    EXPECT_EQ(core.heardFrames(t, 6), 2);
    EXPECT_EQ(core.heardFrames(t, 100), 6);
    // A reset forgets everything it had: after a seek it starts afresh.
    core.reset(t);
    EXPECT_EQ(core.mixedFrames(t), 0);
    EXPECT_FALSE(core.finished(t, 100));
    EXPECT_EQ(core.takeHeardEnd(100), 0);
}
