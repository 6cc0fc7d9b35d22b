/*
 * Sums tracks into one stream of fixed-size chunks, with produced_ as the frame count that starts,
 * fades and ends are measured against. A started track waits until mix finds its gate open, then
 * is pulled from its source chunk by chunk. It goes out through halt, or for a group through
 * markStopping and then cutStopping, either at once or over a fade that mix completes. The
 * position queries set what was mixed against the frames the card has played, and a track's count
 * carries on over stops until reset.
 */
#include "platform/multimedia/gst/MixCore.h"

#include <algorithm>
#include <utility>

namespace mm {

MixCore::MixCore(int channels, int chunkFrames, int rate, int fadeFrames)
    : channels_(channels), chunkFrames_(chunkFrames), rate_(rate),
      gainStep_(1.0 / (0.010 * std::max(1, rate))), fadeFrames_(std::max(0, fadeFrames)),
      acc_(static_cast<std::size_t>(channels * chunkFrames), 0)
{
    // The weights are worked out once; a fade in reads the table forwards and a fade out reads it
    // backwards.
    for (int j = 0; j < fadeFrames_; ++j)
        fade_.push_back(fadeWeight(j, fadeFrames_));
}

std::int64_t MixCore::leave(Track& t)
{
    // The first call fixes where the fade begins, so a second stop during it neither restarts nor
    // prolongs it.
    if (t.leaveAt < 0)
        t.leaveAt = produced_;
    return t.leaveAt + fadeFrames_;
}

double MixCore::fadeAt(const Track& t, std::int64_t frame) const
{
    // Both fades multiply, so a track told to leave while still joining has no jump in level. With
    // 480 fade frames, the first frame out takes entry 479 and the last entry 0.
    double w = 1.0;
    if (t.joinAt >= 0 && frame - t.joinAt < fadeFrames_)
        w *= fade_[static_cast<std::size_t>(std::max<std::int64_t>(0, frame - t.joinAt))];
    if (t.leaveAt >= 0) {
        const std::int64_t j = frame - t.leaveAt;
        w *= j < fadeFrames_
                 ? fade_[static_cast<std::size_t>(fadeFrames_ - 1 - std::max<std::int64_t>(0, j))]
                 : 0.0;
    }
    return w;
}

int MixCore::add(std::unique_ptr<SampleSource> source, std::vector<OutputLayout::Tap> taps,
                 int feedChannels, double gain)
{
    const int id = nextTrack_++;
    Track& t = tracks_[id];
    t.source = std::move(source);
    t.taps = std::move(taps);
    t.feedChannels = std::max(1, feedChannels);
    // Starting with both gains equal keeps a new track from ramping to its level.
    t.gain = t.targetGain = gain;
    return id;
}

void MixCore::remove(int track)
{
    tracks_.erase(track);
}

std::vector<int> MixCore::tracks() const
{
    std::vector<int> ids;
    for (const auto& [id, t] : tracks_)
        ids.push_back(id);
    return ids;
}

const MixCore::Track* MixCore::find(int track) const
{
    const auto it = tracks_.find(track);
    return it == tracks_.end() ? nullptr : &it->second;
}

void MixCore::start(int track, std::shared_ptr<const StartGate> gate)
{
    auto it = tracks_.find(track);
    if (it == tracks_.end())
        return;
    Track& t = it->second;
    if (t.stopping) {
        // Stopped and started again before the stop took effect: it never
        // left the mix.
        t.stopping = false;
        return;
    }
    if (t.mode == Track::Mode::Active && t.leaveAt >= 0) {
        // Started again while fading out: it fades back in from where it is.
        const std::int64_t done = produced_ - t.leaveAt;
        // Picks the join frame whose fade in resumes at the weight the fade out had reached. With
        // 480 fade frames, leaveAt 4800 and produced_ 4900, done is 100 and joinAt 4521, so the
        // next frame takes entry 379, as the fade out would have.
        t.joinAt = produced_ - (fadeFrames_ - 1 - done);
        t.leaveAt = -1;
        return;
    }
    // A track already pending keeps the gate it was first given.
    if (t.mode != Track::Mode::Idle)
        return;
    t.mode = Track::Mode::Pending;
    t.gate = std::move(gate);
}

// Folds the run into the total of earlier runs. The source and the held block stay as they are, so
// a later start goes on with the next unmixed sample.
void MixCore::takeOut(Track& t)
{
    t.stopping = false;
    t.joinAt = t.leaveAt = -1;
    if (t.mode == Track::Mode::Active) {
        t.before += t.runMixed;
        t.runMixed = 0;
    }
    t.mode = Track::Mode::Idle;
}

std::int64_t MixCore::halt(int track)
{
    auto it = tracks_.find(track);
    if (it == tracks_.end())
        return -1;
    Track& t = it->second;
    if (t.mode == Track::Mode::Active && fadeFrames_ > 0 && !t.drained)
        return leave(t);
    // Read before takeOut, which clears runMixed; -1 means the track had no run to end.
    const std::int64_t until = t.mode == Track::Mode::Active ? t.runStart + t.runMixed : -1;
    takeOut(t);
    return until;
}

// Only flags an active track, which is still mixed until cutStopping, so that several can be
// marked one by one and leave together.
bool MixCore::markStopping(int track)
{
    auto it = tracks_.find(track);
    if (it == tracks_.end())
        return false;
    Track& t = it->second;
    if (t.mode != Track::Mode::Active) {
        takeOut(t); // not started yet: nothing to take out
        return false;
    }
    t.stopping = true;
    return true;
}

// No chunk is produced inside this loop, so tracks beginning their fade here share one leave
// frame. Returns the latest end among those cut, or -1 if none was marked.
std::int64_t MixCore::cutStopping()
{
    std::int64_t until = -1;
    for (auto& [id, t] : tracks_)
        if (t.stopping) {
            t.stopping = false;
            if (fadeFrames_ > 0 && !t.drained) {
                until = std::max(until, leave(t));
                continue;
            }
            until = std::max(until, t.runStart + t.runMixed);
            takeOut(t);
        }
    return until;
}

void MixCore::setGain(int track, double gain)
{
    // Only the target moves; mixInto brings the gain there by gainStep_ a frame. At 48000 Hz a
    // change from 1.0 to 0.5 takes about 240 frames, or 5 ms.
    if (auto it = tracks_.find(track); it != tracks_.end())
        it->second.targetGain = gain;
}

void MixCore::reset(int track)
{
    auto it = tracks_.find(track);
    if (it == tracks_.end())
        return;
    Track& t = it->second;
    t.mode = Track::Mode::Idle;
    t.stopping = false;
    t.runMixed = t.before = 0;
    t.drained = t.endSaid = false;
    t.endFrame = -1;
    t.joinAt = t.leaveAt = -1;
    // The held block came from the source, so it is forgotten together with what the source drops.
    t.held = nullptr;
    t.heldCount = t.heldAt = 0;
    t.source->drop();
}

int MixCore::startOffset(const StartGate& gate, std::uint64_t heardAt) const
{
    const std::uint64_t at = gate.heardAt();
    if (at == 0 || heardAt == 0 || at <= heardAt)
        return 0; // at once (a card that is late starts at once, not never)
    // Rounded to the nearest frame: 5 ms ahead at 48000 Hz gives 240. A result of chunkFrames_
    // means not in this chunk, and mix leaves the track pending.
    const std::uint64_t frames =
        ((at - heardAt) * static_cast<std::uint64_t>(rate_) + 500'000'000) / 1'000'000'000;
    return frames >= static_cast<std::uint64_t>(chunkFrames_) ? chunkFrames_
                                                              : static_cast<int>(frames);
}

void MixCore::mix(std::int16_t* out, std::uint64_t now, std::uint64_t heardAt)
{
    std::fill(acc_.begin(), acc_.end(), 0);
    // Taken once, so a slip affects a single chunk. Tracks that start in this chunk are left out
    // of it, as their offset has just been computed.
    const int slip = std::exchange(slip_, 0);
    for (auto& [id, t] : tracks_) {
        const bool wasActive = t.mode == Track::Mode::Active;
        int from = 0;
        if (t.mode == Track::Mode::Pending && t.gate->isOpen(now)) {
            from = startOffset(*t.gate, heardAt);
            if (from < chunkFrames_) {
                t.mode = Track::Mode::Active;
                t.runStart = produced_ + from;
                t.runMixed = 0;
                // Going on from where it stopped: it fades in.
                t.joinAt = fadeFrames_ > 0 && t.before > 0 ? t.runStart : -1;
            }
        }
        // A fade out may end inside the chunk: with produced_ 4800, a chunk of 960 and the fade
        // ending at 5280, only the first 480 frames are mixed.
        int to = chunkFrames_;
        if (t.leaveAt >= 0)
            to = static_cast<int>(
                std::clamp<std::int64_t>(t.leaveAt + fadeFrames_ - produced_, 0, chunkFrames_));
        if (t.mode == Track::Mode::Active && !t.drained)
            mixInto(t, from, to, wasActive ? slip : 0);
        if (t.mode == Track::Mode::Active && t.leaveAt >= 0 &&
            produced_ + chunkFrames_ >= t.leaveAt + fadeFrames_)
            takeOut(t); // faded out
    }
    // The sum is kept in 32 bits and limited only here, so loud tracks together clip instead of
    // wrapping round.
    for (std::size_t i = 0; i < acc_.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(acc_[i], -32768, 32767));
    // Moved on last, because everything above takes produced_ as the chunk's first frame.
    produced_ += chunkFrames_;
}

// Adds the track's source to frames [from, to) of the chunk. A source that
// has nothing yet leaves a gap and goes on after it; one at its end is done.
void MixCore::mixInto(Track& t, int from, int to, int slip)
{
    const int feed = t.feedChannels;
    const bool fading = t.joinAt >= 0 || t.leaveAt >= 0;
    // At full gain with no ramp or fade, samples are added as they are, without going through
    // floating point.
    const bool unity = t.gain == 1.0 && t.targetGain == 1.0 && !fading;
    int f = from;
    // A slip: the chunk's first frame is made twice (the source falls back
    // one frame) or one source frame is passed over (it gains one).
    bool repeat = slip > 0, skip = slip < 0;
    while (f < to) {
        if (t.heldAt >= t.heldCount) {
            t.held = nullptr;
            t.heldCount = t.heldAt = 0;
            const std::int16_t* block = nullptr;
            std::size_t count = 0;
            if (!t.source->next(block, count)) {
                if (t.source->ended()) {
                    t.drained = true;
                    // The frame just after the last one mixed; the end counts as heard once the
                    // card has played up to it.
                    t.endFrame = produced_ + f;
                }
                break;
            }
            t.held = block;
            t.heldCount = count;
            continue;
        }
        const auto available =
            static_cast<int>((t.heldCount - t.heldAt) / static_cast<std::size_t>(feed));
        // What is left of the block is less than one whole frame, so it is passed over and the
        // next block is fetched.
        if (available == 0) {
            t.heldAt = t.heldCount;
            continue;
        }
        if (skip) {
            skip = false;
            t.heldAt += static_cast<std::size_t>(feed);
            // The skipped frame counts as mixed, since the source has moved past it; the run's
            // start then shifts one frame earlier.
            ++t.runMixed;
            continue;
        }
        // heldAt and runMixed stay put here, so the loop below mixes the same source frame again
        // into the next output frame.
        if (repeat) {
            repeat = false;
            std::int32_t* frame = acc_.data() + static_cast<std::size_t>(f * channels_);
            const double weight = fading ? t.gain * fadeAt(t, produced_ + f) : t.gain;
            for (const OutputLayout::Tap& tap : t.taps)
                frame[tap.to] += static_cast<std::int32_t>(t.held[t.heldAt + tap.from] * weight);
            ++f;
            continue;
        }
        const int take = std::min(available, to - f);
        const std::int16_t* in = t.held + t.heldAt;
        for (int k = 0; k < take; ++k) {
            // The gain moves per frame, not per chunk, and min and max stop it exactly on the
            // target.
            if (t.gain != t.targetGain)
                t.gain = t.gain < t.targetGain ? std::min(t.targetGain, t.gain + gainStep_)
                                               : std::max(t.targetGain, t.gain - gainStep_);
            std::int32_t* frame = acc_.data() + static_cast<std::size_t>((f + k) * channels_);
            const double weight = fading ? t.gain * fadeAt(t, produced_ + f + k) : t.gain;
            for (const OutputLayout::Tap& tap : t.taps) {
                const std::int32_t s = in[k * feed + tap.from];
                frame[tap.to] += unity ? s : static_cast<std::int32_t>(s * weight);
            }
        }
        t.heldAt += static_cast<std::size_t>(take * feed);
        t.runMixed += take;
        f += take;
    }
    // Keep the run's start where its next sample will be heard.
    if (!t.drained)
        t.runStart = produced_ + to - t.runMixed;
    if (t.joinAt >= 0 && produced_ + to - t.joinAt >= fadeFrames_)
        t.joinAt = -1; // faded in
}

// Counts what has been taken from the source over all runs, including frames the card has yet to
// play.
std::int64_t MixCore::mixedFrames(int track) const
{
    const Track* t = find(track);
    return t ? t->before + t->runMixed : 0;
}

std::int64_t MixCore::heardFrames(int track, std::int64_t played) const
{
    const Track* t = find(track);
    if (!t)
        return 0;
    if (t->mode != Track::Mode::Active)
        return t->before;
    // A track on its way out says where it will stop: production waits for
    // a group's cut, which comes after all it mixed, and a fade out runs to
    // its end.
    const std::int64_t fadeLeft =
        t->leaveAt >= 0 ? std::max<std::int64_t>(0, t->leaveAt + fadeFrames_ - produced_)
        : t->stopping && !t->drained ? fadeFrames_
                                     : 0;
    if (t->stopping || t->leaveAt >= 0)
        return t->before + t->runMixed + fadeLeft;
    // With before 1000, runStart 4800, runMixed 960 and played 5000, this gives 1200. The clamp
    // holds the run at 0 until its first frame is heard and never reports more than was mixed.
    return t->before + std::clamp<std::int64_t>(played - t->runStart, 0, t->runMixed);
}

bool MixCore::finished(int track, std::int64_t played) const
{
    const Track* t = find(track);
    // A drained source is not enough, as its last frames may still be waiting to be played.
    return t && t->drained && played >= t->endFrame;
}

int MixCore::takeHeardEnd(std::int64_t played)
{
    // Reports one track a call and each end once until reset, so tracks that end together need
    // several calls. Idle tracks are passed over, so one halted after draining is not reported.
    for (auto& [id, t] : tracks_)
        if (t.mode != Track::Mode::Idle && !t.endSaid && t.drained && played >= t.endFrame) {
            t.endSaid = true;
            return id;
        }
    return 0;
}

} // namespace mm
