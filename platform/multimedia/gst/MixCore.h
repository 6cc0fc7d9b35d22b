#pragma once
// What a card's mixer does to samples, with no GStreamer in it: the samples
// held for each track, its taps and gain, the start gate, halting, resuming
// on the very next sample, draining to the end, and the counts of what was
// mixed and heard. The card mixer feeds it and hands its output to the
// stream.
//
// Not thread-safe: its owner calls it under one lock. mix() runs on the
// stream's thread and neither allocates nor waits.

#include "platform/multimedia/gst/OutputLayout.h"
#include "platform/multimedia/gst/StartGate.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace mm {

// Where a track's samples come from, already in its feed's format.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    // The next block of interleaved samples, valid until the next call or
    // drop(); false when none is ready now.
    virtual bool next(const std::int16_t*& samples, std::size_t& count) = 0;
    // No block will ever come again.
    virtual bool ended() const = 0;
    // Forgets the block it handed over (after a seek).
    virtual void drop() = 0;
};

// The weight of frame j (0 ≤ j < n) of a fade in over n frames: a raised
// cosine that never quite reaches 0 or 1 inside the fade. A fade out is the
// same read backwards.
inline double fadeWeight(int j, int n)
{
    constexpr double kPi = 3.14159265358979323846;
    return 0.5 - 0.5 * std::cos(kPi * (j + 1) / (n + 1));
}

class MixCore {
public:
    // `fadeFrames`: a track that stops fades out over so many frames, and one
    // that goes on from where it stopped fades in; a start from the file's
    // beginning and a file's own end are left as they are.
    MixCore(int channels, int chunkFrames, int rate = 48000, int fadeFrames = 0);

    int add(std::unique_ptr<SampleSource> source, std::vector<OutputLayout::Tap> taps,
            int feedChannels, double gain);
    void remove(int track);
    bool has(int track) const { return tracks_.count(track) != 0; }
    std::vector<int> tracks() const;

    // Starts with the first chunk made once `gate` opens. A track whose
    // stop is still gathering just stays in the mix.
    void start(int track, std::shared_ptr<const StartGate> gate);
    // Takes the track out, fading it first where it fades. The output frame
    // after its last mixed sample (its fade included), or -1 when it was not
    // in the mix.
    std::int64_t halt(int track);
    // Marks the track to be taken out with the rest of its group; false
    // when it is not in the mix (and is then simply halted).
    bool markStopping(int track);
    // Takes every marked track out at this same frame; the output frame
    // after the group's last mixed sample, or -1 for none.
    std::int64_t cutStopping();
    // Forgets what the track's source had handed over (after a seek).
    void reset(int track);
    // The track's gain glides to `gain` (a full swing in 10 ms), so a
    // change is heard at once but never as a click.
    void setGain(int track, double gain);

    // In the next chunk every track already in the mix repeats one source
    // frame (+1) or skips one (−1): how a card whose clock runs fast or
    // slow is kept in step with the others.
    void slip(int direction) { slip_ = direction; }

    // Mixes the next chunk (channels × chunkFrames samples) into `out`.
    // `now` is for the gates; `heardAt` is when the chunk's first sample
    // will be heard (0: not known), for gates that start at an instant.
    void mix(std::int16_t* out, std::uint64_t now, std::uint64_t heardAt = 0);

    int channels() const { return channels_; }
    int chunkFrames() const { return chunkFrames_; }
    std::int64_t produced() const { return produced_; }
    // Frames of the track's source mixed since its last reset, and of them
    // how many were heard once the card has played `played` frames.
    std::int64_t mixedFrames(int track) const;
    std::int64_t heardFrames(int track, std::int64_t played) const;
    // The source ran out and all of it was heard.
    bool finished(int track, std::int64_t played) const;
    // A track in the mix that has finished and was not yet said to have,
    // now marked as said; 0 for none. Each end is said once (until a reset).
    int takeHeardEnd(std::int64_t played);

private:
    struct Track {
        std::unique_ptr<SampleSource> source;
        std::vector<OutputLayout::Tap> taps;
        int feedChannels = 1;
        double gain = 1.0;
        double targetGain = 1.0;

        enum class Mode { Idle, Pending, Active } mode = Mode::Idle;
        bool stopping = false; // Active, in the stop group that is gathering
        std::shared_ptr<const StartGate> gate;
        std::int64_t runStart = 0; // output frame of the current run's first sample
        std::int64_t runMixed = 0; // source frames mixed in the current run
        std::int64_t before = 0;   // source frames mixed in earlier runs
        bool drained = false;
        bool endSaid = false;
        std::int64_t joinAt = -1;   // output frame its fade in began at
        std::int64_t leaveAt = -1;  // output frame its fade out began at
        std::int64_t endFrame = -1; // output frame after the source's last sample

        const std::int16_t* held = nullptr; // the source's block, not all mixed yet
        std::size_t heldCount = 0;
        std::size_t heldAt = 0;
    };
    void takeOut(Track& t);
    void mixInto(Track& t, int from, int to, int slip = 0);
    // Begins the track's fade out at the next frame made; its end frame.
    std::int64_t leave(Track& t);
    double fadeAt(const Track& t, std::int64_t frame) const;
    // Where in this chunk a track behind an open gate starts; chunkFrames_
    // when not in it.
    int startOffset(const StartGate& gate, std::uint64_t heardAt) const;
    const Track* find(int track) const;

    int channels_;
    int chunkFrames_;
    int rate_;
    double gainStep_; // the most a gain moves in one frame
    int fadeFrames_;
    std::vector<double> fade_;      // fadeWeight over fadeFrames_, made once
    std::vector<std::int32_t> acc_; // one chunk, made once
    std::map<int, Track> tracks_;
    std::int64_t produced_ = 0;
    int nextTrack_ = 1;
    int slip_ = 0;
};

} // namespace mm
