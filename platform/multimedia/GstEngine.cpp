#include "platform/multimedia/GstEngine.h"

#include "platform/multimedia/GstHandles.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <gst/pbutils/pbutils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace mm {
namespace {

std::atomic<std::int64_t> g_openTimeoutMs{10000};
// pulsesink shares one server connection per client name, and keeps using it
// after the server has gone. Each loss of the server moves new streams to a
// fresh name, so they connect anew once it is back.
std::atomic<int> g_connectionGeneration{0};

std::string clientName()
{
    const int generation = g_connectionGeneration;
    return generation == 0 ? std::string("Tambrel")
                           : "Tambrel (" + std::to_string(generation) + ")";
}

// State changes that only wait for our own pipeline.
constexpr GstClockTime kStateWait = 5 * GST_SECOND;
constexpr gint kPlayFlagAudio = 0x2;
// Plays asked for within this long of each other start as one group.
constexpr GstClockTime kStartLead = 10 * GST_MSECOND;
constexpr GstClockTime kJoinMargin = 2 * GST_MSECOND;
// How often the end of a draining stream is looked for, and how long at most.
constexpr int kDrainPollMs = 5;
constexpr std::int64_t kDrainLimitMs = 2000;

GstClock* systemClock()
{
    static GstClock* clock = gst_system_clock_obtain(); // kept for the process's life
    return clock;
}

// The moment the current group of plays is released. Every play asked for
// before it joins, so tracks started by one GO ! hand the sound server their
// first samples together, and it starts them in the same block.
GstClockTime groupStartTime()
{
    static GstClockTime start = 0;
    const GstClockTime now = gst_clock_get_time(systemClock());
    if (start < now + kJoinMargin)
        start = now + kStartLead;
    return start;
}

bool hasFactory(const char* name)
{
    GstRef<GstElementFactory> f(gst_element_factory_find(name));
    return f != nullptr;
}

bool isInside(GstObject* object, GstElement* container)
{
    for (GstObject* o = object; o; o = GST_OBJECT_PARENT(o))
        if (o == GST_OBJECT(container))
            return true;
    return false;
}

void tuneElement(GstBin*, GstBin*, GstElement* element, gpointer)
{
    // The synthesiser's default gain is far quieter than any other track.
    GstElementFactory* factory = gst_element_get_factory(element); // not a new reference
    if (factory && std::strcmp(GST_OBJECT_NAME(factory), "fluiddec") == 0)
        g_object_set(element, "synth-gain", 0.8, nullptr);
}

// One open device. The sink does not sync to a clock: it hands the sound
// server samples as fast as the stream takes them, and the server uncorks the
// stream once its buffer is full, so a start sounds at once and whole, with
// no sample dropped as "late". The pipeline runs on the system clock only so
// that its running time tells how long the track has been playing.
class GstSession : public MediaSession {
public:
    GstSession(GstRef<GstElement> pipeline, GstRef<GstElement> sink, gulong tuneHandler)
        : pipeline_(std::move(pipeline)), sink_(std::move(sink)), tuneHandler_(tuneHandler),
          bus_(gst_element_get_bus(pipeline_.get()))
    {
        gint64 duration = 0;
        if (gst_element_query_duration(pipeline_.get(), GST_FORMAT_TIME, &duration) && duration > 0)
            lengthMs_ = duration / GST_MSECOND;
        GstQueryRef q(gst_query_new_seeking(GST_FORMAT_TIME));
        if (gst_element_query(pipeline_.get(), q.get())) {
            gboolean seekable = FALSE;
            gst_query_parse_seeking(q.get(), nullptr, &seekable, nullptr, nullptr);
            seekable_ = seekable;
        }
        isPulse_ = std::strcmp(G_OBJECT_TYPE_NAME(sink_.get()), "GstPulseSink") == 0;
        sinkPad_.reset(gst_element_get_static_pad(sink_.get(), "sink"));
        if (sinkPad_)
            probe_ = gst_pad_add_probe(sinkPad_.get(), GST_PAD_PROBE_TYPE_BUFFER, holdUntilStart,
                                       this, nullptr);
    }

    ~GstSession() override
    {
        releaseHeldBuffers();
        if (probe_)
            gst_pad_remove_probe(sinkPad_.get(), probe_);
        drainTimer_.reset();
        notifier_.reset();
        if (tuneHandler_)
            g_signal_handler_disconnect(pipeline_.get(), tuneHandler_);
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    }

    // Runs on the UI thread once the open has finished.
    void watchBus()
    {
        GPollFD fd{};
        gst_bus_get_pollfd(bus_.get(), &fd);
        notifier_ = std::make_unique<QSocketNotifier>(fd.fd, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                         [this] { drainBus(); });
        drainTimer_ = std::make_unique<QTimer>();
        drainTimer_->setInterval(kDrainPollMs);
        QObject::connect(drainTimer_.get(), &QTimer::timeout, drainTimer_.get(),
                         [this] { checkDrained(); });
    }

    PlayState state() const override { return state_; }
    bool atEnd() const override { return atEnd_; }
    std::int64_t lengthMs() const override { return lengthMs_; }

    std::int64_t positionMs() const override
    {
        if (atEnd_)
            return lengthMs_;
        const auto ms = static_cast<std::int64_t>((segmentStart_ + heard()) / GST_MSECOND);
        return lengthMs_ > 0 ? std::min(ms, lengthMs_) : ms;
    }

    void play() override
    {
        if (state_ == PlayState::Playing)
            return;
        const GstClockTime start = groupStartTime();
        {
            std::lock_guard lock(holdMutex_);
            holdUntil_ = start;
        }
        // Running time counts from the group's start, when the sound begins,
        // so it tells what has been heard.
        base_ = start - pausedRunning_;
        gst_element_set_base_time(pipeline_.get(), base_);
        gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
        state_ = PlayState::Playing;
        if (eosSeen_)
            drainTimer_->start();
    }

    void pause() override { halt(PlayState::Paused); }
    void stop() override { halt(PlayState::Stopped); }

    MCIERROR seekToStart() override
    {
        halt(PlayState::Stopped);
        bool done = seekable_ && gst_element_seek_simple(pipeline_.get(), GST_FORMAT_TIME,
                                                         GST_SEEK_FLAG_FLUSH, 0);
        if (!done) {
            // Unseekable streams (MIDI) start again by being opened anew.
            gst_element_set_state(pipeline_.get(), GST_STATE_READY);
            gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
        }
        const bool ok = waitForState();
        restartedAt(0);
        return ok ? 0 : MCIERR_HARDWARE;
    }

    MCIERROR seekToEnd() override
    {
        halt(PlayState::Stopped);
        atEnd_ = true;
        return 0;
    }

    MCIERROR setOutput(const OutputDevice* device) override
    {
        if (!isPulse_)
            return MCIERR_UNSUPPORTED_FUNCTION;
        const char* id = device ? device->id.c_str() : nullptr;
        if (state_ == PlayState::Playing) {
            // pulsesink moves a running stream at once.
            g_object_set(sink_.get(), "device", id, nullptr);
            return 0;
        }
        // A stream that waited corked on one output and was then moved to
        // another starts late, or not at all. So a stream that is not running
        // is made anew on its output instead, at the same place.
        const GstClockTime at = atEnd_ ? 0 : segmentStart_ + heard();
        const bool ended = atEnd_;
        releaseHeldBuffers();
        gst_element_set_state(pipeline_.get(), GST_STATE_READY);
        g_object_set(sink_.get(), "device", id, nullptr);
        gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
        bool ok = waitForState();
        const std::optional<bool> settled = ok && at > 0 ? restartAt(at) : std::nullopt;
        if (settled)
            ok = *settled;
        else
            restartedAt(0);
        atEnd_ = ended;
        return ok ? 0 : MCIERR_HARDWARE;
    }

private:
    // Runs on the streaming thread: the first buffer after a play waits for
    // the group's start. A buffer the sink already holds (the preroll) is
    // handed over at once, but the server only starts the stream once more
    // follow, so the start is still the group's.
    static GstPadProbeReturn holdUntilStart(GstPad*, GstPadProbeInfo*, gpointer self)
    {
        static_cast<GstSession*>(self)->waitForStart();
        return GST_PAD_PROBE_OK;
    }

    void waitForStart()
    {
        GstClockID id = nullptr;
        {
            std::lock_guard lock(holdMutex_);
            if (holdUntil_ == GST_CLOCK_TIME_NONE)
                return;
            id = gst_clock_new_single_shot_id(systemClock(), holdUntil_);
            holdUntil_ = GST_CLOCK_TIME_NONE;
            holdId_ = id;
        }
        gst_clock_id_wait(id, nullptr);
        std::lock_guard lock(holdMutex_);
        holdId_ = nullptr;
        gst_clock_id_unref(id);
    }

    // Never leave a streaming thread waiting across a state change.
    void releaseHeldBuffers()
    {
        std::lock_guard lock(holdMutex_);
        holdUntil_ = GST_CLOCK_TIME_NONE;
        if (holdId_)
            gst_clock_id_unschedule(holdId_);
    }

    // What has been heard of the current segment: running time, which is
    // frozen while paused.
    GstClockTime heard() const
    {
        if (state_ != PlayState::Playing)
            return pausedRunning_;
        const GstClockTime now = gst_clock_get_time(systemClock());
        return now > base_ ? now - base_ : 0;
    }

    void restartedAt(GstClockTime at)
    {
        while (GstMessageRef m{gst_bus_pop_filtered(bus_.get(), GST_MESSAGE_EOS)}) {
        }
        segmentStart_ = at;
        pausedRunning_ = 0;
        atEnd_ = false;
        eosSeen_ = false;
        if (drainTimer_)
            drainTimer_->stop();
    }

    void halt(PlayState to)
    {
        // After its end a stream is left running, so its last samples are
        // heard; it is paused here, at the next command.
        GstState current = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
        gst_element_get_state(pipeline_.get(), &current, &pending, 0);
        releaseHeldBuffers();
        if (current == GST_STATE_PLAYING || pending == GST_STATE_PLAYING) {
            if (state_ == PlayState::Playing)
                pausedRunning_ = heard();
            gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
            waitForState();
            if (!eosSeen_)
                restartFromWhatWasHeard();
        }
        if (drainTimer_)
            drainTimer_->stop();
        state_ = to;
    }

    // A paused stream still holds samples the server has not played, and
    // when it resumes, the sink skips as many further on. So the stream is
    // made to start afresh from what was heard: a later start then sounds
    // at once and whole, like a first one.
    void restartFromWhatWasHeard() { restartAt(segmentStart_ + pausedRunning_); }

    // Flushes the stream and starts it afresh at `at`. Nothing, when the
    // stream cannot seek; otherwise whether it settled there in time.
    std::optional<bool> restartAt(GstClockTime at)
    {
        if (!seekable_ ||
            !gst_element_seek_simple(
                pipeline_.get(), GST_FORMAT_TIME,
                static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                static_cast<gint64>(at)))
            return std::nullopt;
        const bool settled = waitForState();
        restartedAt(at);
        return settled;
    }

    bool waitForState()
    {
        return gst_element_get_state(pipeline_.get(), nullptr, nullptr, kStateWait) !=
               GST_STATE_CHANGE_FAILURE;
    }

    void drainBus()
    {
        bool failed = false;
        while (GstMessageRef m{gst_bus_pop(bus_.get())}) {
            if (GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_EOS && !eosSeen_) {
                // The last samples are handed over; they are still to be heard.
                eosSeen_ = true;
                eosAt_.start();
                if (state_ == PlayState::Playing)
                    drainTimer_->start();
            } else if (GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_ERROR) {
                if (isInside(GST_MESSAGE_SRC(m.get()), sink_.get()))
                    ++g_connectionGeneration;
                GError* raw = nullptr;
                gst_message_parse_error(m.get(), &raw, nullptr);
                GErrorRef error(raw);
                g_warning("Playback stopped: %s", error ? error->message : "unknown error");
                if (state_ == PlayState::Playing) {
                    halt(PlayState::Stopped);
                    failed = true;
                }
            }
        }
        // Last: the callback may close this very session.
        if (failed && onFinished) {
            auto callback = onFinished;
            callback(false);
        }
    }

    void checkDrained()
    {
        if (state_ != PlayState::Playing || !eosSeen_)
            return;
        const bool heardAll =
            lengthMs_ > 0 &&
            segmentStart_ + heard() >= static_cast<GstClockTime>(lengthMs_) * GST_MSECOND;
        if (!heardAll && eosAt_.elapsed() < kDrainLimitMs)
            return;
        drainTimer_->stop();
        state_ = PlayState::Stopped;
        atEnd_ = true;
        if (onFinished) {
            auto callback = onFinished;
            callback(true); // last: it may close this session
        }
    }

    GstRef<GstElement> pipeline_;
    GstRef<GstElement> sink_;
    gulong tuneHandler_ = 0;
    GstRef<GstBus> bus_;
    GstRef<GstPad> sinkPad_;
    gulong probe_ = 0;
    std::mutex holdMutex_;
    GstClockTime holdUntil_ = GST_CLOCK_TIME_NONE; // guarded by holdMutex_
    GstClockID holdId_ = nullptr;                  // guarded by holdMutex_
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTimer> drainTimer_;
    QElapsedTimer eosAt_;
    PlayState state_ = PlayState::Stopped;
    bool atEnd_ = false;
    bool eosSeen_ = false;
    bool seekable_ = false;
    bool isPulse_ = false;
    GstClockTime segmentStart_ = 0;  // media time at which running time 0 lies
    GstClockTime pausedRunning_ = 0; // running time heard when last halted
    GstClockTime base_ = 0;
    std::int64_t lengthMs_ = 0;
};

OpenResult failure(MCIERROR error, std::string detail = {})
{
    OpenResult r;
    r.error = error;
    r.detail = std::move(detail);
    return r;
}

OpenResult classifyError(GstMessage* message, GstElement* sink, const std::string& missing)
{
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr);
    GErrorRef error(raw);
    if (!error)
        return failure(MCIERR_INVALID_FILE);
    if (isInside(GST_MESSAGE_SRC(message), sink)) {
        ++g_connectionGeneration; // the next try connects afresh
        return failure(MCIERR_NO_OUTPUT_DEVICE, error->message);
    }
    if (!missing.empty() ||
        g_error_matches(error.get(), GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN) ||
        g_error_matches(error.get(), GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND))
        return failure(MCIERR_MISSING_DECODER, missing);
    if (error->domain == GST_RESOURCE_ERROR) {
        switch (error->code) {
        case GST_RESOURCE_ERROR_NOT_FOUND:
            return failure(MCIERR_FILE_NOT_FOUND);
        case GST_RESOURCE_ERROR_NOT_AUTHORIZED:
            return failure(MCIERR_ACCESS_DENIED);
        default:
            return failure(MCIERR_FILE_READ, error->message);
        }
    }
    return failure(MCIERR_INVALID_FILE);
}

OpenResult checkFile(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return failure(MCIERR_FILE_NOT_FOUND);
        if (errno == EACCES)
            return failure(MCIERR_ACCESS_DENIED);
        return failure(MCIERR_FILE_READ, std::strerror(errno));
    }
    // A FIFO or device would block the pipeline inside its state change.
    if (!S_ISREG(st.st_mode))
        return failure(MCIERR_NOT_A_FILE);
    if (::access(path.c_str(), R_OK) != 0)
        return failure(MCIERR_ACCESS_DENIED);
    return {};
}

// Runs off the UI thread: everything here may block on the file system.
OpenResult openBlocking(const std::string& path, GstClockTime timeout)
{
    if (OpenResult bad = checkFile(path); bad.error)
        return bad;

    GError* rawError = nullptr;
    GCharRef uri(gst_filename_to_uri(path.c_str(), &rawError));
    GErrorRef uriError(rawError);
    if (!uri)
        return failure(MCIERR_FILE_NOT_FOUND);

    GstRef<GstElement> pipeline = adoptFloating(gst_element_factory_make("playbin", nullptr));
    if (!pipeline)
        return failure(MCIERR_MISSING_DECODER, "playbin");
    const bool pulse = hasFactory("pulsesink");
    GstRef<GstElement> sink =
        adoptFloating(gst_element_factory_make(pulse ? "pulsesink" : "autoaudiosink", nullptr));
    if (!sink)
        return failure(MCIERR_NO_OUTPUT_DEVICE);
    if (pulse) {
        // Syncing to a clock drops the first samples of a stream that starts
        // after waiting corked; see GstSession.
        g_object_set(sink.get(), "sync", FALSE, "client-name", clientName().c_str(), nullptr);
    }
    g_object_set(pipeline.get(), "uri", uri.get(), "flags", kPlayFlagAudio, "audio-sink",
                 sink.get(), nullptr);
    const gulong tune =
        g_signal_connect(pipeline.get(), "deep-element-added", G_CALLBACK(tuneElement), nullptr);
    gst_pipeline_use_clock(GST_PIPELINE(pipeline.get()), systemClock());
    // Base times are ours (see GstSession::play).
    gst_element_set_start_time(pipeline.get(), GST_CLOCK_TIME_NONE);

    GstRef<GstBus> bus(gst_element_get_bus(pipeline.get()));
    auto teardown = [&] {
        g_signal_handler_disconnect(pipeline.get(), tune);
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    };
    gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);

    std::string missing;
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout / GST_USECOND);
    for (;;) {
        const gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0) {
            teardown();
            return failure(MCIERR_TIMED_OUT);
        }
        GstMessageRef m(gst_bus_timed_pop_filtered(
            bus.get(), static_cast<GstClockTime>(left) * GST_USECOND,
            static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE |
                                        GST_MESSAGE_ELEMENT)));
        if (!m)
            continue;
        if (GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_ELEMENT) {
            if (gst_is_missing_plugin_message(m.get()) && missing.empty()) {
                GCharRef d(gst_missing_plugin_message_get_description(m.get()));
                missing = d ? d.get() : "";
            }
            continue;
        }
        if (GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_ERROR) {
            // The first error says what went wrong; later ones are generic.
            OpenResult r = classifyError(m.get(), sink.get(), missing);
            teardown();
            return r;
        }
        break; // prerolled
    }
    gint audioStreams = 0;
    g_object_get(pipeline.get(), "n-audio", &audioStreams, nullptr);
    if (audioStreams <= 0) {
        teardown();
        return failure(MCIERR_INVALID_FILE);
    }
    OpenResult ok;
    ok.session = std::make_unique<GstSession>(std::move(pipeline), std::move(sink), tune);
    return ok;
}

struct OpenJob {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    OpenResult result;
};

} // namespace

GstEngine::GstEngine()
{
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
        GErrorRef e(raw);
        g_warning("GStreamer could not start: %s", e ? e->message : "");
    }
}

void GstEngine::setOpenTimeout(std::chrono::milliseconds timeout)
{
    g_openTimeoutMs = timeout.count();
}

std::chrono::milliseconds GstEngine::openTimeout()
{
    return std::chrono::milliseconds(g_openTimeoutMs.load());
}

std::vector<OutputDevice> GstEngine::outputDevices()
{
    std::vector<OutputDevice> pulse, others;
    GstRef<GstDeviceMonitor> monitor(gst_device_monitor_new());
    // We choose among providers ourselves: the pulse one, where a server
    // answers, can move a playing stream to another output at once.
    g_object_set(monitor.get(), "show-all", TRUE, nullptr);
    gst_device_monitor_add_filter(monitor.get(), "Audio/Sink", nullptr);
    if (!gst_device_monitor_start(monitor.get()))
        return {};
    GstObjectList devices(gst_device_monitor_get_devices(monitor.get()));
    gst_device_monitor_stop(monitor.get());

    for (GList* l = devices.get(); l; l = l->next) {
        GstDevice* device = GST_DEVICE(l->data);
        GCharRef name(gst_device_get_display_name(device));
        OutputDevice out;
        out.name = name ? name.get() : "";
        const bool isPulse = std::strcmp(G_OBJECT_TYPE_NAME(device), "GstPulseDevice") == 0;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
            gchar* id = nullptr;
            g_object_get(device, "internal-name", &id, nullptr);
            GCharRef owned(id);
            out.id = id ? id : "";
        }
        auto& list = isPulse ? pulse : others;
        const bool seen = std::any_of(list.begin(), list.end(), [&](const OutputDevice& d) {
            return (!out.id.empty() && d.id == out.id) || (out.id.empty() && d.name == out.name);
        });
        if (!seen)
            list.push_back(std::move(out));
    }
    return pulse.empty() ? others : pulse;
}

OpenResult GstEngine::open(const std::string& path)
{
    const auto timeout = openTimeout();
    auto job = std::make_shared<OpenJob>();
    std::thread([job, path, timeout] {
        OpenResult r = openBlocking(path, static_cast<GstClockTime>(timeout.count()) * GST_MSECOND);
        std::unique_lock lock(job->mutex);
        if (job->abandoned)
            return; // nobody waits; r's pipeline is torn down on this thread
        job->result = std::move(r);
        job->finished = true;
        job->done.notify_all();
    }).detach();

    std::unique_lock lock(job->mutex);
    // The worker has its own bound; ours adds a margin for its teardown and
    // covers a file system call that never returns.
    if (!job->done.wait_for(lock, timeout + std::chrono::seconds(2),
                            [&] { return job->finished; })) {
        job->abandoned = true;
        return failure(MCIERR_TIMED_OUT);
    }
    OpenResult r = std::move(job->result);
    if (r.session)
        static_cast<GstSession*>(r.session.get())->watchBus();
    return r;
}

} // namespace mm
