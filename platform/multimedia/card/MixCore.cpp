/*
 * Sums the playing tracks of a card into a 32-bit chunk and clips the result to 16 bits. A slot
 * goes from Off to Idle when attached, to Pending when started, to Active in the chunk that holds
 * its start frame, and back to Idle when halted or faded out. Starts, stops and fades are absolute
 * output frames measured against state_.produced, which moves on one chunk at the end of each mix,
 * so calls made between two chunks act on the same frame.
 */
#include "platform/multimedia/card/MixCore.h"

#include <algorithm>
#include <utility>

namespace mm {

MixCore::MixCore(int channels, int chunkFrames, int rate, int fadeFrames)
    : channels_(channels), chunkFrames_(chunkFrames), gainStep_(1.0 / (0.010 * std::max(1, rate))),
      fadeFrames_(std::max(0, fadeFrames)),
      acc_(static_cast<std::size_t>(channels * chunkFrames), 0)
{
    for (int j = 0; j < fadeFrames_; ++j)
        fade_.push_back(fadeWeight(j, fadeFrames_));
}

std::int64_t MixCore::leave(Track& t)
{
    // A second halt during the fade keeps the first start, so the fade isn't restarted and the
    // same end frame is returned.
    if (t.leaveAt < 0)
        t.leaveAt = state_.produced;
    return t.leaveAt + fadeFrames_;
}

// With 3 fade frames the table is about 0.15, 0.5, 0.85; a track leaving at frame 100 gets 0.85,
// 0.5, 0.15 on frames 100 to 102, then 0.
double MixCore::fadeAt(const Track& t, std::int64_t frame) const
{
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

void MixCore::attach(int slot, const TrackSetup& setup, double gain, std::int64_t from)
{
    setup_[static_cast<std::size_t>(slot)] = setup;
    Track& t = track(slot);
    t = Track{};
    t.mode = Track::Mode::Idle;
    t.cursor = t.base = from;
    // Both gains are set, so a new track starts at its level without a glide.
    t.gain = t.targetGain = gain;
}

void MixCore::detach(int slot)
{
    track(slot) = Track{};
    setup_[static_cast<std::size_t>(slot)] = TrackSetup{};
}

void MixCore::start(int slot, std::int64_t at)
{
    Track& t = track(slot);
    if (t.mode == Track::Mode::Active && t.leaveAt >= 0) {
        // Started again while fading out: it fades back in from where it is.
        const std::int64_t done = std::min<std::int64_t>(state_.produced - t.leaveAt, fadeFrames_);
        // Picks the table entry the fade out would have used next. With 480 fade frames, 48 of
        // them done at frame 1048, joinAt is 617 and the next index is 431, which is also 480 - 1
        // - 48. `at` is ignored here.
        t.joinAt = state_.produced - (fadeFrames_ - 1 - done);
        t.leaveAt = -1;
        return;
    }
    // A track already pending keeps its first start frame.
    if (t.mode != Track::Mode::Idle)
        return;
    t.mode = Track::Mode::Pending;
    t.startAt = std::max(at, state_.produced);
}

// Moves the run's count into `before` and leaves the cursor alone, so the next start resumes on
// the following sample and mix knows to fade it in.
void MixCore::takeOut(Track& t)
{
    t.joinAt = t.leaveAt = -1;
    if (t.mode == Track::Mode::Active) {
        t.before += t.runMixed;
        t.runMixed = 0;
    }
    t.mode = Track::Mode::Idle;
}

std::int64_t MixCore::halt(int slot)
{
    Track& t = track(slot);
    if (t.mode == Track::Mode::Off)
        return -1;
    // A fading track stays Active until mix reaches the fade's end. A drained one has no samples
    // left to fade, so it goes out at once.
    if (t.mode == Track::Mode::Active && fadeFrames_ > 0 && !t.drained)
        return leave(t);
    // Must be read before takeOut, which zeroes runMixed.
    const std::int64_t until = t.mode == Track::Mode::Active ? t.runStart + t.runMixed : -1;
    takeOut(t);
    return until;
}

void MixCore::setGain(int slot, double gain)
{
    track(slot).targetGain = gain;
}

void MixCore::reset(int slot, std::int64_t from)
{
    Track& t = track(slot);
    if (t.mode == Track::Mode::Off)
        return;
    // The gain and any unfinished glide survive a seek; `before` returns to 0, so the next start
    // has no fade in.
    const double gain = t.gain, target = t.targetGain;
    t = Track{};
    t.mode = Track::Mode::Idle;
    t.cursor = t.base = from;
    t.gain = gain;
    t.targetGain = target;
}

void MixCore::mix(std::int16_t* out)
{
    std::fill(acc_.begin(), acc_.end(), 0);
    const int slip = std::exchange(state_.slip, 0);
    const std::int64_t produced = state_.produced;
    for (int slot = 0; slot < kCardSlots; ++slot) {
        Track& t = track(slot);
        if (t.mode == Track::Mode::Off || t.mode == Track::Mode::Idle)
            continue;
        // Read before Pending turns Active, so a track that begins in this chunk isn't slipped.
        const bool wasActive = t.mode == Track::Mode::Active;
        int from = 0;
        if (t.mode == Track::Mode::Pending) {
            if (t.startAt >= produced + chunkFrames_)
                continue;
            // With 48-frame chunks, produced 96 and startAt 130, the track begins at frame 34 of
            // this chunk.
            from = static_cast<int>(std::max<std::int64_t>(0, t.startAt - produced));
            t.mode = Track::Mode::Active;
            t.runStart = produced + from;
            t.runMixed = 0;
            // Going on from where it stopped: it fades in.
            t.joinAt = fadeFrames_ > 0 && t.before > 0 ? t.runStart : -1;
        }
        int to = chunkFrames_;
        // A fade may end inside a chunk: leaving at 96 with 100 fade frames, the chunk at 192
        // takes only 4 frames.
        if (t.leaveAt >= 0)
            to = static_cast<int>(
                std::clamp<std::int64_t>(t.leaveAt + fadeFrames_ - produced, 0, chunkFrames_));
        if (!t.drained)
            mixInto(t, setup_[static_cast<std::size_t>(slot)], from, to, wasActive ? slip : 0);
        if (t.leaveAt >= 0 && produced + chunkFrames_ >= t.leaveAt + fadeFrames_)
            takeOut(t); // faded out
    }
    for (std::size_t i = 0; i < acc_.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(acc_[i], -32768, 32767));
    state_.produced = produced + chunkFrames_;
}

// Adds the track's source to frames [from, to) of the chunk. A source that
// has nothing yet leaves a gap and goes on after it; one at its end is done.
void MixCore::mixInto(Track& t, const TrackSetup& s, int from, int to, int slip)
{
    const std::int64_t produced = state_.produced;
    const int feed = std::max(1, s.feedChannels);
    const bool fading = t.joinAt >= 0 || t.leaveAt >= 0;
    // At full, steady gain samples are added as integers, with no multiplication.
    const bool unity = t.gain == 1.0 && t.targetGain == 1.0 && !fading;
    int f = from;
    // A slip: the chunk's first frame is made twice (the source falls back
    // one frame) or one source frame is passed over (it gains one).
    bool repeat = slip > 0, skip = slip < 0;
    while (f < to && s.ring) {
        const std::int16_t* in = nullptr;
        const std::int64_t available = s.ring->readable(t.cursor, &in);
        if (available <= 0) {
            const std::int64_t end = s.ring->end();
            // An end that lies before `base` is not taken as this source's end.
            if (end >= t.base && t.cursor >= end) {
                t.drained = true;
                t.endFrame = produced + f;
            } else if (t.dryFrom < 0) {
                t.dryFrom = produced + f;
            }
            break;
        }
        t.dryFrom = -1;
        if (skip) {
            skip = false;
            // The passed-over frame counts as mixed, so the counts keep matching the cursor; f
            // stays, as no output was made.
            ++t.cursor;
            ++t.runMixed;
            continue;
        }
        if (repeat) {
            repeat = false;
            std::int32_t* frame = acc_.data() + static_cast<std::size_t>(f * channels_);
            const double weight = fading ? t.gain * fadeAt(t, produced + f) : t.gain;
            for (int k = 0; k < s.tapCount; ++k) {
                const OutputLayout::Tap& tap = s.taps[static_cast<std::size_t>(k)];
                frame[tap.to] += static_cast<std::int32_t>(in[tap.from] * weight);
            }
            // Only the output moves on; the cursor stays, so the next pass reads the same source
            // frame again.
            ++f;
            continue;
        }
        const int take = static_cast<int>(std::min<std::int64_t>(available, to - f));
        for (int k = 0; k < take; ++k) {
            if (t.gain != t.targetGain)
                t.gain = t.gain < t.targetGain ? std::min(t.targetGain, t.gain + gainStep_)
                                               : std::max(t.targetGain, t.gain - gainStep_);
            std::int32_t* frame = acc_.data() + static_cast<std::size_t>((f + k) * channels_);
            const double weight = fading ? t.gain * fadeAt(t, produced + f + k) : t.gain;
            const std::int16_t* sample = in + static_cast<std::ptrdiff_t>(k) * feed;
            for (int j = 0; j < s.tapCount; ++j) {
                const OutputLayout::Tap& tap = s.taps[static_cast<std::size_t>(j)];
                const std::int32_t v = sample[tap.from];
                frame[tap.to] += unity ? v : static_cast<std::int32_t>(v * weight);
            }
        }
        t.cursor += take;
        t.runMixed += take;
        f += take;
    }
    // Keep the run's start where its next sample will be heard.
    if (!t.drained)
        t.runStart = produced + to - t.runMixed;
    if (t.joinAt >= 0 && produced + to - t.joinAt >= fadeFrames_)
        t.joinAt = -1; // faded in
}

std::int64_t MixCore::heardFrames(const Track& t, std::int64_t played, int fadeFrames,
                                  std::int64_t produced)
{
    if (t.mode != Track::Mode::Active)
        return t.before;
    // A track on its way out says where it will stop: its fade runs to its
    // end.
    if (t.leaveAt >= 0)
        return t.before + t.runMixed + std::max<std::int64_t>(0, t.leaveAt + fadeFrames - produced);
    // With before 1000, runStart 508 and runMixed 500, played 700 gives 1192; the clamp keeps
    // frames not yet reached, or never mixed, out of the count.
    return t.before + std::clamp<std::int64_t>(played - t.runStart, 0, t.runMixed);
}

} // namespace mm
