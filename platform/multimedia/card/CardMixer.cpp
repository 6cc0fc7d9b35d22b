#include "platform/multimedia/card/CardMixer.h"

#include "platform/multimedia/card/GstCardStream.h"
#include "platform/multimedia/card/PulseCardStream.h"
#include "platform/multimedia/gst/RawFormat.h"
#include "platform/multimedia/gst/Reaper.h"
#include "platform/multimedia/gst/SoundLog.h"
#include "platform/multimedia/gst/VolumeWatch.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace mm {
namespace {

// A track that stops fades out over 5 ms, and fades in where it goes on:
// a cut from full level is a loud click on a PA.
constexpr int kFadesPerSecond = 200;
// How often the window's thread looks at what the card did: a track's end
// is told that much after it was heard.
constexpr int kPollMs = 20;
// A track's ring holds this much beyond what the card holds, so a decoder
// that stalls for a while is not heard.
constexpr int kRingMs = 1000;
// The longest a count waits for the audio thread to apply a command.
constexpr auto kSettleBound = std::chrono::milliseconds(20);
// A gathered batch aims this far (8 ms) beyond the first frame the card can
// reach when it is gathered: time for the rest of the handler, the event
// loop and the card's thread, however slow the machine, so the frame is
// still ahead when the batch arrives and where each track stops is known.
constexpr int kReachSlackUs = 8000;
// A playing track whose decoder has given nothing for this long (heard as
// silence, its ring empty), although its file has not ended, is told so:
// its file's read blocks. Long enough that a decoder slow to get going (a
// synthesiser on a loaded machine) is not taken for one.
constexpr int kStarvedMs = 5000;

std::uint64_t nowNs()
{
    return gst_clock_get_time(systemClock());
}

// The mixers open now; window's thread only.
std::vector<CardMixer*>& openMixers()
{
    static std::vector<CardMixer*> mixers;
    return mixers;
}

} // namespace

void CardMixer::keepCardsInStep()
{
    for (CardMixer* m : openMixers())
        m->stream_->engine().keepInStep(openMixers().size() > 1);
}

CardMixer::CardMixer(std::unique_ptr<CardStream> stream, const OutputLayout& layout)
    : stream_(std::move(stream)), layout_(layout), fadeFrames_(layout.rate / kFadesPerSecond)
{
}

std::shared_ptr<CardMixer> CardMixer::open(const OutputLayout& layout, const std::string& client,
                                           std::string* error)
{
    const int fade = layout.rate / kFadesPerSecond;
    std::unique_ptr<CardStream> stream = !layout.sink.empty()
                                             ? openPulseCardStream(layout, client, fade, error)
                                             : openGstCardStream(layout, fade, error);
    if (!stream)
        return nullptr;
    std::shared_ptr<CardMixer> m(new CardMixer(std::move(stream), layout), retire);
    m->poll_ = std::make_unique<QTimer>();
    m->poll_->setInterval(kPollMs);
    QObject::connect(m->poll_.get(), &QTimer::timeout, m->poll_.get(),
                     [self = m.get()] { self->poll(); });
    m->poll_->start();
    openMixers().push_back(m.get());
    keepCardsInStep();
    return m;
}

// Window's thread: the timer belongs to it. The stream itself is stopped by
// the reaper, and only once it has stopped is the mixer freed, so its audio
// thread never runs on freed memory, nor reads a ring already gone.
void CardMixer::retire(CardMixer* m)
{
    m->poll_.reset();
    std::erase(openMixers(), m);
    keepCardsInStep();
    for (auto& [id, t] : m->tracks_) {
        VolumeWatch::unfollow(m, id);
        t.feed->close();
    }
    Reaper::retire([m] {
        m->stream_->shutDown();
        delete m;
    });
}

CardMixer::~CardMixer()
{
    const CardEngine& e = stream_->engine();
    if (e.slips())
        qCDebug(lcSound) << "A card ran" << e.ppm() << "ppm from the system clock;" << e.slips()
                         << "frames slipped";
}

bool CardMixer::failed() const
{
    return stream_->failed();
}

std::string CardMixer::failure() const
{
    return stream_->failure();
}

void CardMixer::send(CardCommand c, bool gather)
{
    c.seq = ++lastSeq_;
    if (gather && !flushQueued_) {
        // The stops gathered until the event loop next runs take effect on
        // one frame, chosen now: a little after the first the card can
        // reach, so that it can still reach it when they arrive, and so
        // where each track will stop is known now.
        const std::int64_t chunk = stream_->engine().config().chunkFrames;
        const std::int64_t aim =
            reachable() + static_cast<std::int64_t>(layout_.rate) * kReachSlackUs / 1'000'000;
        batchFrame_ = (aim + chunk - 1) / chunk * chunk; // where the card can stop one
    }
    if (gather && c.kind == CardCommand::Kind::Halt)
        c.frame = batchFrame_;
    if (auto it = std::find_if(tracks_.begin(), tracks_.end(),
                               [&](const auto& kv) { return kv.second.slot == c.slot; });
        it != tracks_.end())
        it->second.lastSeq = c.seq;
    if (!backlog_.empty() || !stream_->engine().push(c))
        backlog_.push_back(c); // the audio thread is behind: sent from the timer
    if (!gather) {
        flush();
    } else if (!flushQueued_) {
        // The group is whole when the event loop next runs.
        flushQueued_ = true;
        QTimer::singleShot(0, poll_.get(), [this] { flush(); });
    }
}

void CardMixer::flush()
{
    flushQueued_ = false;
    CardEngine& engine = stream_->engine();
    while (!backlog_.empty() && engine.push(backlog_.front()))
        backlog_.pop_front();
    engine.publish();
    stream_->wake();
}

int CardMixer::attach(GstAppSink* sink, const OutputLayout& route, TrackEvents events)
{
    poll(); // frees the slots of tracks gone
    const auto free = std::find(slotUsed_.begin(), slotUsed_.end(), false);
    if (free == slotUsed_.end())
        return 0;
    const int slot = static_cast<int>(free - slotUsed_.begin());
    Track t;
    t.slot = slot;
    const std::int64_t hold = static_cast<std::int64_t>(holdMs()) * route.rate / 1000;
    t.feed = TrackFeed::make(sink, route.feed.channels, hold + kRingMs * route.rate / 1000,
                             2 * hold, [stream = stream_.get()] { stream->wake(); });
    t.events = std::move(events);
    CardCommand c;
    c.kind = CardCommand::Kind::Attach;
    c.slot = slot;
    c.gain = route.gain;
    c.from = 0; // the ring holds the track from its first frame
    c.setup.ring = &t.feed->ring();
    c.setup.feedChannels = route.feed.channels;
    c.setup.tapCount = static_cast<int>(std::min<std::size_t>(route.taps.size(), kTrackTaps));
    std::copy_n(route.taps.begin(), c.setup.tapCount, c.setup.taps.begin());
    slotUsed_[static_cast<std::size_t>(slot)] = true;
    const int id = nextId_++;
    tracks_[id] = std::move(t);
    send(c);
    if (!route.output.empty())
        VolumeWatch::follow(
            route.output, this, id,
            [weak = weak_from_this(), id](double gain) {
                if (const auto m = weak.lock())
                    m->setGain(id, gain);
            },
            [weak = weak_from_this(), id] {
                if (const auto m = weak.lock())
                    m->lose(id);
            });
    return id;
}

void CardMixer::detach(int track)
{
    const auto it = tracks_.find(track);
    if (it == tracks_.end())
        return;
    VolumeWatch::unfollow(this, track);
    it->second.feed->close();
    CardCommand c;
    c.kind = CardCommand::Kind::Detach;
    c.slot = it->second.slot;
    send(c);
    leaving_.push_back({c.slot, lastSeq_, std::move(it->second.feed)});
    tracks_.erase(it);
}

void CardMixer::start(int track, const std::shared_ptr<StartGate>& gate)
{
    const auto it = tracks_.find(track);
    if (it == tracks_.end())
        return;
    const std::uint64_t turn = ++it->second.turn;
    gate->join(this, stream_->engine().view().lead,
               [weak = weak_from_this(), track, turn](std::uint64_t at) {
                   const auto m = weak.lock();
                   if (!m)
                       return;
                   const auto t = m->tracks_.find(track);
                   if (t == m->tracks_.end() || t->second.turn != turn)
                       return;
                   t->second.expected = m->heardFrames(track);
                   CardCommand c;
                   c.kind = CardCommand::Kind::Start;
                   c.slot = t->second.slot;
                   c.at = at;
                   m->send(c, true); // with the rest of the gate's tracks on this card
               });
}

void CardMixer::halt(int track)
{
    const auto it = tracks_.find(track);
    if (it == tracks_.end())
        return;
    ++it->second.turn;
    it->second.expected = heardFrames(track);
    CardCommand c;
    c.kind = CardCommand::Kind::Halt;
    c.slot = it->second.slot;
    send(c);
}

void CardMixer::stopWithGroup(int track)
{
    const auto it = tracks_.find(track);
    if (it == tracks_.end())
        return;
    ++it->second.turn;
    CardCommand c;
    c.kind = CardCommand::Kind::Halt;
    c.slot = it->second.slot;
    send(c, true);
    it->second.expected = stopsAt(it->second);
}

void CardMixer::reset(int track, const std::function<void()>& reseat)
{
    const auto it = tracks_.find(track);
    if (it == tracks_.end()) {
        reseat();
        return;
    }
    ++it->second.turn;
    CardCommand c;
    c.kind = CardCommand::Kind::Reset;
    c.slot = it->second.slot;
    c.from = it->second.feed->reseat(reseat);
    it->second.expected = 0;
    it->second.endSaid = false;
    send(c);
}

void CardMixer::setGain(int track, double gain)
{
    const auto it = tracks_.find(track);
    if (it == tracks_.end())
        return;
    CardCommand c;
    c.kind = CardCommand::Kind::Gain;
    c.slot = it->second.slot;
    c.gain = gain;
    send(c);
}

void CardMixer::lose(int track)
{
    const auto it = tracks_.find(track);
    if (it == tracks_.end() || it->second.lost)
        return;
    it->second.lost = true;
    halt(track);
    callBack(track, &TrackEvents::failed);
}

bool CardMixer::lost(int track) const
{
    const auto it = tracks_.find(track);
    return failed() || (it != tracks_.end() && it->second.lost);
}

std::int64_t CardMixer::reachable() const
{
    const CardEngine::View& v = stream_->engine().view();
    return playedNow(v) + std::max<std::int64_t>(0, v.earliest - v.heard);
}

// Where a track that stops with the next batch is heard to: its fade
// included.
std::int64_t CardMixer::stopsAt(const Track& t) const
{
    const CardEngine::View& v = stream_->engine().view();
    const MixCore::Track& s = v.tracks[static_cast<std::size_t>(t.slot)];
    const std::int64_t at = std::max(batchFrame_, reachable());
    const std::int64_t heard = MixCore::heardFrames(s, at, fadeFrames_, v.produced);
    const bool fades = s.mode == MixCore::Track::Mode::Active && !s.drained && s.leaveAt < 0 &&
                       at >= s.runStart && at < s.runStart + s.runMixed;
    return heard + (fades ? fadeFrames_ : 0);
}

std::int64_t CardMixer::playedNow(const CardEngine::View& v) const
{
    // A broken stream is heard no further than the server last said.
    if (failed())
        return v.heard;
    const std::uint64_t now = nowNs();
    const std::int64_t since =
        now > v.heardAt
            ? static_cast<std::int64_t>((now - v.heardAt) * layout_.rate / 1'000'000'000)
            : 0;
    return std::clamp<std::int64_t>(v.heard + since, v.heard, std::max(v.heard, v.written));
}

// A count read just after a command sent is what the command made of it: the
// audio thread applies a command within a fraction of a millisecond, and is
// waited for that long at most.
const CardEngine::View& CardMixer::settled(std::uint64_t seq) const
{
    const auto until = std::chrono::steady_clock::now() + kSettleBound;
    for (;;) {
        const CardEngine::View& v = stream_->engine().view();
        // Commands still gathering (a STOP's) are not waited for.
        if (v.applied >= seq || flushQueued_ || !backlog_.empty() || failed() ||
            std::chrono::steady_clock::now() >= until)
            return v;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

std::int64_t CardMixer::heardFrames(int track) const
{
    const auto it = tracks_.find(track);
    if (it == tracks_.end())
        return 0;
    const Track& t = it->second;
    const CardEngine::View& v = settled(t.lastSeq);
    // Should the audio thread not have done what it was last asked, the
    // count is what it was before.
    if (v.applied < t.lastSeq && t.expected)
        return *t.expected;
    return MixCore::heardFrames(v.tracks[static_cast<std::size_t>(t.slot)], playedNow(v),
                                fadeFrames_, v.produced);
}

bool CardMixer::finished(int track) const
{
    const auto it = tracks_.find(track);
    if (it == tracks_.end())
        return false;
    const CardEngine::View& v = stream_->engine().view();
    if (v.applied < it->second.lastSeq)
        return false;
    // A broken stream plays nothing more: what was mixed is all there is.
    return MixCore::finished(v.tracks[static_cast<std::size_t>(it->second.slot)],
                             failed() ? INT64_MAX : playedNow(v));
}

// Window's thread, from the timer.
void CardMixer::poll()
{
    // A callback may close the last track, and with it this mixer.
    const std::shared_ptr<CardMixer> keep = shared_from_this();
    if (!backlog_.empty())
        flush();
    stream_->poll();
    const CardEngine::View& v = stream_->engine().view();
    std::erase_if(leaving_, [&](const Leaving& l) {
        if (v.applied < l.seq)
            return false;
        slotUsed_[static_cast<std::size_t>(l.slot)] = false;
        return true;
    });
    for (auto& [id, t] : tracks_)
        if (v.applied >= t.lastSeq)
            t.expected.reset();

    if (failed()) {
        if (failureSaid_)
            return;
        failureSaid_ = true;
        std::vector<int> ids;
        for (const auto& [id, t] : tracks_)
            ids.push_back(id);
        // Each callback may close tracks, this one's or others'.
        for (int id : ids)
            callBack(id, &TrackEvents::failed);
        return;
    }
    std::vector<int> ended, starved;
    const std::int64_t played = playedNow(v);
    for (auto& [id, t] : tracks_) {
        const MixCore::Track& s = v.tracks[static_cast<std::size_t>(t.slot)];
        if (!t.endSaid && s.mode != MixCore::Track::Mode::Idle && finished(id)) {
            t.endSaid = true;
            ended.push_back(id);
        }
        const bool dry =
            s.mode == MixCore::Track::Mode::Active && !s.drained && s.dryFrom >= 0 &&
            played - s.dryFrom > static_cast<std::int64_t>(layout_.rate) * kStarvedMs / 1000;
        if (dry && !t.starvedSaid)
            starved.push_back(id);
        t.starvedSaid = dry;
    }
    for (int id : ended)
        callBack(id, &TrackEvents::drained);
    for (int id : starved)
        callBack(id, &TrackEvents::starved);
}

// The callback is taken out first: it may detach any track.
void CardMixer::callBack(int track, std::function<void()> TrackEvents::*which)
{
    const auto it = tracks_.find(track);
    if (it == tracks_.end())
        return;
    const std::function<void()> callback = it->second.events.*which;
    if (callback)
        callback();
}

} // namespace mm
