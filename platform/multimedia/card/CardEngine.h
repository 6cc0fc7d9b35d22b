#pragma once
// What a card's audio thread does each time it runs, whatever server it
// writes to: it reads the window's commands, renders what the server still
// holds again from "what it plays now + a small margin" so that what the
// user does is heard at once, tops the stream up to its hold, keeps the
// card in step with the system clock, and publishes what it did.
//
// Threads: the window's thread pushes commands (push, publish) and reads
// the published view (view); the audio thread calls service(). They share
// only the command queue, the view and atomics: service() never waits,
// locks or allocates (see AudioPath.h).
//
// Pure logic: no server, no GStreamer, no Qt. The stream that carries its
// output says where frames go (Output).

#include "platform/multimedia/card/CardCommand.h"
#include "platform/multimedia/card/CommandQueue.h"
#include "platform/multimedia/card/MixCore.h"
#include "platform/multimedia/card/TripleBuffer.h"
#include "platform/multimedia/gst/DriftTracker.h"
#include "platform/multimedia/gst/HeardClock.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace mm {

// The first frame from `frame` on where a card acts: commands and halts
// take effect at a chunk's start.
inline std::int64_t alignUp(std::int64_t frame, int chunk)
{
    return frame <= 0 ? 0 : (frame + chunk - 1) / chunk * chunk;
}

class CardEngine {
public:
    struct Config {
        int channels = 2;
        int rate = 48000;
        int chunkFrames = 120;
        int fadeFrames = 240;
        // Frames written ahead of what the server plays.
        int holdFrames = 9600;
        // What is queued is rendered again from the server's read position
        // plus this many frames; with `rewrites` false, nothing queued is
        // rendered again and commands take effect at the queue's end.
        int marginFrames = 96;
        bool rewrites = true;
        // Frames rendered again in one run at most: what is written reaches
        // the server only once the run is over, so what is heard first goes
        // first, and the rest follows in the runs after.
        int pieceFrames = 480;
        // Readings of when the card plays what kept (see HeardClock): the
        // earliest of the last 32 where a reading can come late; 1 where
        // each is exact.
        std::size_t heardWindow = HeardClock::kWindow;
        // A STOP's halts take their tracks out at the chunk heard at its
        // instant (where the card knows that exactly), not where the card
        // happens to be when they arrive: cards that share a graph stop on
        // one sample. A track's own halt, which aims at a frame, waits for
        // that frame's chunk the same way, where `rewrites` is false (each
        // halt for its own; it is at once where the frame has passed).
        bool haltsAtInstant = false;
    };

    // Where rendered frames go: frame numbers count from the stream's first.
    class Output {
    public:
        virtual ~Output() = default;
        // Room for up to `frames` frames to be written at `frame`; how many
        // fit (at least one chunk, or 0: none now).
        virtual std::int64_t space(std::int64_t frame, std::int64_t frames,
                                   std::int16_t** samples) = 0;
        // Hands over the frames just rendered into space().
        virtual void write(std::int64_t frame, std::int64_t frames) = 0;
    };

    // What the window's thread sees of the card.
    struct View {
        std::uint64_t applied = 0; // the last command applied
        std::int64_t written = 0;  // frames handed to the server
        std::int64_t heard = 0;    // frames the card had played...
        std::uint64_t heardAt = 0; // ...at this instant (ns)
        std::uint64_t lead = 0;    // from now to the first frame a start can reach (ns)
        std::int64_t earliest = 0; // that frame
        std::int64_t produced = 0; // the frame the state below is at
        std::int64_t rewrites = 0; // times queued sound was rendered again
        std::array<MixCore::Track, kCardSlots> tracks{};
    };

    explicit CardEngine(const Config& config);

    const Config& config() const { return config_; }

    // Window's thread. Queues `c` (its sequence number one up from the
    // last), unseen until publish(); false when the queue is full.
    bool push(const CardCommand& c) { return commands_.push(c); }
    // `at`: the system clock now (ns), for service()'s `takenBefore`.
    void publish(std::uint64_t at = 0)
    {
        publishedAt_.store(at, std::memory_order_relaxed);
        commands_.publish();
    }
    // Window's thread. The newest view published.
    const View& view() { return view_.read(); }

    // Any thread. Whether the card slips frames to stay on the system
    // clock: only while other cards play beside it, since a card alone has
    // nothing to keep in step with (and a virtual one may run hundreds of
    // ppm from the system's clock by its block's rounding alone).
    void keepInStep(bool on) { keepInStep_.store(on, std::memory_order_relaxed); }

    // Audio thread. Whether published commands wait.
    bool commandsWaiting() const { return commands_.ready(); }
    // Audio thread. `now`: the system clock (ns); `heard`: frames the card
    // has played by then; `reading`: the first frame the server has not
    // taken yet (what is queued starts there); `upTo`: write until here.
    // Commands published after `takenBefore` (ns) wait for the next run, so
    // several cards of one graph, each run at its quantum's start, take
    // them on the same quantum. True when there is more to write: run
    // again as soon as what was written has gone.
    bool service(std::uint64_t now, std::int64_t heard, std::int64_t reading, std::int64_t upTo,
                 Output& out, std::uint64_t takenBefore = UINT64_MAX);

    // Audio thread, or once it has stopped.
    std::int64_t slips() const { return slips_; }
    double ppm() const { return drift_.ppm(); }

private:
    MixCore::State& snapshot(std::int64_t frame);
    // Renders [from, to) into `out`, keeping a state for each chunk.
    void render(std::int64_t from, std::int64_t to, Output& out);
    void apply(const CardCommand& c);
    // The earliest frame where a playing track ran dry and its ring now has
    // more; -1 for none.
    std::int64_t refillable() const;
    void publishView(std::uint64_t now, std::int64_t heard, std::int64_t earliest);

    Config config_;
    MixCore core_;
    CommandQueue<CardCommand, 256> commands_;
    std::vector<MixCore::State> snapshots_; // one per chunk the server may still hold
    std::vector<CardCommand> batch_;        // room for the commands of one run, made once
    TripleBuffer<View> view_;
    HeardClock heardClock_;
    DriftTracker drift_;
    std::int64_t written_ = 0;  // frames handed over; a whole number of chunks
    std::int64_t floor_ = 0;    // no rendering again before this frame
    std::int64_t furthest_ = 0; // the furthest frame ever written
    std::uint64_t applied_ = 0;
    std::int64_t rewrites_ = 0;
    std::int64_t slips_ = 0;
    int pendingSlip_ = 0;
    std::array<std::int64_t, kCardSlots>
        haltAt_{}; // per slot: a halt waiting for its frame; 0: none
    std::uint64_t lastReading_ = 0;
    std::atomic<bool> keepInStep_{false};
    std::atomic<std::uint64_t> publishedAt_{0}; // when the newest commands were published
};

} // namespace mm
