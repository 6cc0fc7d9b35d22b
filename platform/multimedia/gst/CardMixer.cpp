#include "platform/multimedia/gst/CardMixer.h"

#include "platform/multimedia/gst/BusWatch.h"
#include "platform/multimedia/gst/DeviceSinks.h"
#include "platform/multimedia/gst/Reaper.h"
#include "platform/multimedia/gst/SoundLog.h"
#include "platform/multimedia/gst/StreamPriority.h"
#include "platform/multimedia/gst/VolumeWatch.h"

#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <thread>

namespace mm {
namespace {

// The stream is handed 2.5 ms at a time and the server holds at most 15 ms
// of it: a start is heard that much after it is asked for. The stream's
// thread runs at a raised priority where the system grants one, so it is
// there in time although other work loads every core. (With 10 ms held, a
// machine whose every core was kept busy lost a chunk about once a minute.)
constexpr int kChunksPerSecond = 400;
constexpr gint64 kBufferTimeUs = 15000;
constexpr gint64 kLatencyTimeUs = 2500;
// A stream to another machine holds 150 ms: with less, a tunnel over a
// network with round trips of a few milliseconds runs dry and falls
// behind by hundreds. Tracks started with it wait for it.
constexpr gint64 kNetworkBufferTimeUs = 150000;
constexpr GstClockTime kOpenWait = 5 * GST_SECOND;
// A halt waits for the queued sound to be heard, but never for a stream that
// has stopped moving.
constexpr auto kHaltMargin = std::chrono::milliseconds(250);
// A track that stops fades out over 5 ms, and fades in where it goes on:
// a cut from full level is a loud click on a PA.
constexpr int kFadesPerSecond = 200;
// How long the stream holds back while the stops of one STOP gather: half
// of what the server holds, so the card does not run dry.
constexpr auto kGatherLimit = std::chrono::microseconds(kBufferTimeUs / 2);
// Chunks made ahead of need: the server's 15 ms and a few in flight.
constexpr guint kPooled = 8;
// The message that tells a track its end was heard.
constexpr const char* kDrained = "tambrel-track-drained";

} // namespace

GstClock* systemClock()
{
    static GstClock* clock = gst_system_clock_obtain(); // kept for the process's life
    return clock;
}

GstCaps* rawCaps(int rate, const ChannelLayout& layout)
{
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                        G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, rate,
                                        "channels", G_TYPE_INT, layout.channels, nullptr);
    if (layout.channels > 1)
        gst_caps_set_simple(caps, "channel-mask", GST_TYPE_BITMASK,
                            static_cast<guint64>(layout.mask), nullptr);
    return caps;
}

namespace {

// A track's holding queue as the mixer's source: the sample pulled last
// stays mapped, not copied, until the mixer has used it up. Stream thread,
// or the UI thread, always under the mixer's lock.
class AppSinkSource : public SampleSource {
public:
    explicit AppSinkSource(GstAppSink* sink) : sink_(GST_APP_SINK(gst_object_ref(sink))) {}
    ~AppSinkSource() override { drop(); }
    AppSinkSource(const AppSinkSource&) = delete;
    AppSinkSource& operator=(const AppSinkSource&) = delete;

    bool next(const std::int16_t*& samples, std::size_t& count) override
    {
        drop();
        sample_.reset(gst_app_sink_try_pull_sample(sink_.get(), 0));
        if (!sample_)
            return false;
        GstBuffer* buffer = gst_sample_get_buffer(sample_.get()); // not a new reference
        mapped_ = buffer && gst_buffer_map(buffer, &map_, GST_MAP_READ);
        samples = mapped_ ? reinterpret_cast<const std::int16_t*>(map_.data) : nullptr;
        count = mapped_ ? map_.size / 2 : 0;
        return true;
    }
    bool ended() const override { return gst_app_sink_is_eos(sink_.get()); }
    void drop() override
    {
        if (mapped_)
            gst_buffer_unmap(gst_sample_get_buffer(sample_.get()), &map_);
        mapped_ = false;
        sample_.reset();
    }

private:
    GstRef<GstAppSink> sink_;
    GstSampleRef sample_; // mapped while mapped_
    GstMapInfo map_{};
    bool mapped_ = false;
};

} // namespace

CardMixer::CardMixer(const OutputLayout& layout)
    : layout_(layout), drift_(layout.rate), heardClock_(layout.rate),
      core_(layout.sinkChannels.channels, std::max(1, layout.rate / kChunksPerSecond), layout.rate,
            layout.rate / kFadesPerSecond)
{
}

std::shared_ptr<CardMixer> CardMixer::open(const OutputLayout& layout, const std::string& client,
                                           std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return std::shared_ptr<CardMixer>();
    };
    std::shared_ptr<CardMixer> m(new CardMixer(layout), retire);
    m->pipeline_ = adoptFloating(gst_pipeline_new("card-mixer"));
    const bool pulse = !layout.sink.empty();
    GstRef<GstElement> src = makeElement("appsrc");
    GstRef<GstElement> sink = pulse ? makeElement("pulsesink")
                              : !layout.device.empty()
                                  ? adoptFloating(DeviceSinks::make(layout.device))
                                  : makeElement("autoaudiosink");
    GstRef<GstElement> convert = pulse ? nullptr : makeElement("audioconvert");
    GstRef<GstElement> resample = pulse ? nullptr : makeElement("audioresample");
    if (!m->pipeline_ || !src || !sink || (!pulse && (!convert || !resample)))
        return fail("a GStreamer element for sound output is missing");
    const GstCapsRef caps(rawCaps(layout.rate, layout.sinkChannels));
    g_object_set(src.get(), "caps", caps.get(), "format", GST_FORMAT_TIME, "is-live", FALSE,
                 "max-bytes",
                 static_cast<guint64>(m->core_.chunkFrames()) * 2 * layout.sinkChannels.channels,
                 "block", FALSE, nullptr);
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = onNeedData;
    gst_app_src_set_callbacks(GST_APP_SRC(src.get()), &callbacks, m.get(), nullptr);
    // The chunks handed over come back once the sink has copied them: after
    // the first few, the stream's thread allocates nothing.
    m->pool_.reset(gst_buffer_pool_new());
    GstStructure* config = gst_buffer_pool_get_config(m->pool_.get());
    gst_buffer_pool_config_set_params(
        config, caps.get(),
        static_cast<guint>(m->core_.chunkFrames() * 2 * layout.sinkChannels.channels), kPooled, 0);
    if (!gst_buffer_pool_set_config(m->pool_.get(), config) ||
        !gst_buffer_pool_set_active(m->pool_.get(), TRUE))
        return fail("no memory for the sound output's buffers");
    if (pulse)
        g_object_set(sink.get(), "device", layout.sink.c_str(), "client-name", client.c_str(),
                     "sync", FALSE, "buffer-time",
                     layout.network ? kNetworkBufferTimeUs : kBufferTimeUs, "latency-time",
                     kLatencyTimeUs, nullptr);
    else
        g_object_set(sink.get(), "sync", FALSE, nullptr);
    if (pulse && !layout.network)
        m->held_ = (kBufferTimeUs - kLatencyTimeUs) * layout.rate / 1000000; // see readServerDelay
    GstBin* bin = GST_BIN(m->pipeline_.get());
    bool linked = false;
    if (pulse) {
        gst_bin_add_many(bin, src.get(), sink.get(), nullptr);
        linked = gst_element_link(src.get(), sink.get());
    } else {
        gst_bin_add_many(bin, src.get(), convert.get(), resample.get(), sink.get(), nullptr);
        linked =
            gst_element_link_many(src.get(), convert.get(), resample.get(), sink.get(), nullptr);
    }
    if (!linked)
        return fail("the sound output does not take our format");
    gst_pipeline_use_clock(GST_PIPELINE(m->pipeline_.get()), systemClock());

    // Counting what reaches the sink tells, less its delay, what was heard.
    GstRef<GstPad> sinkPad(gst_element_get_static_pad(sink.get(), "sink"));
    m->counting_ = PadProbe(sinkPad.get(), GST_PAD_PROBE_TYPE_BUFFER, countRendered, m.get());
    m->sink_ = std::move(sink);
    m->bus_.reset(gst_element_get_bus(m->pipeline_.get()));
    gst_element_set_state(m->pipeline_.get(), GST_STATE_PLAYING);
    const GstStateChangeReturn r =
        gst_element_get_state(m->pipeline_.get(), nullptr, nullptr, kOpenWait);
    GstMessageRef bad(gst_bus_pop_filtered(m->bus_.get(), GST_MESSAGE_ERROR));
    if (r != GST_STATE_CHANGE_SUCCESS || bad)
        return fail(bad ? errorText(bad.get(), "the sound output did not start")
                        : "the sound output did not start");
    CardMixer* self = m.get();
    m->busWatch_ = std::make_unique<BusWatch>(m->bus_.get(), [self] { self->drainBus(); });
    return m;
}

// UI thread: the bus notifier belongs to it. The stream itself is stopped
// by the reaper, and only once it has stopped is the mixer freed, so its
// streaming thread never runs on freed memory.
void CardMixer::retire(CardMixer* m)
{
    m->busWatch_.reset();
    Reaper::retire([m] {
        m->shutDown();
        delete m;
    });
}

// The reaper's thread; may wait as long as the sound server does.
void CardMixer::shutDown()
{
    if (pipeline_)
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    counting_.remove();
    if (pool_)
        gst_buffer_pool_set_active(pool_.get(), FALSE);
}

CardMixer::~CardMixer()
{
    if (slips_)
        qCDebug(lcSound) << "A card ran" << drift_.ppm() << "ppm from the system clock;" << slips_
                         << "frames slipped";
}

bool CardMixer::failed() const
{
    std::lock_guard lock(mutex_);
    return failed_;
}

std::string CardMixer::failure() const
{
    std::lock_guard lock(mutex_);
    return failure_;
}

int CardMixer::attach(GstAppSink* sink, const OutputLayout& route, TrackEvents events)
{
    std::lock_guard lock(mutex_);
    const int id = core_.add(std::make_unique<AppSinkSource>(sink), route.taps, route.feed.channels,
                             route.gain);
    events_[id] = std::move(events);
    if (!route.output.empty())
        VolumeWatch::follow(route.output, weak_from_this(), id);
    return id;
}

void CardMixer::detach(int track)
{
    std::lock_guard lock(mutex_);
    core_.remove(track);
    events_.erase(track);
    VolumeWatch::unfollow(this, track);
}

void CardMixer::start(int track, std::shared_ptr<StartGate> gate)
{
    gate->join(this, lead_);
    std::lock_guard lock(mutex_);
    core_.start(track, std::move(gate));
}

// UI thread. Production waits while the group gathers (the stream thread
// holds back its next chunk, within a bound), so no sample of any of its
// tracks is mixed between the first stop and the last.
void CardMixer::stopWithGroup(int track)
{
    std::lock_guard lock(mutex_);
    if (failed_) {
        core_.halt(track);
        return;
    }
    if (!core_.markStopping(track) || gathering_)
        return;
    gathering_ = true;
    gatherUntil_ = std::chrono::steady_clock::now() + kGatherLimit;
    QTimer::singleShot(0, [weak = weak_from_this()] {
        if (const auto m = weak.lock())
            m->closeStops();
    });
}

// Takes every gathered track out at the same sample. Mutex held.
void CardMixer::cutGathered()
{
    stopUntil_ = std::max(stopUntil_, core_.cutStopping());
    gathering_ = false;
    gathered_.notify_all();
}

// UI thread, when the event loop next runs after a stop: the group is whole.
// Waits once for the card to play what it still holds of the group.
void CardMixer::closeStops()
{
    std::int64_t until = -1;
    {
        std::lock_guard lock(mutex_);
        if (gathering_)
            cutGathered();
        until = std::exchange(stopUntil_, -1);
        if (failed_)
            return;
    }
    waitHeard(until);
}

void CardMixer::halt(int track)
{
    std::int64_t until = -1;
    {
        std::lock_guard lock(mutex_);
        until = core_.halt(track);
        if (failed_)
            return;
    }
    waitHeard(until);
}

// UI thread.
void CardMixer::waitHeard(std::int64_t until)
{
    if (until < 0)
        return;
    // Wait for the queued samples to be heard, but not for a stream that
    // has stopped moving (a suspended card, a stalled server): once a wait
    // has given up on it, later halts do not wait again until it moves, so
    // a STOP of eight tracks waits once, not eight times.
    using Clock = std::chrono::steady_clock;
    std::int64_t last = played();
    if (last == stalledAt_)
        return;
    auto lastMoved = Clock::now();
    while (last < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::int64_t now = played();
        if (now != last) {
            last = now;
            lastMoved = Clock::now();
        } else if (Clock::now() - lastMoved > kHaltMargin) {
            stalledAt_ = last;
            break;
        }
    }
}

void CardMixer::setGain(int track, double gain)
{
    std::lock_guard lock(mutex_);
    core_.setGain(track, gain);
}

void CardMixer::reset(int track)
{
    std::lock_guard lock(mutex_);
    core_.reset(track);
}

std::int64_t CardMixer::mixedFrames(int track) const
{
    std::lock_guard lock(mutex_);
    return core_.mixedFrames(track);
}

std::int64_t CardMixer::heardFrames(int track) const
{
    const std::int64_t p = played();
    std::lock_guard lock(mutex_);
    return core_.heardFrames(track, p);
}

bool CardMixer::finished(int track) const
{
    const std::int64_t p = played();
    std::lock_guard lock(mutex_);
    // A broken stream plays nothing more: what was mixed is all there is.
    return core_.finished(track, failed_ ? INT64_MAX : p);
}

// Stream thread: how much of what the sink took the server still holds.
// A network sink's is read from the sink's clock (where the server plays,
// the far end included): it holds ten times what a card does, and says so.
// A card is taken to hold what we ask of it, less the chunk in flight: its
// own report is only as fine as its block (a filter sink's is off by up to
// 4 ms, and always the same way), and the cards of one server hold alike,
// so cards keep starting together to the sample.
void CardMixer::readServerDelay()
{
    if (!layout_.network || !sink_ || !GST_IS_AUDIO_BASE_SINK(sink_.get()))
        return;
    GstAudioBaseSink* sink = GST_AUDIO_BASE_SINK(sink_.get());
    if (!sink->provided_clock)
        return;
    const GstClockTime t = gst_audio_clock_get_time(GST_AUDIO_CLOCK(sink->provided_clock));
    if (!GST_CLOCK_TIME_IS_VALID(t))
        return;
    std::lock_guard lock(mutex_);
    // A clock ahead of what was handed over (a stream that ran dry) has
    // played all of it, and no more.
    held_ = std::max<std::int64_t>(
        0, rendered_ -
               static_cast<std::int64_t>(gst_util_uint64_scale_int(t, layout_.rate, GST_SECOND)));
}

// What the card has played of our stream: what the sink took, less what
// the server still holds.
std::int64_t CardMixer::played(std::int64_t* taken) const
{
    std::lock_guard lock(mutex_);
    if (taken)
        *taken = rendered_;
    return std::max<std::int64_t>(0, rendered_ - held_);
}

GstPadProbeReturn CardMixer::countRendered(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    // A buffer is counted once the next one arrives: only then has the sink
    // handed all of it to the server.
    auto* m = static_cast<CardMixer*>(self);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const auto frameBytes = static_cast<gsize>(2 * m->layout_.sinkChannels.channels);
    std::lock_guard lock(m->mutex_);
    m->rendered_ += m->inRender_;
    m->inRender_ = buffer ? static_cast<std::int64_t>(gst_buffer_get_size(buffer) / frameBytes) : 0;
    return GST_PAD_PROBE_OK;
}

void CardMixer::onNeedData(GstAppSrc* src, guint, gpointer self)
{
    static_cast<CardMixer*>(self)->produce(src);
}

// Runs on the stream's thread whenever the sink can take more.
void CardMixer::produce(GstAppSrc* src)
{
    if (!raised_.exchange(true))
        raiseStreamThread();
    GstBuffer* pooled = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool_.get(), &pooled, nullptr) != GST_FLOW_OK)
        return; // the stream is shutting down
    GstBufferRef buffer(pooled);
    // When what is made now will be heard: now, plus what the sink and the
    // server still hold before it. Read together, so a wait for a gathering
    // stop group below moves neither.
    readServerDelay();
    std::int64_t taken = 0;
    const std::int64_t heard = played(&taken);
    const GstClockTime now = gst_clock_get_time(systemClock());
    std::int64_t at = 0;
    {
        std::unique_lock lock(mutex_);
        if (gathering_ && !gathered_.wait_until(lock, gatherUntil_, [&] { return !gathering_; }))
            cutGathered(); // the UI thread is held up: the group is cut as it is
        at = core_.produced();
        // A card whose clock runs apart from the system's slips a frame
        // now and then, so cards started together stay together. Its rate
        // is read from what it takes, which is exact: the server's play
        // position is smoothed by the client library and wanders by tens
        // of ppm over seconds.
        if (const int slip = drift_.update(now, taken)) {
            core_.slip(slip);
            ++slips_;
        }
        // When this chunk will be heard, from the readings of the last
        // moments rather than this one alone: a wake that came late says
        // the card is later than it is, and a start placed by it would be
        // heard up to a chunk early beside another card's.
        heardClock_.add(now, heard);
        const GstClockTime heardAt = std::max<GstClockTime>(now, heardClock_.timeOf(at));
        lead_ = heardAt - now;
        GstMapInfo map;
        if (gst_buffer_map(buffer.get(), &map, GST_MAP_WRITE)) {
            core_.mix(reinterpret_cast<std::int16_t*>(map.data), now, heardAt);
            gst_buffer_unmap(buffer.get(), &map);
        }
    }
    GST_BUFFER_PTS(buffer.get()) =
        gst_util_uint64_scale_int(static_cast<guint64>(at), GST_SECOND, layout_.rate);
    GST_BUFFER_DURATION(buffer.get()) = gst_util_uint64_scale_int(
        static_cast<guint64>(core_.chunkFrames()), GST_SECOND, layout_.rate);
    gst_app_src_push_buffer(src, buffer.release()); // takes the buffer
    sayHeardEnds(heard);
}

// Stream thread: tracks whose last sample the card had played by `heard`
// (as read for this chunk) are told so through the bus, which the UI
// thread hears.
void CardMixer::sayHeardEnds(std::int64_t heard)
{
    for (;;) {
        int track = 0;
        {
            std::lock_guard lock(mutex_);
            track = core_.takeHeardEnd(heard);
        }
        if (!track)
            return;
        gst_bus_post(bus_.get(),
                     gst_message_new_application(
                         GST_OBJECT(pipeline_.get()),
                         gst_structure_new(kDrained, "track", G_TYPE_INT, track, nullptr)));
    }
}

// UI thread, from the event loop.
void CardMixer::drainBus()
{
    // A callback may close the last track, and with it this mixer.
    const std::shared_ptr<CardMixer> keep = shared_from_this();
    bool broke = false;
    std::string why;
    while (GstMessageRef m{gst_bus_pop(bus_.get())}) {
        if (GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_APPLICATION) {
            const GstStructure* s = gst_message_get_structure(m.get());
            gint track = 0;
            if (s && gst_structure_has_name(s, kDrained) &&
                gst_structure_get_int(s, "track", &track))
                callBack(track, &TrackEvents::drained);
            continue;
        }
        if (GST_MESSAGE_TYPE(m.get()) != GST_MESSAGE_ERROR)
            continue;
        if (!broke)
            why = errorText(m.get());
        broke = true;
    }
    if (!broke)
        return;
    std::vector<int> ids;
    {
        std::lock_guard lock(mutex_);
        if (failed_)
            return;
        failed_ = true;
        failure_ = why;
        ids = core_.tracks();
    }
    // Each callback may close tracks, this one's or others'.
    for (int id : ids)
        callBack(id, &TrackEvents::failed);
}

// UI thread. The callback is taken out first: it may detach any track.
void CardMixer::callBack(int track, std::function<void()> TrackEvents::*which)
{
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        auto it = events_.find(track);
        if (it == events_.end())
            return;
        callback = it->second.*which;
    }
    if (callback)
        callback();
}

std::shared_ptr<CardMixer> MixerRegistry::mixerFor(const OutputLayout& layout,
                                                   const std::string& client, std::string* error)
{
    const std::string key = layout.sink + '/' + layout.device + '/' + std::to_string(layout.rate) +
                            '/' + std::to_string(layout.sinkChannels.channels) + '/' +
                            std::to_string(layout.sinkChannels.mask);
    if (auto existing = mixers_[key].lock(); existing && !existing->failed())
        return existing;
    auto fresh = CardMixer::open(layout, client, error);
    mixers_[key] = fresh;
    return fresh;
}

} // namespace mm
