#include "platform/multimedia/CardMixer.h"

#include "platform/multimedia/DeviceSinks.h"
#include "platform/multimedia/Reaper.h"

#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace mm {
namespace {

// The stream is handed 5 ms at a time and the server holds at most 40 ms of
// it: a start is heard that much after it is asked for.
constexpr int kChunksPerSecond = 200;
constexpr gint64 kBufferTimeUs = 40000;
constexpr gint64 kLatencyTimeUs = 5000;
constexpr GstClockTime kOpenWait = 5 * GST_SECOND;
// A halt waits for the queued sound to be heard, but never for a stream that
// has stopped moving.
constexpr auto kHaltMargin = std::chrono::milliseconds(250);
// How long the stream holds back while the stops of one STOP gather; the
// server holds 40 ms, so the card does not run dry.
constexpr auto kGatherLimit = std::chrono::milliseconds(20);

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

struct CardMixer::Track {
    GstRef<GstAppSink> sink;
    std::vector<OutputLayout::Tap> taps;
    int feedChannels = 1;
    double gain = 1.0;
    std::function<void()> onFailure;

    enum class Mode { Idle, Pending, Active } mode = Mode::Idle;
    bool stopping = false; // Active, and in the stop group that is gathering
    std::shared_ptr<const StartGate> gate;
    std::int64_t runStart = 0; // output frame of the current run's first sample
    std::int64_t runMixed = 0; // source frames mixed in the current run
    std::int64_t before = 0;   // source frames mixed in earlier runs
    bool drained = false;
    std::int64_t endFrame = -1; // output frame after the source's last sample

    std::vector<std::int16_t> held; // pulled from the source, not yet mixed
    std::size_t heldAt = 0;
};

CardMixer::CardMixer(const OutputLayout& layout) : layout_(layout)
{
    chunkFrames_ = std::max(1, layout_.rate / kChunksPerSecond);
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
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    const bool pulse = !layout.sink.empty();
    GstElement* sink = pulse ? gst_element_factory_make("pulsesink", nullptr)
                       : !layout.device.empty()
                           ? DeviceSinks::make(layout.device)
                           : gst_element_factory_make("autoaudiosink", nullptr);
    GstElement* convert = pulse ? nullptr : gst_element_factory_make("audioconvert", nullptr);
    GstElement* resample = pulse ? nullptr : gst_element_factory_make("audioresample", nullptr);
    if (!m->pipeline_ || !src || !sink || (!pulse && (!convert || !resample))) {
        for (GstElement* e : {src, sink, convert, resample})
            if (e)
                gst_object_unref(gst_object_ref_sink(e));
        return fail("a GStreamer element for sound output is missing");
    }
    m->sink_.reset(GST_ELEMENT(gst_object_ref(sink)));
    GstCaps* caps = rawCaps(layout.rate, layout.sinkChannels);
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", FALSE, "max-bytes",
                 static_cast<guint64>(m->chunkFrames_) * 2 * layout.sinkChannels.channels, "block",
                 FALSE, nullptr);
    gst_caps_unref(caps);
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = onNeedData;
    gst_app_src_set_callbacks(GST_APP_SRC(src), &callbacks, m.get(), nullptr);
    if (pulse)
        g_object_set(sink, "device", layout.sink.c_str(), "client-name", client.c_str(), "sync",
                     FALSE, "buffer-time", kBufferTimeUs, "latency-time", kLatencyTimeUs, nullptr);
    else
        g_object_set(sink, "sync", FALSE, nullptr);
    GstBin* bin = GST_BIN(m->pipeline_.get());
    gst_bin_add_many(bin, src, sink, nullptr);
    bool linked = false;
    if (pulse) {
        linked = gst_element_link(src, sink);
    } else {
        gst_bin_add_many(bin, convert, resample, nullptr);
        linked = gst_element_link_many(src, convert, resample, sink, nullptr);
    }
    if (!linked)
        return fail("the sound output does not take our format");
    gst_pipeline_use_clock(GST_PIPELINE(m->pipeline_.get()), systemClock());

    // Counting what reaches the sink tells, less its delay, what was heard.
    m->sinkPad_.reset(gst_element_get_static_pad(sink, "sink"));
    if (m->sinkPad_)
        m->probe_ = gst_pad_add_probe(m->sinkPad_.get(), GST_PAD_PROBE_TYPE_BUFFER, countRendered,
                                      m.get(), nullptr);
    m->bus_.reset(gst_element_get_bus(m->pipeline_.get()));
    gst_element_set_state(m->pipeline_.get(), GST_STATE_PLAYING);
    const GstStateChangeReturn r =
        gst_element_get_state(m->pipeline_.get(), nullptr, nullptr, kOpenWait);
    GstMessageRef bad(gst_bus_pop_filtered(m->bus_.get(), GST_MESSAGE_ERROR));
    if (r != GST_STATE_CHANGE_SUCCESS || bad) {
        std::string why = "the sound output did not start";
        if (bad) {
            GError* raw = nullptr;
            gst_message_parse_error(bad.get(), &raw, nullptr);
            GErrorRef e(raw);
            if (e)
                why = e->message;
        }
        return fail(why);
    }
    GPollFD fd{};
    gst_bus_get_pollfd(m->bus_.get(), &fd);
    m->notifier_ = std::make_unique<QSocketNotifier>(fd.fd, QSocketNotifier::Read);
    CardMixer* self = m.get();
    QObject::connect(m->notifier_.get(), &QSocketNotifier::activated, m->notifier_.get(),
                     [self] { self->drainBus(); });
    return m;
}

// UI thread: the bus notifier belongs to it. The stream itself is stopped
// by the reaper, and only once it has stopped is the mixer freed, so its
// streaming thread never runs on freed memory.
void CardMixer::retire(CardMixer* m)
{
    m->notifier_.reset();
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
    if (probe_)
        gst_pad_remove_probe(sinkPad_.get(), probe_);
    probe_ = 0;
}

CardMixer::~CardMixer() = default;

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

int CardMixer::attach(GstAppSink* sink, const OutputLayout& route, std::function<void()> onFailure)
{
    auto t = std::make_unique<Track>();
    t->sink.reset(GST_APP_SINK(gst_object_ref(sink)));
    t->taps = route.taps;
    t->feedChannels = route.feed.channels;
    t->gain = route.gain;
    t->onFailure = std::move(onFailure);
    std::lock_guard lock(mutex_);
    const int id = nextTrack_++;
    tracks_[id] = std::move(t);
    return id;
}

void CardMixer::detach(int track)
{
    std::unique_ptr<Track> gone;
    std::lock_guard lock(mutex_);
    auto it = tracks_.find(track);
    if (it == tracks_.end())
        return;
    gone = std::move(it->second);
    tracks_.erase(it);
}

void CardMixer::start(int track, std::shared_ptr<const StartGate> gate)
{
    std::lock_guard lock(mutex_);
    auto it = tracks_.find(track);
    if (it == tracks_.end())
        return;
    if (it->second->stopping) {
        // Stopped and started again before the stop took effect: it never
        // left the mix.
        it->second->stopping = false;
        return;
    }
    if (it->second->mode != Track::Mode::Idle)
        return;
    it->second->mode = Track::Mode::Pending;
    it->second->gate = std::move(gate);
}

// UI thread. Production waits while the group gathers (the stream thread
// holds back its next chunk, within a bound), so no sample of any of its
// tracks is mixed between the first stop and the last.
void CardMixer::stopWithGroup(int track)
{
    std::lock_guard lock(mutex_);
    auto it = tracks_.find(track);
    if (it == tracks_.end())
        return;
    Track& t = *it->second;
    if (t.mode == Track::Mode::Pending)
        t.mode = Track::Mode::Idle; // not started yet: nothing to take out
    if (t.mode != Track::Mode::Active || failed_)
        return halt(t);
    t.stopping = true;
    if (gathering_)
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
    for (auto& [id, t] : tracks_)
        if (t->stopping) {
            stopUntil_ = std::max(stopUntil_, t->runStart + t->runMixed);
            halt(*t);
        }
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

// Mutex held.
void CardMixer::halt(Track& t)
{
    t.stopping = false;
    if (t.mode == Track::Mode::Active) {
        t.before += t.runMixed;
        t.runMixed = 0;
    }
    t.mode = Track::Mode::Idle;
}

void CardMixer::halt(int track)
{
    std::int64_t until = -1;
    {
        std::lock_guard lock(mutex_);
        auto it = tracks_.find(track);
        if (it == tracks_.end())
            return;
        Track& t = *it->second;
        if (t.mode == Track::Mode::Active)
            until = t.runStart + t.runMixed;
        halt(t);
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

void CardMixer::reset(int track)
{
    std::lock_guard lock(mutex_);
    auto it = tracks_.find(track);
    if (it == tracks_.end())
        return;
    Track& t = *it->second;
    t.mode = Track::Mode::Idle;
    t.stopping = false;
    t.runMixed = t.before = 0;
    t.drained = false;
    t.endFrame = -1;
    t.held.clear();
    t.heldAt = 0;
}

std::int64_t CardMixer::mixedFrames(int track) const
{
    std::lock_guard lock(mutex_);
    auto it = tracks_.find(track);
    return it == tracks_.end() ? 0 : it->second->before + it->second->runMixed;
}

std::int64_t CardMixer::heardLocked(const Track& t, std::int64_t playedFrames) const
{
    if (t.mode != Track::Mode::Active)
        return t.before;
    if (t.stopping) // production waits for its cut, which comes after all it mixed
        return t.before + t.runMixed;
    return t.before + std::clamp<std::int64_t>(playedFrames - t.runStart, 0, t.runMixed);
}

std::int64_t CardMixer::heardFrames(int track) const
{
    const std::int64_t p = played();
    std::lock_guard lock(mutex_);
    auto it = tracks_.find(track);
    return it == tracks_.end() ? 0 : heardLocked(*it->second, p);
}

bool CardMixer::finished(int track) const
{
    const std::int64_t p = played();
    std::lock_guard lock(mutex_);
    auto it = tracks_.find(track);
    if (it == tracks_.end())
        return false;
    const Track& t = *it->second;
    return t.drained && (failed_ || p >= t.endFrame);
}

// What the card has played of our stream: what the sink took, less what
// the server still holds.
std::int64_t CardMixer::played() const
{
    std::int64_t delay = 0;
    if (sink_ && GST_IS_AUDIO_BASE_SINK(sink_.get())) {
        GstAudioRingBuffer* rb = GST_AUDIO_BASE_SINK(sink_.get())->ringbuffer;
        if (rb)
            delay = gst_audio_ring_buffer_delay(rb);
    }
    std::lock_guard lock(mutex_);
    return std::max<std::int64_t>(0, rendered_ - delay);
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
    const int channels = layout_.sinkChannels.channels;
    std::vector<std::int32_t> acc(static_cast<std::size_t>(chunkFrames_ * channels), 0);
    std::int64_t at = 0;
    {
        std::unique_lock lock(mutex_);
        if (gathering_ && !gathered_.wait_until(lock, gatherUntil_, [&] { return !gathering_; }))
            cutGathered(); // the UI thread is held up: the group is cut as it is
        at = produced_;
        const GstClockTime now = gst_clock_get_time(systemClock());
        for (auto& [id, t] : tracks_) {
            if (t->mode == Track::Mode::Pending && t->gate->isOpen(now)) {
                t->mode = Track::Mode::Active;
                t->runStart = produced_;
                t->runMixed = 0;
            }
            if (t->mode == Track::Mode::Active && !t->drained)
                mixInto(*t, acc, chunkFrames_);
        }
        produced_ += chunkFrames_;
    }
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, acc.size() * 2, nullptr);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        auto* out = reinterpret_cast<std::int16_t*>(map.data);
        for (std::size_t i = 0; i < acc.size(); ++i)
            out[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(acc[i], -32768, 32767));
        gst_buffer_unmap(buffer, &map);
    }
    GST_BUFFER_PTS(buffer) =
        gst_util_uint64_scale_int(static_cast<guint64>(at), GST_SECOND, layout_.rate);
    GST_BUFFER_DURATION(buffer) =
        gst_util_uint64_scale_int(static_cast<guint64>(chunkFrames_), GST_SECOND, layout_.rate);
    gst_app_src_push_buffer(src, buffer); // takes the buffer
}

// Adds up to `frames` of the track's source to the chunk. A source that has
// nothing yet leaves a gap and goes on after it; one at its end is done.
void CardMixer::mixInto(Track& t, std::vector<std::int32_t>& acc, int frames)
{
    const int channels = layout_.sinkChannels.channels;
    const int feed = t.feedChannels;
    const bool unity = t.gain == 1.0;
    int f = 0;
    while (f < frames) {
        if (t.heldAt >= t.held.size()) {
            GstSample* sample = gst_app_sink_try_pull_sample(t.sink.get(), 0);
            if (!sample) {
                if (gst_app_sink_is_eos(t.sink.get())) {
                    t.drained = true;
                    t.endFrame = produced_ + f;
                }
                break;
            }
            t.held.clear();
            t.heldAt = 0;
            GstBuffer* b = gst_sample_get_buffer(sample);
            GstMapInfo map;
            if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
                t.held.resize(map.size / 2);
                std::memcpy(t.held.data(), map.data, t.held.size() * 2);
                gst_buffer_unmap(b, &map);
            }
            gst_sample_unref(sample);
            continue;
        }
        const auto available =
            static_cast<int>((t.held.size() - t.heldAt) / static_cast<std::size_t>(feed));
        if (available == 0) {
            t.heldAt = t.held.size();
            continue;
        }
        const int take = std::min(available, frames - f);
        const std::int16_t* in = t.held.data() + t.heldAt;
        for (int k = 0; k < take; ++k) {
            std::int32_t* frame = acc.data() + static_cast<std::size_t>((f + k) * channels);
            for (const OutputLayout::Tap& tap : t.taps) {
                const std::int32_t s = in[k * feed + tap.from];
                frame[tap.to] += unity ? s : static_cast<std::int32_t>(s * t.gain);
            }
        }
        t.heldAt += static_cast<std::size_t>(take * feed);
        t.runMixed += take;
        f += take;
    }
    // Keep the run's start where its next sample will be heard.
    if (!t.drained)
        t.runStart = produced_ + frames - t.runMixed;
}

void CardMixer::drainBus()
{
    bool broke = false;
    std::string why;
    while (GstMessageRef m{gst_bus_pop(bus_.get())}) {
        if (GST_MESSAGE_TYPE(m.get()) != GST_MESSAGE_ERROR)
            continue;
        GError* raw = nullptr;
        gst_message_parse_error(m.get(), &raw, nullptr);
        GErrorRef e(raw);
        if (!broke && e)
            why = e->message;
        broke = true;
    }
    if (!broke)
        return;
    // A callback may close the last track, and with it this mixer.
    const std::shared_ptr<CardMixer> keep = shared_from_this();
    std::vector<int> ids;
    {
        std::lock_guard lock(mutex_);
        if (failed_)
            return;
        failed_ = true;
        failure_ = why;
        for (const auto& [id, t] : tracks_)
            ids.push_back(id);
    }
    // Each callback may close tracks, this one's or others'.
    for (int id : ids) {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex_);
            auto it = tracks_.find(id);
            if (it == tracks_.end())
                continue;
            callback = it->second->onFailure;
        }
        if (callback)
            callback();
    }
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
