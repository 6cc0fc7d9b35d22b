/*
 * Plays what a CardEngine renders through a GStreamer pipeline running from appsrc through
 * conversion and resampling to a sink. start() builds it and asks for playback; poll() or
 * waitReady() later notices that it plays or that its bus carries an error. The pipeline's own
 * demand drives the rendering: each need-data callback services the engine for one chunk, which
 * gets a pooled buffer through space() and hands it on through write(). The frame position passes
 * from one callback to the next in made_, which the streaming thread alone touches.
 */
#include "platform/multimedia/card/GstCardStream.h"

#include "platform/multimedia/gst/BusWatch.h"
#include "platform/multimedia/gst/DeviceSinks.h"
#include "platform/multimedia/gst/GstHandles.h"
#include "platform/multimedia/gst/RawFormat.h"
#include "platform/multimedia/gst/StreamPriority.h"

#include <gst/app/gstappsrc.h>

#include <atomic>

namespace mm {
namespace {

constexpr int kChunksPerSecond = 400;
constexpr guint kPooled = 8; // chunks in flight: after these, nothing is allocated

class GstCardStream final : public CardStream, private CardEngine::Output {
public:
    GstCardStream(const OutputLayout& layout, int fadeFrames) : layout_(layout)
    {
        CardEngine::Config config;
        config.channels = layout.sinkChannels.channels;
        config.rate = layout.rate;
        // At 48000 Hz a chunk is 120 frames, or 2.5 ms; at 44100 the division drops the fraction
        // and gives 110. The lower bound keeps a rate under 400 from giving empty chunks.
        config.chunkFrames = std::max(1, layout.rate / kChunksPerSecond);
        config.fadeFrames = fadeFrames;
        // With chunks of 120 frames this is 960, the length of all the pooled buffers together.
        config.holdFrames = config.chunkFrames * static_cast<int>(kPooled);
        config.rewrites = false;
        engine_ = std::make_unique<CardEngine>(config);
    }
    ~GstCardStream() override { shutDown(); }

    // Window's thread: the sink starts; it is ready once it plays.
    bool start(std::string* error)
    {
        pipeline_ = adoptFloating(gst_pipeline_new("card-stream"));
        GstRef<GstElement> src = makeElement("appsrc");
        GstRef<GstElement> sink = !layout_.device.empty()
                                      ? adoptFloating(DeviceSinks::make(layout_.device))
                                      : makeElement("autoaudiosink");
        GstRef<GstElement> convert = makeElement("audioconvert");
        GstRef<GstElement> resample = makeElement("audioresample");
        if (!pipeline_ || !src || !sink || !convert || !resample) {
            *error = "a GStreamer element for sound output is missing";
            return false;
        }
        const int chunk = engine_->config().chunkFrames;
        // Two bytes for each 16-bit sample: 120 stereo frames take 480 bytes.
        const gsize chunkBytes = static_cast<gsize>(chunk) * 2 * layout_.sinkChannels.channels;
        const GstCapsRef caps(rawCaps(layout_.rate, layout_.sinkChannels));
        // The queue limit is one chunk, so little sound waits ahead of the sink. Blocking must
        // stay off because write() pushes from the streaming thread, the same one that empties the
        // queue: it would wait for itself.
        g_object_set(src.get(), "caps", caps.get(), "format", GST_FORMAT_TIME, "is-live", FALSE,
                     "max-bytes", static_cast<guint64>(chunkBytes), "block", FALSE, nullptr);
        GstAppSrcCallbacks callbacks{};
        callbacks.need_data = onNeedData;
        gst_app_src_set_callbacks(GST_APP_SRC(src.get()), &callbacks, this, nullptr);
        pool_.reset(gst_buffer_pool_new());
        GstStructure* config = gst_buffer_pool_get_config(pool_.get());
        // The final 0 sets no upper limit, so an acquire that finds the pool empty allocates a
        // buffer instead of waiting.
        gst_buffer_pool_config_set_params(config, caps.get(), static_cast<guint>(chunkBytes),
                                          kPooled, 0);
        if (!gst_buffer_pool_set_config(pool_.get(), config) ||
            !gst_buffer_pool_set_active(pool_.get(), TRUE)) {
            *error = "no memory for the sound output's buffers";
            return false;
        }
        // The sink takes buffers as they come rather than holding each until its timestamp.
        g_object_set(sink.get(), "sync", FALSE, nullptr);
        GstBin* bin = GST_BIN(pipeline_.get());
        gst_bin_add_many(bin, src.get(), convert.get(), resample.get(), sink.get(), nullptr);
        if (!gst_element_link_many(src.get(), convert.get(), resample.get(), sink.get(), nullptr)) {
            *error = "the sound output does not take our format";
            return false;
        }
        // Fixes the pipeline's clock, which GStreamer could otherwise take from the sink. It is
        // the same clock onNeedData reads for the engine.
        gst_pipeline_use_clock(GST_PIPELINE(pipeline_.get()), systemClock());
        bus_.reset(gst_element_get_bus(pipeline_.get()));
        // Only an immediate refusal shows here. The change usually completes later, and look()
        // finds out how it ended.
        if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            GstMessageRef bad(gst_bus_pop_filtered(bus_.get(), GST_MESSAGE_ERROR));
            *error = bad ? errorText(bad.get(), "the sound output did not start")
                         : "the sound output did not start";
            return false;
        }
        return true;
    }

    bool waitReady(std::chrono::milliseconds bound) override
    {
        look(static_cast<GstClockTime>(bound.count()) * GST_MSECOND);
        return ready();
    }

    void wake() override {} // the sink asks for every chunk itself

    // The reaper's thread; may wait as long as the sink does.
    void shutDown() override
    {
        // Reaching NULL ends the streaming thread, so no callback can use this object or its pool
        // afterwards. The pipeline is then dropped, which lets the destructor call this again
        // after the reaper.
        if (pipeline_)
            gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        if (pool_)
            gst_buffer_pool_set_active(pool_.get(), FALSE);
        pipeline_.reset();
    }

    // Window's thread: an error on the pipeline's bus breaks the stream.
    void poll() override { look(0); }

private:
    // Window's thread: whether the sink plays yet (waiting up to `wait`
    // for it), or failed.
    void look(GstClockTime wait)
    {
        if (!bus_ || failed())
            return;
        bool broken = false;
        if (!ready()) {
            const GstStateChangeReturn r =
                gst_element_get_state(pipeline_.get(), nullptr, nullptr, wait);
            // A change still under way gives neither success nor failure, so the stream stays
            // unready and the next look asks again.
            if (r == GST_STATE_CHANGE_SUCCESS)
                becomeReady();
            broken = r == GST_STATE_CHANGE_FAILURE;
        }
        const char* fallback = ready() ? "unknown error" : "the sound output did not start";
        // The bus is read even when the state change succeeded, and its message is preferred to
        // the fallback because it names the cause.
        if (GstMessageRef bad{gst_bus_pop_filtered(bus_.get(), GST_MESSAGE_ERROR)})
            fail(errorText(bad.get(), fallback).c_str());
        else if (broken)
            fail(fallback);
    }

    static void onNeedData(GstAppSrc* src, guint, gpointer self)
    {
        auto* s = static_cast<GstCardStream*>(self);
        s->src_ = src;
        if (!s->raised_.exchange(true))
            raiseStreamThread();
        // What went before was handed on whole: this sink is taken to have
        // played it, as it holds no more than the chunks in flight.
        const std::int64_t made = s->made_;
        // made_ advances only in write(): with 120-frame chunks the first call covers frames 0 to
        // 120, the next 120 to 240.
        s->engine_->service(gst_clock_get_time(systemClock()), made, made,
                            made + s->engine_->config().chunkFrames, *s);
    }

    std::int64_t space(std::int64_t, std::int64_t frames, std::int16_t** samples) override
    {
        GstBuffer* pooled = nullptr;
        if (gst_buffer_pool_acquire_buffer(pool_.get(), &pooled, nullptr) != GST_FLOW_OK)
            return 0; // shutting down
        buffer_.reset(pooled);
        if (!gst_buffer_map(buffer_.get(), &map_, GST_MAP_WRITE)) {
            buffer_.reset();
            return 0;
        }
        *samples = reinterpret_cast<std::int16_t*>(map_.data);
        // A buffer holds one chunk, so a request for 300 frames is granted 120. It stays mapped in
        // buffer_ until write() takes it.
        return std::min<std::int64_t>(frames, engine_->config().chunkFrames);
    }

    void write(std::int64_t frame, std::int64_t frames) override
    {
        gst_buffer_unmap(buffer_.get(), &map_);
        // Computed from the absolute frame, so rounding does not build up: frame 120 at 48000 Hz
        // is stamped 2,500,000 ns.
        GST_BUFFER_PTS(buffer_.get()) =
            gst_util_uint64_scale_int(static_cast<guint64>(frame), GST_SECOND, layout_.rate);
        GST_BUFFER_DURATION(buffer_.get()) =
            gst_util_uint64_scale_int(static_cast<guint64>(frames), GST_SECOND, layout_.rate);
        gst_app_src_push_buffer(src_, buffer_.release()); // takes the buffer
        made_ = frame + frames;
    }

    const OutputLayout layout_;
    GstRef<GstElement> pipeline_;
    GstRef<GstBus> bus_;
    GstRef<GstBufferPool> pool_;
    std::atomic<bool> raised_{false};
    // The streaming thread only.
    GstAppSrc* src_ = nullptr;
    GstBufferRef buffer_;
    GstMapInfo map_{};
    std::int64_t made_ = 0;
};

} // namespace

std::unique_ptr<CardStream> openGstCardStream(const OutputLayout& layout, int fadeFrames,
                                              std::string* error)
{
    auto stream = std::make_unique<GstCardStream>(layout, fadeFrames);
    std::string why;
    // Success means only that the start was accepted; the caller still has to poll or wait for
    // ready(). On failure the half-built stream is shut down by its destructor.
    if (!stream->start(&why)) {
        if (error)
            *error = why;
        return nullptr;
    }
    return stream;
}

} // namespace mm
