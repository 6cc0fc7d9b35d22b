// The card's audio thread against a simulated server: what is finally
// heard, where commands take effect, that rendering again is exact, and
// that service() neither allocates nor locks. No sound server is needed.

#include "platform/multimedia/card/AudioPath.h"
#include "platform/multimedia/card/CardEngine.h"
#include "platform/multimedia/card/StartGate.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

// The contract's check: every allocation, release and mutex lock made on
// a thread inside the audio path is counted. Only there: the rest of the
// program (Qt, the test framework) goes on as usual.
namespace {

std::atomic<long> g_audioNews{0};
std::atomic<long> g_audioDeletes{0};
std::atomic<long> g_audioLocks{0};

void* allocate(std::size_t n)
{
    if (mm::inAudioPath())
        g_audioNews.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void* allocate(std::size_t n, std::align_val_t a)
{
    if (mm::inAudioPath())
        g_audioNews.fetch_add(1, std::memory_order_relaxed);
    void* p = nullptr;
    if (posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(a)), n ? n : 1) != 0)
        throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept
{
    if (mm::inAudioPath())
        g_audioDeletes.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

using LockFn = int (*)(pthread_mutex_t*);
std::atomic<LockFn> g_realLock{nullptr};

} // namespace

void* operator new(std::size_t n)
{
    return allocate(n);
}
void* operator new[](std::size_t n)
{
    return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t a)
{
    return allocate(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a)
{
    return allocate(n, a);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try {
        return allocate(n, a);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try {
        return allocate(n, a);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept
{
    release(p);
}
void operator delete[](void* p) noexcept
{
    release(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    release(p);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) noexcept
{
    if (mm::inAudioPath())
        g_audioLocks.fetch_add(1, std::memory_order_relaxed);
    LockFn real = g_realLock.load(std::memory_order_acquire);
    if (!real) {
        real = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        g_realLock.store(real, std::memory_order_release);
    }
    return real(m);
}

namespace {

using mm::CardCommand;
using mm::CardEngine;
using Kind = CardCommand::Kind;

constexpr int kRate = 48000;
constexpr std::uint64_t kBase = 1'000'000'000'000; // the system clock when the card began (ns)

// The ramp every track plays: values 1 ... kPeriod, and again; never 0, so
// silence is told apart from sound.
constexpr int kPeriod = 30000;
int rampAt(std::int64_t i)
{
    return static_cast<int>(1 + i % kPeriod);
}
int rampAfter(int value, std::int64_t k)
{
    return static_cast<int>(1 + (value - 1 + k) % kPeriod);
}

std::int64_t alignUp(std::int64_t frame, int chunk)
{
    return (frame + chunk - 1) / chunk * chunk;
}

// The server: what was written, by absolute frame, and what was heard of
// it, each frame frozen as it was when the play position passed it.
class Server : public CardEngine::Output {
public:
    Server(int channels, std::int64_t frames)
        : channels_(channels), queued_(static_cast<std::size_t>(frames * channels)),
          heard_(queued_.size())
    {
    }
    std::int64_t space(std::int64_t frame, std::int64_t frames, std::int16_t** samples) override
    {
        // Room in pieces, as a server hands it out.
        const std::int64_t room = std::min({frames, kPiece, size() - frame});
        if (room <= 0)
            return 0;
        *samples = queued_.data() + frame * channels_;
        return room;
    }
    void write(std::int64_t frame, std::int64_t) override
    {
        if (frame < played_)
            ++late_; // what was already played cannot change
    }
    void play(std::int64_t frames)
    {
        frames = std::min(frames, size() - played_);
        std::copy_n(queued_.begin() + played_ * channels_, frames * channels_,
                    heard_.begin() + played_ * channels_);
        played_ += frames;
    }
    std::int64_t size() const { return static_cast<std::int64_t>(queued_.size()) / channels_; }
    std::int64_t played() const { return played_; }
    int heard(std::int64_t frame, int channel) const
    {
        return heard_[static_cast<std::size_t>(frame * channels_ + channel)];
    }
    long late() const { return late_; }

private:
    static constexpr std::int64_t kPiece = 1000;
    int channels_;
    std::vector<std::int16_t> queued_, heard_;
    std::int64_t played_ = 0;
    long late_ = 0;
};

// A card, its server and its tracks' feeders, one turn at a time: the card
// is serviced at the play position, then the server plays `step` frames.
struct Sim {
    Sim(const CardEngine::Config& config, int tracks, int turnFrames, double fastPpm = 0,
        std::int64_t heldFrames = 0)
        : engine(config), server(config.channels, 262'144), step(turnFrames), ppm(fastPpm),
          latency(heldFrames)
    {
        for (int i = 0; i < tracks; ++i) {
            rings.push_back(std::make_unique<mm::SampleRing>(1, 16384));
            fed.push_back(0);
        }
    }

    // The instant the card's thread runs at play position `p`: a card that
    // runs `ppm` fast plays its frames so much sooner.
    std::uint64_t nowAt(std::int64_t p) const
    {
        return kBase +
               static_cast<std::uint64_t>(static_cast<double>(p) * 1e9 / kRate / (1 + ppm * 1e-6));
    }
    std::uint64_t now() const { return nowAt(server.played()); }
    // When output frame `f` is heard.
    std::uint64_t heardAt(std::int64_t f) const { return nowAt(f + latency); }

    // The feeders: each ring topped up with the ramp.
    void feed()
    {
        std::int16_t block[512];
        for (std::size_t i = 0; i < rings.size(); ++i) {
            for (;;) {
                const auto n = std::min<std::int64_t>(512, rings[i]->writable());
                if (n <= 0)
                    break;
                for (std::int64_t k = 0; k < n; ++k)
                    block[k] = static_cast<std::int16_t>(rampAt(fed[i] + k));
                fed[i] += rings[i]->write(block, n);
            }
        }
    }
    // One turn; the play position it was serviced at.
    std::int64_t turn()
    {
        feed();
        const std::int64_t p = server.played();
        // Runs follow one another at once while the card has more to write.
        while (engine.service(now(), std::max<std::int64_t>(0, p - latency), p,
                              p + engine.config().holdFrames, server)) {
        }
        server.play(step);
        return p;
    }
    void turns(int n)
    {
        for (int i = 0; i < n; ++i)
            turn();
    }

    CardCommand command(Kind kind, int slot)
    {
        CardCommand c;
        c.kind = kind;
        c.slot = slot;
        c.seq = ++seq;
        return c;
    }
    void push(const CardCommand& c) { ASSERT_TRUE(engine.push(c)); }
    void push(Kind kind, int slot) { push(command(kind, slot)); }
    // Track `slot` plays ring `slot` from its frame `from`, onto channel `slot`.
    void attach(int slot, std::int64_t from = 0)
    {
        CardCommand c = command(Kind::Attach, slot);
        c.setup.ring = rings[static_cast<std::size_t>(slot)].get();
        c.setup.feedChannels = 1;
        c.setup.tapCount = 1;
        c.setup.taps[0] = {0, slot};
        c.from = from;
        push(c);
    }

    CardEngine engine;
    Server server;
    int step;
    double ppm;
    std::int64_t latency; // frames the server holds past its read position
    std::vector<std::unique_ptr<mm::SampleRing>> rings;
    std::vector<std::int64_t> fed;
    std::uint64_t seq = 0;
};

CardEngine::Config config(int fadeFrames, bool rewrites = true, int channels = 1)
{
    CardEngine::Config c;
    c.channels = channels;
    c.fadeFrames = fadeFrames;
    c.rewrites = rewrites;
    return c;
}

} // namespace

TEST(CardEngine, WhatIsHeardIsTheRampAndCommandsTakeEffectWhereTheyShould)
{
    // No fades here, so every heard frame is a source frame or silence.
    const struct {
        const char* what;
        bool rewrites;
    } cases[] = {{"rendered again from the read position", true},
                 {"what is queued left as it is", false}};
    const struct {
        std::size_t turn;
        Kind kind;
    } script[] = {{5, Kind::Gain},  {12, Kind::Halt}, {20, Kind::Start},
                  {27, Kind::Gain}, {33, Kind::Halt}, {36, Kind::Start}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim sim(config(0, c.rewrites), 1, 333);
        const CardEngine::Config& cfg = sim.engine.config();
        sim.attach(0);
        sim.push(Kind::Start, 0);
        sim.engine.publish();
        // Where each halt and start was asked: the play position, and how
        // far the card had written by then.
        std::vector<std::int64_t> askedAt, writtenBefore;
        for (std::size_t t = 0, next = 0; t < 80; ++t) {
            if (next < std::size(script) && script[next].turn == t) {
                CardCommand cmd = sim.command(script[next].kind, 0);
                cmd.gain = 1.0;
                sim.push(cmd);
                sim.engine.publish();
                if (cmd.kind != Kind::Gain)
                    writtenBefore.push_back(sim.engine.view().written);
                ++next;
                const std::int64_t p = sim.turn();
                if (cmd.kind != Kind::Gain)
                    askedAt.push_back(p);
            } else {
                sim.turn();
            }
        }
        EXPECT_EQ(sim.server.late(), 0);
        EXPECT_EQ(sim.engine.view().rewrites, c.rewrites ? 6 : 0);

        // Heard: the ramp, one source frame after another, with silences
        // where it was halted; where each silence begins and ends.
        std::vector<std::int64_t> changes;
        int last = 0;
        bool sounding = true;
        ASSERT_EQ(sim.server.heard(0, 0), 1) << "from its first frame";
        for (std::int64_t f = 0; f < sim.server.played(); ++f) {
            const int v = sim.server.heard(f, 0);
            if ((v != 0) != sounding) {
                changes.push_back(f);
                sounding = v != 0;
            }
            if (v == 0)
                continue;
            if (last) {
                ASSERT_EQ(v, rampAfter(last, 1)) << "frame " << f;
            }
            last = v;
        }
        ASSERT_EQ(changes.size(), askedAt.size());
        for (std::size_t i = 0; i < changes.size(); ++i) {
            SCOPED_TRACE(i % 2 ? "start" : "halt");
            const std::int64_t delay = changes[i] - askedAt[i];
            if (c.rewrites) {
                EXPECT_GE(delay, cfg.marginFrames);
                EXPECT_LE(delay, cfg.marginFrames + cfg.chunkFrames);
            } else {
                EXPECT_EQ(changes[i], writtenBefore[i]) << "at the end of what was written";
                EXPECT_GE(delay, cfg.holdFrames - sim.step);
            }
        }
    }
}

TEST(CardEngine, RenderingAgainIsExactThroughStopsAndStarts)
{
    // Fades of 20 ms, longer than a turn, so a start can land in a fade.
    const int fade = 960;
    Sim sim(config(fade), 1, 500);
    const CardEngine::Config& cfg = sim.engine.config();
    // GO and STOP: some far apart, one start inside the fade, one pair
    // in one batch.
    const struct {
        std::size_t turn;
        std::vector<Kind> kinds;
    } script[] = {{8, {Kind::Halt}},
                  {14, {Kind::Start}},
                  {20, {Kind::Halt}},
                  {21, {Kind::Start}},
                  {28, {Kind::Halt, Kind::Start}},
                  {34, {Kind::Halt}},
                  {40, {Kind::Start}}};
    // What the card was told, and the frame each batch took effect at.
    std::vector<std::pair<std::int64_t, Kind>> applied{{0, Kind::Start}};
    sim.attach(0);
    sim.push(Kind::Start, 0);
    sim.engine.publish();
    for (std::size_t t = 0, next = 0; t < 56; ++t) {
        if (next < std::size(script) && script[next].turn == t) {
            const std::int64_t written = sim.engine.view().written;
            for (Kind k : script[next].kinds)
                sim.push(k, 0);
            sim.engine.publish();
            const std::int64_t p = sim.turn();
            for (Kind k : script[next].kinds)
                applied.emplace_back(
                    std::min(written, alignUp(p + cfg.marginFrames, cfg.chunkFrames)), k);
            ++next;
        } else {
            sim.turn();
        }
    }
    EXPECT_EQ(sim.server.late(), 0);

    // The same commands at the same frames, rendered once, straight through.
    mm::SampleRing ring(1, 65536);
    std::vector<std::int16_t> ramp;
    for (int i = 0; i < 65536; ++i)
        ramp.push_back(static_cast<std::int16_t>(rampAt(i)));
    ring.write(ramp.data(), 65536);
    mm::MixCore ref(1, cfg.chunkFrames, kRate, fade);
    mm::TrackSetup setup;
    setup.ring = &ring;
    setup.tapCount = 1;
    setup.taps[0] = {0, 0};
    ref.attach(0, setup, 1.0);
    std::vector<std::int16_t> out(static_cast<std::size_t>(cfg.chunkFrames));
    std::size_t next = 0;
    for (std::int64_t f = 0; f < sim.server.played(); f += cfg.chunkFrames) {
        for (; next < applied.size() && applied[next].first == f; ++next)
            applied[next].second == Kind::Start ? ref.start(0) : (void)ref.halt(0);
        ref.mix(out.data());
        for (int k = 0; k < cfg.chunkFrames && f + k < sim.server.played(); ++k)
            ASSERT_EQ(sim.server.heard(f + k, 0), out[static_cast<std::size_t>(k)])
                << "frame " << f + k;
    }
    EXPECT_EQ(next, applied.size());

    // And in the card's own terms: a resume after a whole fade goes on from
    // the source frame after the fade's last, so once its fade in is over
    // the ramp is where it would be had the two fades been played through.
    for (const auto& [halt, start] : {std::pair{1, 2}, std::pair{7, 8}}) {
        const std::int64_t h = applied[halt].first, s = applied[start].first;
        ASSERT_GT(s, h + fade);
        const int before = sim.server.heard(h - 1, 0);
        EXPECT_EQ(sim.server.heard(h + fade, 0), 0) << "faded out";
        EXPECT_EQ(sim.server.heard(s - 1, 0), 0);
        for (int k = 0; k < 10; ++k)
            EXPECT_EQ(sim.server.heard(s + fade + k, 0), rampAfter(before, 2 * fade + 1 + k));
    }
}

TEST(CardEngine, HaltsPublishedTogetherTakeTheirTracksOutOnOneFrame)
{
    const struct {
        const char* what;
        bool turnBetween, publishBetween;
    } cases[] = {
        {"pushed and published together", false, false},
        {"pushed apart, published once", true, false},
        {"published apart", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim sim(config(240, true, 2), 2, 333);
        const CardEngine::Config& cfg = sim.engine.config();
        sim.attach(0);
        sim.attach(1);
        sim.push(Kind::Start, 0);
        sim.push(Kind::Start, 1);
        sim.engine.publish();
        sim.turns(10);
        sim.push(Kind::Halt, 0);
        std::int64_t askedAt = -1;
        if (c.publishBetween)
            sim.engine.publish();
        if (c.turnBetween)
            askedAt = sim.turn();
        sim.push(Kind::Halt, 1);
        sim.engine.publish();
        const std::int64_t last = sim.turn();
        if (!c.publishBetween)
            askedAt = last;
        sim.turns(10);

        // Where each track first differs from the ramp: its fade's start.
        std::int64_t out[2] = {-1, -1};
        for (int ch = 0; ch < 2; ++ch)
            for (std::int64_t f = 0; f < sim.server.played() && out[ch] < 0; ++f)
                if (sim.server.heard(f, ch) != rampAt(f))
                    out[ch] = f;
        ASSERT_GE(out[0], 0);
        EXPECT_LE(out[0] - askedAt, cfg.marginFrames + cfg.chunkFrames);
        EXPECT_EQ(sim.server.heard(out[0] + cfg.fadeFrames, 0), 0) << "faded out";
        if (c.publishBetween)
            continue;
        EXPECT_EQ(out[1], out[0]);
        for (std::int64_t f = 0; f < sim.server.played(); ++f)
            ASSERT_EQ(sim.server.heard(f, 0), sim.server.heard(f, 1)) << "frame " << f;
    }
}

TEST(CardEngine, ACommandAimedAtAFrameTakesEffectOnItWhereTheCardCanStillReachIt)
{
    // Where a track stops: on the chunk of a frame this far from the first
    // the card can reach when the halt arrives, on that first frame, or
    // not at all. A card that renders again reaches just past the play
    // position, and halts applied together share the latest frame; one of
    // a graph, which does not, reaches the end of what it has written, and
    // each halt waits for its own frame there.
    constexpr std::int64_t kFirst = -1'000'000, kNever = -2'000'000;
    const struct {
        const char* what;
        bool rewrites;
        std::vector<std::pair<int, std::int64_t>> halts; // slot, frame from the first reachable
        std::int64_t stops[2];
    } cases[] = {
        {"ahead of the first it can reach", true, {{0, 2000}}, {2000, kNever}},
        {"already passed: the first it can reach", true, {{0, -1000}}, {kFirst, kNever}},
        {"applied together: the latest of them", true, {{0, 1000}, {1, 3000}}, {3000, 3000}},
        {"a graph's card: ahead", false, {{0, 2000}}, {2000, kNever}},
        {"a graph's card: already passed", false, {{0, -1000}}, {kFirst, kNever}},
        {"a graph's card: applied together, each on its own",
         false,
         {{0, 1000}, {1, 3000}},
         {1000, 3000}},
        {"a graph's card: far ahead, over many runs", false, {{0, 25000}}, {25000, kNever}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CardEngine::Config cfg = config(0, c.rewrites, 2);
        if (!c.rewrites) {
            cfg.marginFrames = 0;
            cfg.haltsAtInstant = true;
        }
        Sim sim(cfg, 2, 333);
        sim.attach(0);
        sim.attach(1);
        sim.push(Kind::Start, 0);
        sim.push(Kind::Start, 1);
        sim.engine.publish();
        sim.turns(12);
        const std::int64_t first =
            c.rewrites ? alignUp(sim.server.played() + cfg.marginFrames, cfg.chunkFrames)
                       : sim.engine.view().written;
        for (const auto& [slot, frame] : c.halts) {
            CardCommand h = sim.command(Kind::Halt, slot);
            h.frame = first + frame;
            sim.push(h);
        }
        sim.engine.publish();
        sim.turns(160);
        for (int ch = 0; ch < 2; ++ch) {
            std::int64_t out = 0;
            while (out < sim.server.played() && sim.server.heard(out, ch) != 0)
                ++out;
            const std::int64_t aim = c.stops[ch];
            const std::int64_t want = aim == kNever   ? sim.server.played()
                                      : aim == kFirst ? first
                                                      : alignUp(first + aim, cfg.chunkFrames);
            EXPECT_EQ(out, want) << "channel " << ch;
        }
    }
}

TEST(CardEngine, ServiceNeitherAllocatesNorLocks)
{
    // The counters do count.
    const long news = g_audioNews, deletes = g_audioDeletes, locks = g_audioLocks;
    {
        const mm::AudioPathScope scope;
        auto* volatile p = new int(7);
        delete p;
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    EXPECT_EQ(g_audioNews - news, 1);
    EXPECT_EQ(g_audioDeletes - deletes, 1);
    EXPECT_EQ(g_audioLocks - locks, 1);

    // A card 1000 ppm fast, kept in step, so it slips frames as well.
    Sim sim(config(240, true, 2), 2, 500, 1000);
    sim.engine.keepInStep(true);
    sim.attach(0);
    sim.push(Kind::Start, 0);
    sim.engine.publish();
    sim.turn(); // warm-up
    g_audioNews = g_audioDeletes = g_audioLocks = 0;
    auto gain = [&](int slot, double g) {
        CardCommand c = sim.command(Kind::Gain, slot);
        c.gain = g;
        sim.push(c);
    };
    auto reset = [&](int slot) {
        CardCommand c = sim.command(Kind::Reset, slot);
        c.from = sim.rings[static_cast<std::size_t>(slot)]->written();
        sim.push(c);
    };
    auto startAt = [&](int slot, std::uint64_t at) {
        CardCommand c = sim.command(Kind::Start, slot);
        c.at = at;
        sim.push(c);
    };
    for (int t = 0; t < 300; ++t) {
        switch (t % 8) {
        case 0:
            sim.attach(1, sim.rings[1]->released());
            gain(0, 0.5);
            break;
        case 1:
            startAt(1, 0);
            break;
        case 2:
            gain(1, 0.3);
            sim.push(Kind::Halt, 0);
            break;
        case 3:
            sim.push(Kind::Halt, 1);
            startAt(0, sim.now() + 20'000'000);
            break;
        case 4:
            reset(1);
            gain(0, 1.0);
            startAt(1, 0);
            break;
        case 5:
            if (t % 16 == 5) {
                reset(0);
                startAt(0, 0);
            }
            break;
        case 6:
            sim.push(Kind::Halt, 1);
            sim.push(Kind::Start, 1);
            break;
        case 7:
            sim.push(Kind::Detach, 1);
            break;
        }
        sim.engine.publish();
        sim.turn();
    }
    EXPECT_EQ(g_audioNews, 0);
    EXPECT_EQ(g_audioDeletes, 0);
    EXPECT_EQ(g_audioLocks, 0);
    // It did all it was asked, and it did slip.
    EXPECT_EQ(sim.engine.view().applied, sim.seq);
    EXPECT_GT(sim.engine.slips(), 0) << sim.engine.ppm() << " ppm";
    EXPECT_EQ(sim.server.late(), 0);
    for (int ch = 0; ch < 2; ++ch) {
        std::int64_t sounding = 0;
        for (std::int64_t f = 0; f < sim.server.played(); ++f)
            sounding += sim.server.heard(f, ch) != 0;
        EXPECT_GT(sounding, sim.server.played() / 10) << "channel " << ch << " was heard";
    }
}

TEST(CardEngine, AStartGateStartsEveryTrackOnceWhenItOpens)
{
    constexpr std::uint64_t kMs = 1'000'000;
    const int one = 0, other = 0;
    const struct {
        const char* what;
        std::vector<std::pair<const void*, std::uint64_t>> joins; // card, lead
        std::uint64_t heardAt;
    } cases[] = {
        {"one card", {{&one, 3 * kMs}, {&one, 5 * kMs}}, 0},
        {"two cards", {{&one, 3 * kMs}, {&other, 5 * kMs}, {&one, 1 * kMs}}, 107 * kMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mm::StartGate gate;
        std::vector<std::vector<std::uint64_t>> calls(c.joins.size());
        for (std::size_t i = 0; i < c.joins.size(); ++i)
            gate.join(c.joins[i].first, c.joins[i].second,
                      [&calls, i](std::uint64_t at) { calls[i].push_back(at); });
        for (const auto& called : calls)
            EXPECT_TRUE(called.empty()) << "shut";
        gate.openNow(100 * kMs, 2 * kMs);
        gate.openNow(200 * kMs, 2 * kMs);
        EXPECT_TRUE(gate.isOpen());
        EXPECT_EQ(gate.heardAt(), c.heardAt);
        for (const auto& called : calls)
            EXPECT_EQ(called, std::vector<std::uint64_t>{c.heardAt});
    }
}

TEST(CardEngine, ACardStillOpeningHoldsItsGateUntilItHasJoinedOrFailed)
{
    constexpr std::uint64_t kMs = 1'000'000;
    const int ready = 0, opening = 0;
    mm::StartGate gate;
    std::vector<std::string> said;
    gate.join(&ready, 3 * kMs,
              [&](std::uint64_t at) { said.push_back("ready " + std::to_string(at)); });
    gate.hold(); // the card opening
    gate.hold(); // the card that will not open
    int opened = 0;
    gate.due([&] {
        ++opened;
        gate.openNow(100 * kMs, 2 * kMs);
    });
    EXPECT_FALSE(gate.isOpen()) << "due, but held";
    // Ready at last: its lead counts, as if it had been ready all along.
    gate.join(&opening, 5 * kMs,
              [&](std::uint64_t at) { said.push_back("opening " + std::to_string(at)); });
    gate.release();
    EXPECT_FALSE(gate.isOpen());
    gate.release([&] { said.push_back("failed"); });
    EXPECT_TRUE(gate.isOpen());
    EXPECT_EQ(opened, 1);
    const std::string at = std::to_string(107 * kMs);
    EXPECT_EQ(said, (std::vector<std::string>{"ready " + at, "opening " + at, "failed"}))
        << "the starts first, then the failures, all as it opens";

    // A gate nobody holds opens as soon as it is due.
    mm::StartGate free;
    bool open = false;
    free.due([&] { open = true; });
    EXPECT_TRUE(open);
}

TEST(CardEngine, TwoCardsStartedBehindOneGateAreHeardFromOneInstant)
{
    // Card b's server holds 5 ms more than a's.
    Sim a(config(240), 1, 500), b(config(240), 1, 500, 0, 240);
    for (Sim* s : {&a, &b}) {
        s->attach(0);
        s->engine.publish();
    }
    for (int t = 0; t < 80; ++t) {
        a.turn();
        b.turn();
    }
    mm::StartGate gate;
    for (Sim* s : {&a, &b})
        gate.join(&s->engine, s->engine.view().lead, [s](std::uint64_t at) {
            CardCommand c = s->command(Kind::Start, 0);
            c.at = at;
            s->push(c);
            s->engine.publish();
        });
    // Opened between two turns; each card next runs one turn later.
    const std::uint64_t frameNs = 1'000'000'000 / kRate;
    gate.openNow(a.now() - 100 * frameNs, a.step * frameNs);
    ASSERT_GT(gate.heardAt(), 0u);
    for (int t = 0; t < 20; ++t) {
        a.turn();
        b.turn();
    }
    for (Sim* s : {&a, &b}) {
        std::int64_t first = 0;
        while (first < s->server.played() && s->server.heard(first, 0) == 0)
            ++first;
        ASSERT_LT(first, s->server.played());
        EXPECT_EQ(s->server.heard(first, 0), 1) << "from the beginning";
        const auto heard = static_cast<std::int64_t>(s->heardAt(first));
        EXPECT_LE(std::abs(heard - static_cast<std::int64_t>(gate.heardAt())),
                  static_cast<std::int64_t>(frameNs))
            << "heard within a frame of the instant";
    }
}
