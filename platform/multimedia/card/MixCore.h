#pragma once
// The render step: what a card's audio thread does to samples, with no
// GStreamer, no server and no Qt in it. Each track's samples come from its
// ring; its taps and gain, its start at a given frame, its stop and fades,
// resuming on the very next sample, draining to the end, and the counts of
// what was mixed and heard are all here.
//
// Everything that changes as chunks are made is one plain value, State, so
// the card can keep it for every chunk the server still holds and render
// that part again from any of them when the user acts. Setup (a track's
// ring and taps) is fixed while the track is on the card and kept apart.
//
// Not thread-safe: the card's audio thread owns it. Nothing here allocates,
// locks or waits once it is made.

#include "platform/multimedia/card/SampleRing.h"
#include "platform/multimedia/gst/OutputLayout.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mm {

// The weight of frame j (0 ≤ j < n) of a fade in over n frames: a raised
// cosine that never quite reaches 0 or 1 inside the fade. A fade out is the
// same read backwards.
inline double fadeWeight(int j, int n)
{
    constexpr double kPi = 3.14159265358979323846;
    return 0.5 - 0.5 * std::cos(kPi * (j + 1) / (n + 1));
}

// Tracks one card can carry at once (eight, and as many on their way out).
constexpr int kCardSlots = 16;
// Taps one track can have: a 7.1 feed onto one channel each, twice over.
constexpr int kTrackTaps = 16;

// What a track brings to its card, fixed while it is there.
struct TrackSetup {
    SampleRing* ring = nullptr; // owned by whoever attached it
    int feedChannels = 1;
    int tapCount = 0;
    std::array<OutputLayout::Tap, kTrackTaps> taps{};
};

class MixCore {
public:
    // One track's part of the state, as of the frame the next chunk starts.
    struct Track {
        enum class Mode : std::uint8_t { Off, Idle, Pending, Active } mode = Mode::Off;
        std::int64_t startAt = 0;  // Pending: the output frame it starts on
        std::int64_t cursor = 0;   // the ring frame its next sample comes from
        std::int64_t base = 0;     // the ring frame its source (since a reset) began at
        std::int64_t runStart = 0; // output frame of the current run's first sample
        std::int64_t runMixed = 0; // source frames mixed in the current run
        std::int64_t before = 0;   // source frames mixed in earlier runs
        double gain = 1.0;
        double targetGain = 1.0;
        bool drained = false;
        std::int64_t joinAt = -1;   // output frame its fade in began at
        std::int64_t leaveAt = -1;  // output frame its fade out began at
        std::int64_t endFrame = -1; // output frame after the source's last sample
        // Output frame where its ring had nothing yet (a decoder behind),
        // while it still has nothing: there it may be made again.
        std::int64_t dryFrom = -1;
    };
    struct State {
        std::int64_t produced = 0; // output frame the next chunk starts at
        int slip = 0;              // to apply in the next chunk
        std::array<Track, kCardSlots> tracks{};
    };

    // `fadeFrames`: a track that stops fades out over so many frames, and one
    // that goes on from where it stopped fades in; a start from the file's
    // beginning and a file's own end are left as they are.
    MixCore(int channels, int chunkFrames, int rate = 48000, int fadeFrames = 0);

    // The track in `slot` takes its samples from `setup.ring` from ring
    // frame `from` on, at `gain`; it waits, stopped.
    void attach(int slot, const TrackSetup& setup, double gain, std::int64_t from = 0);
    void detach(int slot);

    // Starts the track on output frame `at`, or with the next frame made
    // where that has passed. A track fading out goes back up from where it
    // is, and never leaves the mix.
    void start(int slot, std::int64_t at = 0);
    // Takes the track out with the next frame made, fading it first where it
    // fades. The output frame after its last mixed sample (its fade
    // included), or -1 when it was not playing. Halts given before one
    // chunk take their tracks out on one sample.
    std::int64_t halt(int slot);
    // The track's source begins again at ring frame `from` (after a seek):
    // what it had is forgotten, and it waits, stopped.
    void reset(int slot, std::int64_t from);
    // The track's gain glides to `gain` (a full swing in 10 ms), so a
    // change is heard at once but never as a click.
    void setGain(int slot, double gain);
    // In the next chunk every track already playing repeats one source
    // frame (+1) or skips one (−1): how a card whose clock runs fast or
    // slow is kept in step with the others.
    void slip(int direction) { state_.slip = direction; }

    // Mixes the next chunk (channels × chunkFrames samples) into `out`.
    void mix(std::int16_t* out);

    const State& state() const { return state_; }
    // Goes back to a state kept earlier, to render from there again.
    void restore(const State& s) { state_ = s; }

    int channels() const { return channels_; }
    int chunkFrames() const { return chunkFrames_; }
    std::int64_t produced() const { return state_.produced; }
    const TrackSetup& setup(int slot) const { return setup_[static_cast<std::size_t>(slot)]; }

    // Frames of the track's source mixed since its last reset, and of them
    // how many were heard once the card has played `played` frames.
    static std::int64_t mixedFrames(const Track& t) { return t.before + t.runMixed; }
    static std::int64_t heardFrames(const Track& t, std::int64_t played, int fadeFrames,
                                    std::int64_t produced);
    // The source ran out and all of it was heard.
    static bool finished(const Track& t, std::int64_t played)
    {
        return t.mode != Track::Mode::Off && t.drained && played >= t.endFrame;
    }
    std::int64_t mixedFrames(int slot) const { return mixedFrames(track(slot)); }
    std::int64_t heardFrames(int slot, std::int64_t played) const
    {
        return heardFrames(track(slot), played, fadeFrames_, state_.produced);
    }
    bool finished(int slot, std::int64_t played) const { return finished(track(slot), played); }

private:
    Track& track(int slot) { return state_.tracks[static_cast<std::size_t>(slot)]; }
    const Track& track(int slot) const { return state_.tracks[static_cast<std::size_t>(slot)]; }
    void takeOut(Track& t);
    void mixInto(Track& t, const TrackSetup& s, int from, int to, int slip);
    // Begins the track's fade out at the next frame made; its end frame.
    std::int64_t leave(Track& t);
    double fadeAt(const Track& t, std::int64_t frame) const;

    int channels_;
    int chunkFrames_;
    double gainStep_; // the most a gain moves in one frame
    int fadeFrames_;
    std::vector<double> fade_;      // fadeWeight over fadeFrames_, made once
    std::vector<std::int32_t> acc_; // one chunk, made once
    std::array<TrackSetup, kCardSlots> setup_{};
    State state_;
};

} // namespace mm
