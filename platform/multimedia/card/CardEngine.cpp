#include "platform/multimedia/card/CardEngine.h"

#include "platform/multimedia/card/AudioPath.h"

#include <algorithm>

namespace mm {
namespace {

// States kept beyond what the hold needs: the server may take a little
// more than asked before it says so.
constexpr std::size_t kSpareStates = 16;
// Commands taken in one run at most: the queue's size.
constexpr std::size_t kBatch = 256;

} // namespace

CardEngine::CardEngine(const Config& config)
    : config_(config), core_(config.channels, config.chunkFrames, config.rate, config.fadeFrames),
      // A card that never renders again keeps no states to render from.
      snapshots_(config.rewrites ? static_cast<std::size_t>(config.holdFrames /
                                                            std::max(1, config.chunkFrames)) +
                                       kSpareStates
                                 : 1),
      batch_(kBatch), heardClock_(config.rate, config.heardWindow), drift_(config.rate)
{
}

MixCore::State& CardEngine::snapshot(std::int64_t frame)
{
    const auto chunk = static_cast<std::size_t>(frame / config_.chunkFrames);
    return snapshots_[chunk % snapshots_.size()];
}

bool CardEngine::service(std::uint64_t now, std::int64_t heard, std::int64_t reading,
                         std::int64_t upTo, Output& out, std::uint64_t takenBefore)
{
    const AudioPathScope scope;
    const int chunk = config_.chunkFrames;
    // A run that follows the last at once, to write what it left, brings
    // no new reading.
    if (now != lastReading_) {
        lastReading_ = now;
        heardClock_.add(now, heard);
        // A card whose clock runs apart from the system's slips a frame now
        // and then, so cards started together stay together. A slip not
        // wanted is still counted by the tracker: the card's line starts
        // from here.
        if (const int slip = drift_.update(now, heard);
            slip && keepInStep_.load(std::memory_order_relaxed)) {
            pendingSlip_ = slip;
            ++slips_;
        }
    }

    // Where what the user asks takes effect: just after what the server is
    // about to play, never before a frame already rendered again (so what
    // was applied stays applied), and never before the oldest state kept.
    std::int64_t earliest = written_;
    if (config_.rewrites) {
        const auto kept = static_cast<std::int64_t>(snapshots_.size() - 1) * chunk;
        earliest = std::clamp(alignUp(reading + config_.marginFrames, chunk),
                              std::max<std::int64_t>(0, written_ - kept), written_);
    }
    floor_ = std::clamp(earliest, floor_, written_);

    // Where what is queued is made again: from the frame the commands
    // waiting ask for, or from where a track ran dry (its decoder was
    // behind) once its ring has something, so the gap is filled before it
    // is heard. Commands that meet a dry track take effect there.
    std::int64_t at = written_;
    std::size_t n = 0;
    if (commands_.ready() && publishedAt_.load(std::memory_order_relaxed) <= takenBefore) {
        at = floor_;
        while (n < batch_.size() && commands_.pop(batch_[n])) {
            if (config_.rewrites)
                at = std::max(at, alignUp(batch_[n].frame, chunk));
            ++n;
        }
    }
    if (const std::int64_t dry = refillable(); dry >= 0)
        at = std::min(at, std::max(floor_, dry / chunk * chunk));
    at = std::min(at, written_);
    const bool again = at < written_;
    if (again) {
        // What was queued from here on is made again, a piece a run,
        // nearest first (the rest of the old queue is heard only should a
        // run come too late, and it is what was there before).
        core_.restore(snapshot(at));
        written_ = at;
        ++rewrites_;
    }
    for (std::size_t k = 0; k < n; ++k)
        apply(batch_[k]);
    // What was applied stays applied: nothing before it is made again.
    if (n || again)
        floor_ = std::max(floor_, at);
    // What is made again goes a piece a run; what is new, at once.
    const std::int64_t target = alignUp(upTo, chunk);
    const std::int64_t piece = std::max<std::int64_t>(chunk, config_.pieceFrames / chunk * chunk);
    render(written_, written_ < furthest_ ? std::min(target, written_ + piece) : target, out);

    // What each track's ring must keep: what the oldest state that may be
    // rendered from again reads.
    const MixCore::State& oldest =
        config_.rewrites && floor_ < written_ ? snapshot(floor_) : core_.state();
    for (int slot = 0; slot < kCardSlots; ++slot) {
        const MixCore::Track& t = oldest.tracks[static_cast<std::size_t>(slot)];
        if (t.mode != MixCore::Track::Mode::Off && core_.setup(slot).ring)
            core_.setup(slot).ring->release(t.cursor);
    }
    publishView(now, heard,
                config_.rewrites ? std::max(floor_, alignUp(reading + config_.marginFrames, chunk))
                                 : written_);
    return written_ < target;
}

std::int64_t CardEngine::refillable() const
{
    if (!config_.rewrites)
        return -1;
    std::int64_t dry = -1;
    for (int slot = 0; slot < kCardSlots; ++slot) {
        const MixCore::Track& t = core_.state().tracks[static_cast<std::size_t>(slot)];
        const SampleRing* ring = core_.setup(slot).ring;
        const std::int16_t* samples = nullptr;
        if (t.mode == MixCore::Track::Mode::Active && t.dryFrom >= 0 && ring &&
            ring->readable(t.cursor, &samples) > 0)
            dry = dry < 0 ? t.dryFrom : std::min(dry, t.dryFrom);
    }
    return dry;
}

void CardEngine::render(std::int64_t from, std::int64_t to, Output& out)
{
    const int chunk = config_.chunkFrames;
    std::int64_t f = from;
    while (f < to) {
        std::int16_t* samples = nullptr;
        const std::int64_t room = out.space(f, to - f, &samples) / chunk * chunk;
        if (room <= 0)
            break;
        for (std::int64_t k = 0; k < room; k += chunk) {
            for (int slot = 0; slot < kCardSlots; ++slot)
                if (std::int64_t& h = haltAt_[static_cast<std::size_t>(slot)]; h && f + k >= h) {
                    h = 0;
                    core_.halt(slot);
                }
            // A slip goes into a chunk made for the first time; one made
            // again keeps the slip it had, which its state carries.
            if (f + k >= furthest_ && pendingSlip_) {
                core_.slip(pendingSlip_);
                pendingSlip_ = 0;
            }
            if (config_.rewrites)
                snapshot(f + k) = core_.state();
            core_.mix(samples + k * config_.channels);
        }
        out.write(f, room);
        f += room;
        written_ = f;
        furthest_ = std::max(furthest_, f);
    }
}

void CardEngine::apply(const CardCommand& c)
{
    applied_ = c.seq;
    if (c.slot < 0 || c.slot >= kCardSlots)
        return;
    // Whatever comes next for the track overrides a halt still waiting.
    haltAt_[static_cast<std::size_t>(c.slot)] = 0;
    // A halt on a card that goes where halts aim waits for its chunk: a
    // STOP's for the one heard at its instant, a track's own for the one
    // of its frame (where the track is said to have stopped).
    if (c.kind == CardCommand::Kind::Halt && config_.haltsAtInstant && (c.at || c.frame)) {
        const std::int64_t at =
            alignUp(c.at ? heardClock_.frameAt(c.at) : c.frame, config_.chunkFrames);
        if (at > written_) {
            haltAt_[static_cast<std::size_t>(c.slot)] = at;
            return;
        }
    }
    switch (c.kind) {
    case CardCommand::Kind::Attach:
        core_.attach(c.slot, c.setup, c.gain, c.from);
        break;
    case CardCommand::Kind::Detach:
        core_.detach(c.slot);
        break;
    case CardCommand::Kind::Start:
        core_.start(c.slot, c.at ? heardClock_.frameAt(c.at) : 0);
        break;
    case CardCommand::Kind::Halt:
        core_.halt(c.slot);
        break;
    case CardCommand::Kind::Reset:
        core_.reset(c.slot, c.from);
        break;
    case CardCommand::Kind::Gain:
        core_.setGain(c.slot, c.gain);
        break;
    case CardCommand::Kind::None:
        break;
    }
}

void CardEngine::publishView(std::uint64_t now, std::int64_t heard, std::int64_t earliest)
{
    View& v = view_.back();
    v.applied = applied_;
    v.written = written_;
    v.heard = heard;
    v.heardAt = now;
    const std::uint64_t at = heardClock_.timeOf(earliest);
    v.lead = at > now ? at - now : 0;
    v.earliest = earliest;
    v.produced = core_.produced();
    v.rewrites = rewrites_;
    v.tracks = core_.state().tracks;
    view_.publish();
}

} // namespace mm
