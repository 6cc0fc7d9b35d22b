#include "platform/multimedia/GstEngine.h"

#include "platform/multimedia/CardMixer.h"
#include "platform/multimedia/DeviceSinks.h"
#include "platform/multimedia/GstHandles.h"
#include "platform/multimedia/OutputLayout.h"
#include "platform/multimedia/ProblemReport.h"
#include "platform/multimedia/Reaper.h"
#include "platform/multimedia/ServerQuery.h"
#include "platform/multimedia/SoundLog.h"
#include "platform/multimedia/WavHeader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <gst/audio/audio.h>
#include <gst/pbutils/pbutils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace mm {
namespace {

std::atomic<std::int64_t> g_openTimeoutMs{10000};

// How long the end of the program waits for card streams to close.
constexpr auto kExitBound = std::chrono::seconds(3);
// State changes that only wait for our own pipeline.
constexpr GstClockTime kStateWait = 5 * GST_SECOND;
// Sound only, and no converters of playbin's own before ours: they refuse
// a file whose channels have no positions before we can say what they are.
constexpr gint kPlayFlagAudio = 0x2;
constexpr gint kPlayFlagNativeAudio = 0x20;
// The resampler makes one buffer of each it is given, and a decoder hands
// over a few kilobytes at a time, so a file that claims a rate of a few
// samples a second would make buffers of gigabytes. No sound file is
// slower than this.
constexpr gint kLowestRate = 1000;
// A group's gate opens at the latest this long after its first play, should
// the event loop be held up.
constexpr GstClockTime kGateLimit = 500 * GST_MSECOND;
// How often the end of a draining stream is looked for, and how long at most.
constexpr int kDrainPollMs = 5;
constexpr std::int64_t kDrainLimitMs = 2000;

// The gate of the current group of plays. Every play asked for before the
// event loop next runs joins it: the plays of one GO ! (rewinds included,
// however long they take) start on the same sample of each card.
std::shared_ptr<StartGate> startGate()
{
    static std::shared_ptr<StartGate> gate;
    if (!gate || gate->open) {
        gate = std::make_shared<StartGate>();
        gate->latest = gst_clock_get_time(systemClock()) + kGateLimit;
        QTimer::singleShot(0, [g = gate] { g->open = true; });
    }
    return gate;
}

// A text the user reads, in their language where a translation has it;
// `arg` fills its %1.
std::string words(const char* english, const std::string& arg = {})
{
    QString t = QCoreApplication::translate("GstSession", english);
    if (t.contains(QLatin1String("%1")))
        t = t.arg(QString::fromStdString(arg));
    return t.toStdString();
}

bool hasFactory(const char* name)
{
    GstRef<GstElementFactory> f(gst_element_factory_find(name));
    return f != nullptr;
}

void tuneElement(GstBin*, GstBin*, GstElement* element, gpointer)
{
    // The synthesiser's default gain is far quieter than any other track.
    GstElementFactory* factory = gst_element_get_factory(element); // not a new reference
    if (factory && std::strcmp(GST_OBJECT_NAME(factory), "fluiddec") == 0)
        g_object_set(element, "synth-gain", 0.8, nullptr);
}

// One open device: a decoding pipeline whose samples wait in an app sink
// until the card's mixer takes them. The pipeline keeps running; playing,
// pausing and stopping only say whether the mixer takes its samples, so a
// track goes on from exactly where it stopped.
class GstSession : public MediaSession {
public:
    GstSession(GstRef<GstElement> pipeline, GstRef<GstElement> appSink, GstRef<GstElement> format,
               gulong tuneHandler, const OutputLayout& layout,
               std::shared_ptr<MixerRegistry> mixers, std::string path)
        : pipeline_(std::move(pipeline)), appSink_(std::move(appSink)), format_(std::move(format)),
          tuneHandler_(tuneHandler), bus_(gst_element_get_bus(pipeline_.get())), rate_(layout.rate),
          mixers_(std::move(mixers)), layout_(layout), path_(std::move(path))
    {
        askLength();
        GstQueryRef q(gst_query_new_seeking(GST_FORMAT_TIME));
        if (gst_element_query(pipeline_.get(), q.get())) {
            gboolean seekable = FALSE;
            gst_query_parse_seeking(q.get(), nullptr, &seekable, nullptr, nullptr);
            seekable_ = seekable;
        }
    }

    ~GstSession() override
    {
        leaveMixer();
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

    // Sends the track to the card that plays `layout`; UI thread.
    MCIERROR route(const OutputLayout& layout, std::string* detail)
    {
        std::string why;
        std::shared_ptr<CardMixer> mixer = mixers_->mixerFor(layout, clientName(), &why);
        if (!mixer) {
            connectAfresh(); // the next try connects afresh
            if (detail)
                *detail = why;
            return MCIERR_NO_OUTPUT_DEVICE;
        }
        const bool wasPlaying = state_ == PlayState::Playing;
        const bool ended = atEnd_;
        halt(PlayState::Stopped);
        bool ok = true;
        if (!delivers(layout.rate, layout.feed)) {
            // The samples must be made anew in the new format, from here on.
            const GstClockTime at = ended ? 0 : positionNs();
            leaveMixer();
            gst_element_set_state(pipeline_.get(), GST_STATE_READY);
            GstCaps* caps = rawCaps(layout.rate, layout.feed);
            g_object_set(format_.get(), "caps", caps, nullptr);
            gst_caps_unref(caps);
            rate_ = layout.rate;
            gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
            ok = waitForState();
            startFrames_ = 0;
            if (ok && at > 0 && seekable_)
                ok = seekTo(at);
            eosSeen_ = false;
        } else {
            leaveMixer();
        }
        mixer_ = std::move(mixer);
        layout_ = layout;
        track_ = mixer_->attach(GST_APP_SINK(appSink_.get()), layout, [this] { mixerFailed(); });
        atEnd_ = ended;
        if (wasPlaying && ok)
            play();
        return ok ? 0 : MCIERR_HARDWARE;
    }

    PlayState state() const override { return state_; }
    bool atEnd() const override { return atEnd_; }
    std::int64_t lengthMs() const override
    {
        // Some decoders (a constant-bitrate MP3 without a seek header)
        // know the length only once they have read part of the file.
        if (lengthMs_ <= 0)
            askLength();
        return lengthMs_;
    }

    std::int64_t positionMs() const override
    {
        const std::int64_t length = lengthMs();
        if (atEnd_)
            return length;
        const auto ms = static_cast<std::int64_t>(positionNs() / GST_MSECOND);
        return length > 0 ? std::min(ms, length) : ms;
    }

    void play() override
    {
        if (state_ == PlayState::Playing)
            return;
        if (!mixer_ || mixer_->failed()) {
            // Not routed yet, or the card's stream broke (its server went
            // away): the stream is opened anew, on a fresh connection, since
            // the old one may still point at the server that went.
            if (mixer_)
                connectAfresh();
            std::string why;
            if (route(layout_, &why) != 0 || !mixer_) {
                reportProblem(
                    words(QT_TRANSLATE_NOOP("GstSession", "There is no sound output to play %1 on"),
                          fileName()) +
                    (why.empty() ? std::string() : " (" + why + ")"));
                return;
            }
        }
        mixer_->start(track_, startGate());
        state_ = PlayState::Playing;
        if (eosSeen_)
            drainTimer_->start();
    }

    // The user's own stops: those of one STOP take their tracks out together.
    void pause() override { halt(PlayState::Paused, true); }
    void stop() override { halt(PlayState::Stopped, true); }

    MCIERROR seekToStart() override
    {
        halt(PlayState::Stopped);
        const bool ok = seekTo(0);
        atEnd_ = false;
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
        outputName_ =
            device ? device->name : words(QT_TRANSLATE_NOOP("GstSession", "the default output"));
        std::string why;
        ServerAnswer answer = ServerAnswer::Answered;
        std::optional<OutputLayout> layout =
            describeOutput(device ? device->id : "", &why, &answer);
        if (!layout && (answer == ServerAnswer::Absent || !hasFactory("pulsesink")) &&
            (DeviceSinks::any() || !hasFactory("pulsesink"))) {
            // No PulseAudio server: the device's own element, or the
            // system's default player.
            layout = defaultPlayerLayout();
            if (device && DeviceSinks::has(device->id))
                layout->device = device->id;
        }
        if (!layout) {
            qCWarning(lcSound).noquote()
                << "Cannot route to"
                << QString::fromStdString(device ? device->name : "the default") << ":"
                << QString::fromStdString(why);
            return MCIERR_NO_OUTPUT_DEVICE;
        }
        return route(*layout, nullptr);
    }

private:
    // Whether the decoder already hands over samples in this format.
    bool delivers(int rate, const ChannelLayout& feed) const
    {
        GstRef<GstPad> pad(gst_element_get_static_pad(appSink_.get(), "sink"));
        GstCaps* caps = pad ? gst_pad_get_current_caps(pad.get()) : nullptr;
        if (!caps)
            return false;
        GstAudioInfo info;
        const bool known = gst_audio_info_from_caps(&info, caps);
        gst_caps_unref(caps);
        if (!known || info.rate != rate || info.channels != feed.channels)
            return false;
        if (feed.channels == 1)
            return true;
        guint64 mask = 0;
        return gst_audio_channel_positions_to_mask(info.position, info.channels, FALSE, &mask) &&
               mask == feed.mask;
    }

    GstClockTime positionNs() const
    {
        const std::int64_t heard = mixer_ ? mixer_->heardFrames(track_) : 0;
        return gst_util_uint64_scale_int(static_cast<guint64>(startFrames_ + heard), GST_SECOND,
                                         rate_);
    }

    std::string fileName() const
    {
        const auto slash = path_.find_last_of('/');
        return slash == std::string::npos ? path_ : path_.substr(slash + 1);
    }

    void askLength() const
    {
        gint64 duration = 0;
        if (gst_element_query_duration(pipeline_.get(), GST_FORMAT_TIME, &duration) && duration > 0)
            lengthMs_ = duration / GST_MSECOND;
    }

    void leaveMixer()
    {
        if (!mixer_)
            return;
        mixer_->halt(track_);
        startFrames_ += mixer_->mixedFrames(track_);
        mixer_->detach(track_);
        mixer_.reset();
        track_ = 0;
    }

    void mixerFailed()
    {
        if (state_ != PlayState::Playing)
            return;
        const std::string why = mixer_ ? mixer_->failure() : std::string();
        reportProblem(
            words(QT_TRANSLATE_NOOP("GstSession", "The sound output \"%1\" stopped"), outputName_) +
            (why.empty() ? std::string() : " (" + why + ")"));
        halt(PlayState::Stopped);
        if (onFinished) {
            auto callback = onFinished;
            callback(false); // last: it may close this session
        }
    }

    // Flushes the decoder and starts it afresh at `at`; streams that cannot
    // seek (MIDI) start again from the beginning by being opened anew.
    bool seekTo(GstClockTime at)
    {
        bool done = seekable_ &&
                    gst_element_seek_simple(
                        pipeline_.get(), GST_FORMAT_TIME,
                        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                        static_cast<gint64>(at));
        if (!done) {
            at = 0;
            gst_element_set_state(pipeline_.get(), GST_STATE_READY);
            gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
        }
        const bool ok = waitForState();
        while (GstMessageRef m{gst_bus_pop_filtered(bus_.get(), GST_MESSAGE_EOS)}) {
        }
        if (mixer_)
            mixer_->reset(track_);
        startFrames_ = static_cast<std::int64_t>(
            gst_util_uint64_scale_int(at, static_cast<gint>(rate_), GST_SECOND));
        eosSeen_ = false;
        if (drainTimer_)
            drainTimer_->stop();
        return ok;
    }

    void halt(PlayState to, bool withGroup = false)
    {
        if (state_ == PlayState::Playing && mixer_) {
            if (withGroup)
                mixer_->stopWithGroup(track_);
            else
                mixer_->halt(track_);
        }
        if (drainTimer_)
            drainTimer_->stop();
        state_ = to;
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
                // The last samples are with the mixer; they are still to be heard.
                eosSeen_ = true;
                eosAt_.start();
                if (state_ == PlayState::Playing)
                    drainTimer_->start();
            } else if (GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_ERROR) {
                GError* raw = nullptr;
                gst_message_parse_error(m.get(), &raw, nullptr);
                GErrorRef error(raw);
                qCWarning(lcSound).noquote()
                    << "Playback stopped:" << (error ? error->message : "unknown error");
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
        const bool heardAll = mixer_ && mixer_->finished(track_);
        if (!heardAll && eosAt_.elapsed() < kDrainLimitMs)
            return;
        drainTimer_->stop();
        halt(PlayState::Stopped);
        atEnd_ = true;
        if (onFinished) {
            auto callback = onFinished;
            callback(true); // last: it may close this session
        }
    }

    GstRef<GstElement> pipeline_;
    GstRef<GstElement> appSink_;
    GstRef<GstElement> format_;
    gulong tuneHandler_ = 0;
    GstRef<GstBus> bus_;
    int rate_ = 48000;
    std::shared_ptr<MixerRegistry> mixers_;
    std::shared_ptr<CardMixer> mixer_;
    OutputLayout layout_;
    int track_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTimer> drainTimer_;
    QElapsedTimer eosAt_;
    PlayState state_ = PlayState::Stopped;
    bool atEnd_ = false;
    bool eosSeen_ = false;
    bool seekable_ = false;
    std::int64_t startFrames_ = 0;      // source frames before what the mixer counts
    mutable std::int64_t lengthMs_ = 0; // 0 while the decoder does not know it
    std::string outputName_ = words(QT_TRANSLATE_NOOP("GstSession", "the default output"));
    std::string path_;
};

OpenResult failure(MCIERROR error, std::string detail = {})
{
    OpenResult r;
    r.error = error;
    r.detail = std::move(detail);
    return r;
}

OpenResult classifyError(GstMessage* message, const std::string& missing)
{
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr);
    GErrorRef error(raw);
    if (!error)
        return failure(MCIERR_INVALID_FILE);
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

// Runs on the decoder's thread, on the format a file decodes to. A plain
// WAV with more than eight channels says nothing of where they go, and the
// converter refuses such caps; said to be unpositioned, they are folded
// down like any other. A rate too low to be sound is refused: the format
// is not taken, so the open fails as for any file we cannot play.
GstPadProbeReturn checkDecodedFormat(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps); // not a new reference
    const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    gint channels = 0, rate = 0;
    if (s && gst_structure_has_name(s, "audio/x-raw") && gst_structure_get_int(s, "rate", &rate) &&
        rate < kLowestRate)
        return GST_PAD_PROBE_DROP;
    if (!s || !gst_structure_has_name(s, "audio/x-raw") ||
        gst_structure_has_field(s, "channel-mask") ||
        !gst_structure_get_int(s, "channels", &channels) || channels <= 2)
        return GST_PAD_PROBE_OK;
    GstCaps* said = gst_caps_copy(caps);
    gst_caps_set_simple(said, "channel-mask", GST_TYPE_BITMASK, guint64{0}, nullptr);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(said);
    gst_caps_unref(said);
    gst_event_unref(event);
    return GST_PAD_PROBE_OK;
}

// Whether the file must be read as a stream to open in time.
bool readAsStream(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char head[4096];
    in.read(head, sizeof head);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return !ec && wavNeedsStreamedRead(
                      std::string_view(head, static_cast<std::size_t>(in.gcount())), size);
}

// The end of a decoding pipeline: samples in the card's rate, in whatever
// channels the file has until a route asks for others, held for the mixer.
GstRef<GstElement> makeHoldingSink(int rate, GstRef<GstElement>& appSink,
                                   GstRef<GstElement>& format)
{
    GstRef<GstElement> bin = adoptFloating(gst_bin_new("to-mixer"));
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* resample = gst_element_factory_make("audioresample", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!bin || !convert || !resample || !filter || !sink) {
        for (GstElement* e : {convert, resample, filter, sink})
            if (e)
                gst_object_unref(gst_object_ref_sink(e));
        return {};
    }

    GstCaps* caps =
        gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                            G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, rate, nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    // The mixer takes samples as the card needs them; a few buffers wait.
    g_object_set(sink, "sync", FALSE, "max-buffers", 8u, "drop", FALSE, "enable-last-sample", FALSE,
                 nullptr);
    gst_bin_add_many(GST_BIN(bin.get()), convert, resample, filter, sink, nullptr);
    gst_element_link_many(convert, resample, filter, sink, nullptr);
    GstRef<GstPad> pad(gst_element_get_static_pad(convert, "sink"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, checkDecodedFormat, nullptr,
                      nullptr);
    gst_element_add_pad(bin.get(), gst_ghost_pad_new("sink", pad.get()));
    appSink.reset(GST_ELEMENT(gst_object_ref(sink)));
    format.reset(GST_ELEMENT(gst_object_ref(filter)));
    return bin;
}

// Runs off the UI thread: everything here may block on the file system or
// on the sound server.
OpenResult openBlocking(const std::string& path, GstClockTime timeout,
                        std::shared_ptr<MixerRegistry> mixers, bool othersListed)
{
    if (OpenResult bad = checkFile(path); bad.error)
        return bad;

    GError* rawError = nullptr;
    GCharRef uri(gst_filename_to_uri(path.c_str(), &rawError));
    GErrorRef uriError(rawError);
    if (!uri)
        return failure(MCIERR_FILE_NOT_FOUND);
    if (readAsStream(path) && hasFactory("pushfilesrc")) {
        const std::string plain = uri.get();
        uri.reset(g_strdup(("pushfile" + plain.substr(plain.find(':'))).c_str()));
    }

    // Until it is routed, a track is meant for the default output.
    std::string why;
    ServerAnswer answer = ServerAnswer::Answered;
    std::optional<OutputLayout> layout = describeOutput("", &why, &answer);
    if (!layout) {
        // Outputs that other providers listed play without a server.
        if (hasFactory("pulsesink") && !(answer == ServerAnswer::Absent && othersListed)) {
            connectAfresh();
            return failure(MCIERR_NO_OUTPUT_DEVICE, why);
        }
        layout = defaultPlayerLayout();
    }

    GstRef<GstElement> pipeline = adoptFloating(gst_element_factory_make("playbin", nullptr));
    if (!pipeline)
        return failure(MCIERR_MISSING_DECODER, "playbin");
    GstRef<GstElement> appSink, format;
    GstRef<GstElement> sink = makeHoldingSink(layout->rate, appSink, format);
    if (!sink)
        return failure(MCIERR_MISSING_DECODER, "audioconvert");
    // Even told to play sound only, playbin tries video sinks for a file
    // with pictures, and some open a display or crash: ours takes them and
    // shows nothing.
    GstRef<GstElement> noPictures = adoptFloating(gst_element_factory_make("fakesink", nullptr));
    if (!noPictures)
        return failure(MCIERR_MISSING_DECODER, "fakesink");
    g_object_set(noPictures.get(), "sync", FALSE, "async", FALSE, nullptr);
    g_object_set(pipeline.get(), "uri", uri.get(), "flags", kPlayFlagAudio | kPlayFlagNativeAudio,
                 "audio-sink", sink.get(), "video-sink", noPictures.get(), nullptr);
    const gulong tune =
        g_signal_connect(pipeline.get(), "deep-element-added", G_CALLBACK(tuneElement), nullptr);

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
            OpenResult r = classifyError(m.get(), missing);
            teardown();
            return r;
        }
        break; // prerolled
    }
    gint audioStreams = 0, videoStreams = 0;
    g_object_get(pipeline.get(), "n-audio", &audioStreams, "n-video", &videoStreams, nullptr);
    if (audioStreams <= 0) {
        teardown();
        return failure(MCIERR_INVALID_FILE,
                       videoStreams > 0 ? words(QT_TRANSLATE_NOOP("GstSession",
                                                                  "it holds pictures but no sound"))
                                        : "");
    }
    // From now on it decodes ahead, as far as the holding sink lets it.
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    OpenResult ok;
    ok.session =
        std::make_unique<GstSession>(std::move(pipeline), std::move(appSink), std::move(format),
                                     tune, *layout, std::move(mixers), path);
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

GstEngine::GstEngine() : mixers_(std::make_shared<MixerRegistry>())
{
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
        GErrorRef e(raw);
        qCCritical(lcSound).noquote() << "GStreamer could not start:" << (e ? e->message : "");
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

GstEngine::~GstEngine()
{
    if (!Reaper::drain(kExitBound))
        qCWarning(lcSound) << "The sound server did not let go of an output in time; leaving it";
}

std::vector<OutputDevice> GstEngine::outputDevices()
{
    // The sound server is asked with a bound of our own: the device
    // monitor's pulse provider would wait for a stalled server forever.
    DeviceSinks::clear();
    std::vector<ServerOutput> listed;
    std::string why;
    switch (listOutputs(listed, &why)) {
    case ServerAnswer::Answered: {
        std::vector<OutputDevice> out;
        for (ServerOutput& o : listed)
            out.push_back({std::move(o.description), std::move(o.name)});
        return out;
    }
    case ServerAnswer::Silent:
        qCWarning(lcSound) << "The sound server does not answer; no outputs are listed";
        return {};
    case ServerAnswer::Absent:
        break;
    }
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
        if (out.id.empty())
            out.id = out.name;
        if (!isPulse)
            DeviceSinks::add(out.id, device);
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
    std::thread([job, path, timeout, mixers = mixers_, others = DeviceSinks::any()] {
        OpenResult r = openBlocking(path, static_cast<GstClockTime>(timeout.count()) * GST_MSECOND,
                                    mixers, others);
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
