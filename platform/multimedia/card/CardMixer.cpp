#include "platform/multimedia/card/CardMixer.h"

#include "platform/multimedia/card/GstCardStream.h"
#include "platform/multimedia/card/PulseCardStream.h"
#include "platform/multimedia/card/PwCardStream.h"
#include "platform/multimedia/gst/RawFormat.h"
#include "platform/multimedia/gst/Reaper.h"
#include "platform/multimedia/gst/SoundLog.h"
#include "platform/multimedia/gst/VolumeWatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace mm {
namespace {

// A track that stops fades out over 5 ms, and fades in where it goes on:
// a cut from full level is a loud click on a PA.
constexpr int kFadesPerSecond = 200;
// How often the window's thread looks at what the card did: a track's end
// is told that much after it was heard. While the card opens it looks
// more often, as a GO ! may be waiting for it.
constexpr int kPollMs = 20;
constexpr int kOpeningPollMs = 2;
// How long a card's stream may take to open before it is given up on.
constexpr auto kOpenBound = std::chrono::seconds(5);
// A track's ring holds this much beyond what the card holds, so a decoder
// that stalls for a while is not heard.
constexpr int kRingMs = 1000;
// The longest a count waits for the audio thread to apply a command.
constexpr auto kSettleBound = std::chrono::milliseconds(20);
// A stop (one track's, or a gathered batch's) aims this far (8 ms) beyond
// the first frame the card can reach when it is sent: time for the rest of
// the handler, the event loop and the card's thread, however slow the
// machine, so the frame is still ahead when the stop arrives and where each
// track stops is known.
constexpr int kReachSlackUs = 8000;
// Tracks on several cards start at one instant: this long after the slowest
// card could first be heard, so each can still reach it when the start
// arrives, although a card's reach moves on with how slow its recent runs
// were (by up to 10 ms under a sanitizer's build).
constexpr std::uint64_t kCardsStartMarginNs = 15'000'000;
// A playing track whose decoder has given nothing for this long (heard as
// silence, its ring empty), although its file has not ended, is told so:
// its file's read blocks. Long enough that a decoder slow to get going (a
// synthesiser on a loaded machine) is not taken for one.
constexpr int kStarvedMs = 5000;

// Whether a card on PipeWire's PulseAudio service plays through PipeWire's
// own API rather than that service (TAMBREL_PIPEWIRE=0): the service holds
// only 15 ms, left eight outputs 300 frames and more apart, and under load
// left far more holes (117 gaps in 120 s against 8). Where PipeWire runs
// alone, its own API is the only way, and is taken.
bool pipeWireStreams(const OutputLayout& layout)
{
    static const bool off = [] {
        const char* v = std::getenv("TAMBREL_PIPEWIRE");
        return v && std::strcmp(v, "0") == 0;
    }();
    return !off || !layout.pulse;
}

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

// The slowest card's first reachable instant, as a GO ! on several cards
// takes (a card whose sink drives its graph reaches a cycle later than one
// beside it), half a chunk early: each card takes its tracks out at the
// chunk heard next, which is that very one.
std::uint64_t CardMixer::slowestReach(std::uint64_t now)
{
    std::uint64_t at = 0;
    for (const CardMixer* m : openMixers()) {
        if (!m->opened_ || !m->stream_->engine().config().haltsAtInstant)
            continue;
        const CardEngine::Config& config = m->stream_->engine().config();
        const auto half = static_cast<std::uint64_t>(config.chunkFrames / 2) * 1'000'000'000ULL /
                          static_cast<std::uint64_t>(config.rate);
        at = std::max<std::uint64_t>(at, m->firstHeardAt(now) - half);
    }
    return at;
}

// Taken as the first card sends its stops, once the handler that asked for
// them is over (on a loaded machine it may take longer than the slack a
// reach leaves), and held until the event loop next runs.
std::uint64_t CardMixer::stopInstant()
{
    static std::uint64_t at = 0;
    if (at != 0)
        return at;
    at = slowestReach(nowNs());
    if (at != 0)
        QTimer::singleShot(0, [] { at = 0; });
    return at;
}

void CardMixer::keepCardsInStep()
{
    const auto running = std::count_if(openMixers().begin(), openMixers().end(),
                                       [](const CardMixer* m) { return m->opened_; });
    for (CardMixer* m : openMixers())
        if (m->opened_)
            m->stream_->engine().keepInStep(running > 1);
}

CardMixer::CardMixer(std::unique_ptr<CardStream> stream, const OutputLayout& layout)
    : stream_(std::move(stream)), layout_(layout), fadeFrames_(layout.rate / kFadesPerSecond)
{
}

std::shared_ptr<CardMixer> CardMixer::open(const OutputLayout& layout, const std::string& client,
                                           std::string* error)
{
    const int fade = layout.rate / kFadesPerSecond;
    std::unique_ptr<CardStream> stream;
    if (layout.sink.empty()) {
        stream = openGstCardStream(layout, fade, error);
    } else if (layout.pipewire && pipeWireStreams(layout)) {
        stream = openPwCardStream(layout, fade, error);
        // Where not even the thread that opens it can be had, PipeWire's
        // PulseAudio service may still serve: its protocol, then. What goes
        // wrong later in the open (no socket, no configuration) makes the
        // card failed, and the error box says why.
        if (!stream) {
            std::string why;
            stream = openPulseCardStream(layout, client, fade, &why);
            if (stream)
                qCInfo(lcSound).noquote()
                    << "PipeWire's own API did not open" << QString::fromStdString(layout.sink)
                    << "(" << QString::fromStdString(error ? *error : std::string())
                    << "); it plays through the PulseAudio protocol";
        }
    } else {
        stream = openPulseCardStream(layout, client, fade, error);
    }
    if (!stream)
        return nullptr;
    std::shared_ptr<CardMixer> m(new CardMixer(std::move(stream), layout), retire);
    m->openBy_ = std::chrono::steady_clock::now() + kOpenBound;
    m->poll_ = std::make_unique<QTimer>();
    m->poll_->setInterval(kOpeningPollMs);
    QObject::connect(m->poll_.get(), &QTimer::timeout, m->poll_.get(),
                     [self = m.get()] { self->poll(); });
    m->poll_->start();
    openMixers().push_back(m.get());
    return m;
}

bool CardMixer::waitOpen(std::string* error)
{
    if (!opened_ && !failed()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            openBy_ - std::chrono::steady_clock::now());
        if (stream_->waitReady(std::max(left, std::chrono::milliseconds(0))))
            becameReady();
        else
            openFailed(stream_->failed() ? stream_->failure() : std::string());
    }
    if (opened_ && !failed())
        return true;
    if (error)
        *error = failure();
    return false;
}

// The stream runs: what was asked meanwhile goes to it, and the starts
// waiting for it join their gates.
void CardMixer::becameReady()
{
    opened_ = true;
    poll_->setInterval(kPollMs);
    keepCardsInStep();
    flush();
    for (Waiting& w : std::exchange(waiting_, {})) {
        join(w.track, w.gate, w.turn);
        w.gate->release();
    }
}

// The open is given up on: the starts waiting for it are told, as their
// gates open, and nothing else is (the other tracks here are not playing).
void CardMixer::openFailed(const std::string& why)
{
    openFailure_ = !why.empty() ? why : "the sound server did not open the output in time";
    failureSaid_ = true;
    poll_->setInterval(kPollMs);
    tellWaitingFailed();
}

void CardMixer::tellWaitingFailed()
{
    for (Waiting& w : std::exchange(waiting_, {}))
        w.gate->release([weak = weak_from_this(), track = w.track, turn = w.turn] {
            const auto m = weak.lock();
            if (!m)
                return;
            const auto t = m->tracks_.find(track);
            if (t != m->tracks_.end() && t->second.turn == turn)
                m->callBack(track, &TrackEvents::failed);
        });
}

const CardEngine::View& CardMixer::view() const
{
    static const CardEngine::View none{};
    return opened_ ? stream_->engine().view() : none;
}

// Window's thread: the timer belongs to it. The stream itself is stopped by
// the reaper, and only once it has stopped is the mixer freed, so its audio
// thread never runs on freed memory, nor reads a ring already gone.
void CardMixer::retire(CardMixer* m)
{
    m->poll_.reset();
    // A gate held for this card opens without it, from the event loop: what
    // it starts must not run inside whatever let go of this card.
    for (Waiting& w : std::exchange(m->waiting_, {}))
        QTimer::singleShot(0, [gate = w.gate] { gate->release(); });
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
    if (!stream_->ready())
        return;
    const CardEngine& e = stream_->engine();
    if (e.slips())
        qCDebug(lcSound) << "A card ran" << e.ppm() << "ppm from the system clock;" << e.slips()
                         << "frames slipped";
}

bool CardMixer::failed() const
{
    return stream_->failed() || !openFailure_.empty();
}

std::string CardMixer::failure() const
{
    return !openFailure_.empty() ? openFailure_ : stream_->failure();
}

void CardMixer::send(CardCommand c, bool gather)
{
    c.seq = ++lastSeq_;
    // The stops gathered until the event loop next runs take effect on
    // one frame, chosen now.
    if (gather && !flushQueued_ && opened_)
        batchFrame_ = aimed();
    if (gather && c.kind == CardCommand::Kind::Halt) {
        c.frame = batchFrame_;
        // A card that goes by the STOP's instant has it stamped as they are
        // sent (flush); one still opening has no engine yet, and its stops
        // go by frame.
        c.at = 0;
    }
    const bool stamp = gather && c.kind == CardCommand::Kind::Halt && opened_ &&
                       stream_->engine().config().haltsAtInstant;
    if (stamp)
        unstamped_.push_back(c.seq);
    if (auto it = std::find_if(tracks_.begin(), tracks_.end(),
                               [&](const auto& kv) { return kv.second.slot == c.slot; });
        it != tracks_.end()) {
        it->second.lastSeq = c.seq;
        if (c.kind != CardCommand::Kind::Gain)
            it->second.countSeq = c.seq;
    }
    // The audio thread is behind, or the stream is not there yet: sent
    // from the timer.
    if (!opened_ || stamp || !backlog_.empty() || !stream_->engine().push(c))
        backlog_.push_back(c);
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
    if (!opened_)
        return;
    if (!unstamped_.empty()) {
        // The STOP's stops: the instant, and the count it makes.
        for (CardCommand& c : backlog_) {
            if (std::find(unstamped_.begin(), unstamped_.end(), c.seq) == unstamped_.end())
                continue;
            c.at = stopInstant();
            const auto it = std::find_if(tracks_.begin(), tracks_.end(), [&](const auto& kv) {
                return kv.second.slot == c.slot && kv.second.countSeq == c.seq;
            });
            if (it != tracks_.end())
                it->second.expected = stopsAt(it->second, alignToChunk(frameHeardAt(c.at)));
        }
        unstamped_.clear();
    }
    CardEngine& engine = stream_->engine();
    while (!backlog_.empty() && engine.push(backlog_.front()))
        backlog_.pop_front();
    engine.publish(nowNs());
    stream_->wake();
}

int CardMixer::attach(GstAppSink* sink, const OutputLayout& route, TrackEvents events,
                      bool awaitFirst)
{
    poll(); // frees the slots of tracks gone
    const auto free = std::find(slotUsed_.begin(), slotUsed_.end(), false);
    if (free == slotUsed_.end())
        return 0;
    const int slot = static_cast<int>(free - slotUsed_.begin());
    Track t;
    t.slot = slot;
    const std::int64_t hold = static_cast<std::int64_t>(holdMs()) * route.rate / 1000;
    t.feed = TrackFeed::make(
        sink, route.feed.channels, hold + kRingMs * route.rate / 1000, 2 * hold,
        [stream = stream_.get()] { stream->wake(); }, awaitFirst);
    t.events = std::move(events);
    t.expected = 0;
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
    if (!opened_) {
        gate->hold();
        waiting_.push_back({track, gate, turn});
        // Given up on already (before this track was started on it).
        if (!openFailure_.empty())
            tellWaitingFailed();
        return;
    }
    join(track, gate, turn);
}

void CardMixer::join(int track, const std::shared_ptr<StartGate>& gate, std::uint64_t turn)
{
    const auto reach = [weak = weak_from_this()](std::uint64_t now) {
        const auto m = weak.lock();
        return m ? m->firstHeardAt(now) : 0;
    };
    gate->join(this, reach, [weak = weak_from_this(), track, turn](std::uint64_t at) {
        const auto m = weak.lock();
        if (!m)
            return;
        const auto t = m->tracks_.find(track);
        // Stopped, or started again, while the gate was shut.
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
    // It stops on a frame chosen now, its fade after: where it was paused
    // is known at once, and is where it stops, however late the card's
    // thread takes the command.
    CardCommand c;
    c.kind = CardCommand::Kind::Halt;
    c.slot = it->second.slot;
    c.frame = aimed();
    it->second.expected = stopsAt(it->second, c.frame);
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
    // Where a card that goes by the STOP's instant stops its tracks: the
    // chunk heard at it (as far as can be told until it is taken).
    const bool byInstant = opened_ && stream_->engine().config().haltsAtInstant;
    it->second.expected =
        stopsAt(it->second, byInstant ? alignToChunk(frameHeardAt(slowestReach(nowNs())))
                                      : std::max(batchFrame_, reachable()));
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

// A little after the first frame the card can reach, so that it can still
// reach it when the command arrives (0 on a card still opening: its first).
// On a graph's card, the first frame of the first cycle that takes it.
std::int64_t CardMixer::aimed() const
{
    if (!opened_)
        return 0;
    const CardEngine::View& v = view();
    if (const std::uint64_t cycle = stream_->cycleNs(); cycle != 0 && v.heardAt != 0) {
        const auto frames = static_cast<std::int64_t>(
            std::llround(static_cast<double>(cycle) * layout_.rate / 1e9));
        return alignToChunk(v.written +
                            static_cast<std::int64_t>(cyclesAfter(v, cycle, nowNs())) * frames);
    }
    return alignToChunk(reachable() +
                        static_cast<std::int64_t>(layout_.rate) * kReachSlackUs / 1'000'000);
}

// A graph's card takes commands as a cycle begins: a command sent at `now`
// is in time for the first cycle that begins a stop's slack from then,
// this many cycles after the one that follows the card's view (the cycles
// the graph has run since that view are counted on from it).
std::uint64_t CardMixer::cyclesAfter(const CardEngine::View& v, std::uint64_t cycle,
                                     std::uint64_t now)
{
    const std::uint64_t begins = v.heardAt + cycle;
    const std::uint64_t sent = now + static_cast<std::uint64_t>(kReachSlackUs) * 1000;
    return begins < sent ? (sent - begins + cycle - 1) / cycle : 0;
}

std::uint64_t CardMixer::firstHeardAt(std::uint64_t now) const
{
    const CardEngine::View& v = view();
    const std::uint64_t cycle = stream_->cycleNs();
    if (cycle == 0 || v.heardAt == 0)
        return now + v.lead + kCardsStartMarginNs;
    // What the cycle after the card's last run makes is heard `v.lead`
    // after that run (a cycle more where its own sink drives).
    return v.heardAt + v.lead + cyclesAfter(v, cycle, now) * cycle;
}

std::int64_t CardMixer::frameHeardAt(std::uint64_t at) const
{
    const CardEngine::View& v = view();
    const double since = static_cast<double>(at) - static_cast<double>(v.heardAt);
    return v.heard + std::llround(since * layout_.rate / 1e9);
}

std::int64_t CardMixer::alignToChunk(std::int64_t frame) const
{
    return alignUp(frame, stream_->engine().config().chunkFrames);
}

std::int64_t CardMixer::reachable() const
{
    const CardEngine::View& v = view();
    return playedNow(v) + std::max<std::int64_t>(0, v.earliest - v.heard);
}

// Where a track that stops at frame `at` is heard to: its fade included.
std::int64_t CardMixer::stopsAt(const Track& t, std::int64_t at) const
{
    const CardEngine::View& v = view();
    const MixCore::Track& s = v.tracks[static_cast<std::size_t>(t.slot)];
    const bool playing =
        s.mode == MixCore::Track::Mode::Active && !s.drained && s.leaveAt < 0 && at >= s.runStart;
    // A frame the card has not made yet (a graph's card makes a cycle at a
    // time): the track plays on to it.
    if (playing && at >= v.produced)
        return MixCore::mixedFrames(s) + (at - v.produced) + fadeFrames_;
    const std::int64_t heard = MixCore::heardFrames(s, at, fadeFrames_, v.produced);
    const bool fades = playing && at < s.runStart + s.runMixed;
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
// waited for that long at most. A card still opening is not waited for, nor
// one that takes commands only when its server next calls it (a quantum
// away): what the command will make of the count is known already.
const CardEngine::View& CardMixer::settled(std::uint64_t seq) const
{
    const auto until = std::chrono::steady_clock::now() + kSettleBound;
    for (;;) {
        const CardEngine::View& v = view();
        // Commands still gathering (a STOP's) are not waited for.
        if (!opened_ || v.applied >= seq || flushQueued_ || !backlog_.empty() || failed() ||
            !stream_->wakesAtOnce() || std::chrono::steady_clock::now() >= until)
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
    // Should the audio thread not have done what it was last asked that
    // moves the count, the count is what that will make of it.
    if (v.applied < t.countSeq && t.expected)
        return *t.expected;
    return MixCore::heardFrames(v.tracks[static_cast<std::size_t>(t.slot)], playedNow(v),
                                fadeFrames_, v.produced);
}

bool CardMixer::finished(int track) const
{
    const auto it = tracks_.find(track);
    if (it == tracks_.end())
        return false;
    const CardEngine::View& v = view();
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
    if (!opened_) {
        if (!openFailure_.empty())
            return; // given up on
        if (stream_->ready())
            becameReady();
        else if (stream_->failed() || std::chrono::steady_clock::now() >= openBy_)
            openFailed(stream_->failure());
        if (!opened_)
            return;
    }
    const CardEngine::View& v = view();
    std::erase_if(leaving_, [&](const Leaving& l) {
        if (v.applied < l.seq)
            return false;
        slotUsed_[static_cast<std::size_t>(l.slot)] = false;
        return true;
    });
    for (auto& [id, t] : tracks_)
        if (v.applied >= t.countSeq)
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
