#include "platform/multimedia/gst/FileOpen.h"

#include "platform/multimedia/Words.h"
#include "platform/multimedia/gst/GstHandles.h"
#include "platform/multimedia/gst/GstSession.h"
#include "platform/multimedia/gst/LayoutMath.h"
#include "platform/multimedia/gst/ServerQuery.h"
#include "platform/multimedia/gst/WavHeader.h"

#include <gst/pbutils/pbutils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace mm {
namespace {

// Sound only, and no converters of playbin's own before ours: they refuse
// a file whose channels have no positions before we can say what they are.
constexpr gint kPlayFlagAudio = 0x2;
constexpr gint kPlayFlagNativeAudio = 0x20;
// The resampler makes one buffer of each it is given, and a decoder hands
// over a few kilobytes at a time, so a file that claims a rate of a few
// samples a second would make buffers of gigabytes. No sound file is
// slower than this.
constexpr gint kLowestRate = 1000;

// Synthesiser elements are far quieter than any other track at their
// default gain; connected as the pipeline's "deep-element-added".
void raiseSynthGain(GstBin*, GstBin*, GstElement* element, gpointer)
{
    GstElementFactory* factory = gst_element_get_factory(element); // not a new reference
    if (factory && std::strcmp(GST_OBJECT_NAME(factory), "fluiddec") == 0)
        g_object_set(element, "synth-gain", 0.8, nullptr);
}

OpenResult failure(Failure why, std::string detail = {})
{
    OpenResult r;
    r.failure = why;
    r.detail = std::move(detail);
    return r;
}

OpenResult classifyError(GstMessage* message, const std::string& missing)
{
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr); // the domain and code tell the kind
    GErrorRef error(raw);
    if (!error)
        return failure(Failure::InvalidFile);
    if (!missing.empty() ||
        g_error_matches(error.get(), GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN) ||
        g_error_matches(error.get(), GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND))
        return failure(Failure::MissingDecoder, missing);
    if (error->domain == GST_RESOURCE_ERROR) {
        switch (error->code) {
        case GST_RESOURCE_ERROR_NOT_FOUND:
            return failure(Failure::NotFound);
        case GST_RESOURCE_ERROR_NOT_AUTHORIZED:
            return failure(Failure::AccessDenied);
        default:
            return failure(Failure::ReadError, error->message);
        }
    }
    return failure(Failure::InvalidFile);
}

OpenResult checkFile(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return failure(Failure::NotFound);
        if (errno == EACCES)
            return failure(Failure::AccessDenied);
        return failure(Failure::ReadError, std::strerror(errno));
    }
    // A FIFO or device would block the pipeline inside its state change.
    if (!S_ISREG(st.st_mode))
        return failure(Failure::NotAFile);
    if (::access(path.c_str(), R_OK) != 0)
        return failure(Failure::AccessDenied);
    return {};
}

// Runs on the decoder's thread, on the format a file decodes to. A plain
// WAV with more than eight channels says nothing of where they go, and the
// converter refuses such caps; said to be unpositioned, they are folded
// down like any other. A rate too low to be sound is refused: the format
// is not taken, so the open fails, and the rate is kept in `tooLow` for
// the open to say why. Runs on a streaming thread.
GstPadProbeReturn checkDecodedFormat(GstPad*, GstPadProbeInfo* info, gpointer tooLow)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps); // not a new reference
    const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    gint channels = 0, rate = 0;
    if (s && gst_structure_has_name(s, "audio/x-raw") && gst_structure_get_int(s, "rate", &rate) &&
        rate < kLowestRate) {
        (*static_cast<std::shared_ptr<std::atomic<gint>>*>(tooLow))->store(rate);
        return GST_PAD_PROBE_DROP;
    }
    if (!s || !gst_structure_has_name(s, "audio/x-raw") ||
        gst_structure_has_field(s, "channel-mask") ||
        !gst_structure_get_int(s, "channels", &channels) || channels <= 2)
        return GST_PAD_PROBE_OK;
    const GstCapsRef said(gst_caps_copy(caps));
    gst_caps_set_simple(said.get(), "channel-mask", GST_TYPE_BITMASK, guint64{0}, nullptr);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(said.get());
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
                                   GstRef<GstElement>& format, PadProbe& formatCheck,
                                   const std::shared_ptr<std::atomic<gint>>& tooLow)
{
    GstRef<GstElement> bin = adoptFloating(gst_bin_new("to-mixer"));
    GstRef<GstElement> convert = makeElement("audioconvert");
    GstRef<GstElement> resample = makeElement("audioresample");
    GstRef<GstElement> filter = makeElement("capsfilter");
    GstRef<GstElement> sink = makeElement("appsink");
    if (!bin || !convert || !resample || !filter || !sink)
        return {};

    const GstCapsRef caps(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE",
                                              "layout", G_TYPE_STRING, "interleaved", "rate",
                                              G_TYPE_INT, rate, nullptr));
    g_object_set(filter.get(), "caps", caps.get(), nullptr);
    // The mixer takes samples as the card needs them; a few buffers wait.
    g_object_set(sink.get(), "sync", FALSE, "max-buffers", 8u, "drop", FALSE, "enable-last-sample",
                 FALSE, nullptr);
    gst_bin_add_many(GST_BIN(bin.get()), convert.get(), resample.get(), filter.get(), sink.get(),
                     nullptr);
    gst_element_link_many(convert.get(), resample.get(), filter.get(), sink.get(), nullptr);
    // The probe stays as long as its handle, and so does its share of
    // `tooLow`.
    GstRef<GstPad> pad(gst_element_get_static_pad(convert.get(), "sink"));
    PadProbe probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, checkDecodedFormat,
                   new std::shared_ptr<std::atomic<gint>>(tooLow),
                   [](gpointer p) { delete static_cast<std::shared_ptr<std::atomic<gint>>*>(p); });
    gst_element_add_pad(bin.get(), gst_ghost_pad_new("sink", pad.get()));
    appSink = std::move(sink);
    format = std::move(filter);
    formatCheck = std::move(probe);
    return bin;
}

} // namespace

bool playsWithoutServer(ServerAnswer answer, bool othersListed)
{
    return !hasFactory("pulsesink") || (answer == ServerAnswer::Absent && othersListed);
}

// Runs off the UI thread: everything here may block on the file system or
// on the sound server.
OpenResult openFile(const std::string& path, GstClockTime timeout,
                    std::shared_ptr<MixerRegistry> mixers, bool othersListed)
{
    if (OpenResult bad = checkFile(path); bad.failure != Failure::None)
        return bad;

    GError* rawError = nullptr;
    GCharRef uri(gst_filename_to_uri(path.c_str(), &rawError));
    GErrorRef uriError(rawError);
    if (!uri)
        return failure(Failure::NotFound);
    if (readAsStream(path) && hasFactory("pushfilesrc")) {
        const std::string plain = uri.get();
        uri.reset(g_strdup(("pushfile" + plain.substr(plain.find(':'))).c_str()));
    }

    // Until it is routed, a track is meant for the default output. What the
    // server said is kept for the route that follows the open.
    std::string why;
    ServerFacts facts;
    const ServerAnswer answer = askServer(facts, &why);
    std::optional<OutputLayout> layout;
    if (answer == ServerAnswer::Answered)
        layout = layoutOf(facts, "", &why);
    if (!layout) {
        if (!playsWithoutServer(answer, othersListed)) {
            connectAfresh();
            return failure(Failure::NoOutput, why);
        }
        layout = plainStereoLayout();
    }

    GstRef<GstElement> pipeline = makeElement("playbin");
    if (!pipeline)
        return failure(Failure::MissingDecoder, "playbin");
    GstRef<GstElement> appSink, format;
    PadProbe formatCheck;
    const auto tooLow = std::make_shared<std::atomic<gint>>(0);
    GstRef<GstElement> sink = makeHoldingSink(layout->rate, appSink, format, formatCheck, tooLow);
    if (!sink)
        return failure(Failure::MissingDecoder, "audioconvert");
    // Even told to play sound only, playbin tries video sinks for a file
    // with pictures, and some open a display or crash: ours takes them and
    // shows nothing.
    GstRef<GstElement> noPictures = makeElement("fakesink");
    if (!noPictures)
        return failure(Failure::MissingDecoder, "fakesink");
    g_object_set(noPictures.get(), "sync", FALSE, "async", FALSE, nullptr);
    g_object_set(pipeline.get(), "uri", uri.get(), "flags", kPlayFlagAudio | kPlayFlagNativeAudio,
                 "audio-sink", sink.get(), "video-sink", noPictures.get(), nullptr);
    SignalConnection synthGain(pipeline.get(), "deep-element-added", G_CALLBACK(raiseSynthGain),
                               nullptr);

    GstRef<GstBus> bus(gst_element_get_bus(pipeline.get()));
    auto teardown = [&] {
        synthGain.disconnect();
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    };
    gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);

    std::string missing;
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout / GST_USECOND);
    for (;;) {
        const gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0) {
            teardown();
            return failure(Failure::TimedOut);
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
            // A rate we refused fails the format's negotiation, which says
            // nothing of the rate.
            OpenResult r = tooLow->load() > 0
                               ? failure(Failure::RateTooLow, std::to_string(tooLow->load()))
                               : classifyError(m.get(), missing);
            teardown();
            return r;
        }
        break; // prerolled
    }
    gint audioStreams = 0, videoStreams = 0;
    g_object_get(pipeline.get(), "n-audio", &audioStreams, "n-video", &videoStreams, nullptr);
    if (audioStreams <= 0) {
        teardown();
        return failure(Failure::InvalidFile,
                       videoStreams > 0 ? words("GstSession",
                                                QT_TRANSLATE_NOOP("GstSession",
                                                                  "it holds pictures but no sound"))
                                        : "");
    }
    // From now on it decodes ahead, as far as the holding sink lets it.
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    OpenResult ok;
    SessionParts parts;
    parts.pipeline = std::move(pipeline);
    parts.appSink = std::move(appSink);
    parts.format = std::move(format);
    parts.formatCheck = std::move(formatCheck);
    parts.synthGain = std::move(synthGain);
    parts.layout = *layout;
    parts.mixers = std::move(mixers);
    parts.path = path;
    if (answer == ServerAnswer::Answered)
        parts.facts = std::move(facts);
    parts.factsAt = std::chrono::steady_clock::now();
    ok.session = makeSession(std::move(parts));
    return ok;
}

} // namespace mm
