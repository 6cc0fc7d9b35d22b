#include "platform/multimedia/card/PulseCardStream.h"

#include "platform/multimedia/gst/LayoutMath.h"
#include "platform/multimedia/gst/SoundLog.h"
#include "platform/multimedia/gst/StreamPriority.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace mm {
namespace {

// The grain of a rewrite and of a stop: 1 ms. A start lands on its exact
// sample inside a chunk, so this costs nothing in precision.
constexpr int kChunksPerSecond = 1000;
// What the user asks is rendered from the server's read position plus this:
// the time our write takes to reach the server's queue, and the server's
// main thread to take it there, on a loaded machine too (with 2 ms a fade
// was now and then cut by what was queued before, under load).
constexpr int kMarginUs = 6000;
// A network sink takes from our queue in large bites: the margin is wider.
constexpr int kNetworkMarginUs = 20000;
// What the sink itself is asked to hold before our queue: the queue is what
// can be written over, the sink's own part cannot, so it is kept short
// (3 ms). The server gives a sink half of the target less two requests,
// and asks for more each time a request's worth was read: requests of
// 50 ms keep it from waking us hundreds of times a second for data we
// have already written.
constexpr int kSinkUs = 3000;
constexpr int kRequestUs = 50000;
// A sink that carries its sound to another machine is asked for a target
// of 150 ms (it keeps about half) in requests of 2 ms: with less, its
// stream over a network with round trips of a few milliseconds runs dry
// and falls behind by hundreds, and with longer requests its reports of
// what it holds lag behind.
constexpr int kNetworkTargetUs = 150000;
constexpr int kNetworkRequestUs = 2000;
// What one run of the thread writes again at most: 5 ms.
constexpr int kPiecesPerSecond = 200;
// How fast the memory of a slow run fades, a run at a time.
constexpr double kSlowFade = 0.99;
// How fast the memory of a slow server fades, an answer (50 ms) at a time:
// by half in about two seconds.
constexpr double kServerSlowFade = 0.98;
// How often the thread tops the stream up, with the long hold; with the
// short one it follows the server's requests.
constexpr int kTopUpUs = 20000;
constexpr int kShortTopUpUs = 2500;
constexpr int kShortRequestUs = 2000;
// How often the thread asks where the server is; between answers it
// reckons by the clock, but not for longer than this, so a stalled server
// is not written to without end.
constexpr int kTimingUs = 50000;
constexpr std::int64_t kReckonUs = 150000;
// The hold's bounds where it is set from outside.
constexpr int kMinHoldMs = 10;
constexpr int kMaxHoldMs = 2000;

std::uint64_t steadyNs()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

class PulseCardStream final : public CardStream, private CardEngine::Output {
public:
    PulseCardStream(const OutputLayout& layout, std::string client, int fadeFrames)
        : layout_(layout), client_(std::move(client)), fadeFrames_(fadeFrames),
          frameBytes_(2 * layout.sinkChannels.channels), loop_(pa_mainloop_new())
    {
    }

    ~PulseCardStream() override
    {
        shutDown();
        if (loop_)
            pa_mainloop_free(loop_);
    }

    // Window's thread: the stream's thread opens it from here on.
    bool start(std::string* error)
    {
        if (!loop_) {
            *error = "no memory for the sound output";
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    bool waitReady(std::chrono::milliseconds bound) override
    {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, bound, [&] { return ready() || failed(); }) && ready();
    }

    void wake() override
    {
        if (loop_)
            pa_mainloop_wakeup(loop_); // safe from any thread
    }

    void shutDown() override
    {
        quit_.store(true);
        wake();
        if (thread_.joinable())
            thread_.join();
    }

private:
    // The stream's thread from here on.
    void run()
    {
        pthread_setname_np(pthread_self(), "tambrel-card");
        raiseStreamThread();
        pa_mainloop_api* api = pa_mainloop_get_api(loop_);
        context_ = pa_context_new(api, client_.c_str());
        if (!context_ ||
            pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            failOpen(context_ ? pa_strerror(pa_context_errno(context_))
                              : "no memory for the sound output");
        } else {
            pa_context_set_state_callback(context_, onContextState, this);
        }
        std::uint64_t nextTopUp = 0, nextTiming = 0;
        while (!quit_.load()) {
            const std::uint64_t now = steadyNs();
            const std::uint64_t due = std::min(nextTopUp, nextTiming);
            const int timeout = failed() || !ready() ? 50000
                                : due > now          ? static_cast<int>((due - now) / 1000)
                                                     : 0;
            if (pa_mainloop_prepare(loop_, timeout) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0)
                break;
            if (!ready() || failed())
                continue;
            const std::uint64_t t = steadyNs();
            if (t >= nextTiming) {
                if (pa_operation* o = pa_stream_update_timing_info(stream_, nullptr, nullptr))
                    pa_operation_unref(o);
                nextTiming = t + kTimingUs * 1000ull;
            }
            if (t >= nextTopUp || more_ || engine_->commandsWaiting()) {
                if (!more_)
                    nextTopUp = t + static_cast<std::uint64_t>(topUpUs_) * 1000;
                service(t);
            }
        }
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }

    void failOpen(const char* why)
    {
        fail(why);
        std::lock_guard lock(mutex_);
        opened_.notify_all();
    }

    static void onContextState(pa_context* c, void* self)
    {
        auto* s = static_cast<PulseCardStream*>(self);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            if (pa_operation* o = pa_context_get_server_info(c, onServerInfo, s))
                pa_operation_unref(o);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            s->failOpen(pa_strerror(pa_context_errno(c)));
            break;
        default:
            break;
        }
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* self)
    {
        static_cast<PulseCardStream*>(self)->connectStream(info ? info->server_name : nullptr);
    }

    void connectStream(const char* serverName)
    {
        // pipewire-pulse takes a write over what it holds and never plays
        // it: there, what is asked goes at the end of a short queue.
        const bool rewrites = !serverName || !std::strstr(serverName, "PipeWire");
        const int hold = rewrites ? holdMs() : kShortHoldMs;
        static std::atomic<bool> said{false};
        if (!rewrites && !said.exchange(true))
            qCInfo(lcSound).noquote()
                << "The sound server (" << serverName
                << ") does not play what is written over its queue: each card holds" << hold
                << "ms, and what the user does is heard that much later";
        topUpUs_ = rewrites ? kTopUpUs : kShortTopUpUs;

        CardEngine::Config config;
        config.channels = layout_.sinkChannels.channels;
        config.rate = layout_.rate;
        config.chunkFrames = std::max(1, layout_.rate / kChunksPerSecond);
        config.fadeFrames = fadeFrames_;
        config.holdFrames = static_cast<int>(static_cast<std::int64_t>(hold) * layout_.rate / 1000);
        config.marginFrames =
            static_cast<int>(static_cast<std::int64_t>(kMarginUs) * layout_.rate / 1000000);
        config.rewrites = rewrites;
        config.pieceFrames = layout_.rate / kPiecesPerSecond;
        engine_ = std::make_unique<CardEngine>(config);
        holdFrames_ = config.holdFrames;

        pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(layout_.rate),
                            static_cast<std::uint8_t>(layout_.sinkChannels.channels)};
        pa_channel_map map;
        pa_channel_map_init(&map);
        const std::vector<int> positions = serverMapOf(layout_.sinkChannels);
        map.channels = static_cast<std::uint8_t>(positions.size());
        for (std::size_t k = 0; k < positions.size() && k < PA_CHANNELS_MAX; ++k)
            map.map[k] = static_cast<pa_channel_position_t>(positions[k]);
        stream_ =
            pa_stream_new(context_, "Tambrel", &spec, pa_channel_map_valid(&map) ? &map : nullptr);
        if (!stream_) {
            failOpen(pa_strerror(pa_context_errno(context_)));
            return;
        }
        pa_stream_set_state_callback(stream_, onStreamState, this);
        const auto bytes = [&](std::int64_t us) {
            return static_cast<std::uint32_t>(us * layout_.rate / 1000000 * frameBytes_);
        };
        pa_buffer_attr attr{};
        // The queue may hold the whole hold and more, although the server is
        // told a short target: it asks for nothing while we hold more, and
        // gives the sink only a short part of its own.
        attr.maxlength = bytes((hold + 500) * 1000ll);
        attr.tlength = !rewrites         ? bytes(hold * 1000ll)
                       : layout_.network ? bytes(kNetworkTargetUs)
                                         : bytes(2 * kRequestUs + 2 * kSinkUs);
        attr.minreq = !rewrites         ? bytes(kShortRequestUs)
                      : layout_.network ? bytes(kNetworkRequestUs)
                                        : bytes(kRequestUs);
        attr.prebuf = 0; // a queue that runs dry goes on in time, not late
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // A stream whose sink goes is ended, never moved: a cue must not be
        // heard on an output it was not sent to (the default, at full level).
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                           PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
        connectedNs_ = steadyNs();
        if (pa_stream_connect_playback(stream_, layout_.sink.c_str(), &attr, flags, nullptr,
                                       nullptr) < 0)
            failOpen(pa_strerror(pa_context_errno(context_)));
    }

    static void onStreamState(pa_stream* stream, void* self)
    {
        auto* s = static_cast<PulseCardStream*>(self);
        switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            s->begin();
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            s->failOpen(pa_strerror(pa_context_errno(s->context_)));
            break;
        default:
            break;
        }
    }

    // The stream runs: it is filled while still corked, then let go, so it
    // starts with its hold.
    void begin()
    {
        // How long the server took to make the stream is the first measure
        // of how long it takes our writes: a GO ! just after a load lands
        // where a loaded server still takes it in time.
        serverSlowNs_ = static_cast<double>(steadyNs() - connectedNs_);
        do
            service(steadyNs());
        while (more_ && !failed());
        if (pa_operation* o = pa_stream_cork(stream_, 0, nullptr, nullptr))
            pa_operation_unref(o);
        std::lock_guard lock(mutex_);
        becomeReady();
        opened_.notify_all();
    }

    // Where the server is, then the engine's turn. The server said, at an
    // instant of its own, how far it had read our stream and how much of
    // that its sink still held: what was heard then, reckoned on to now by
    // the clock. The sink takes what it plays in blocks, so what it has
    // read by now is at most what it was asked to hold beyond that.
    void service(std::uint64_t now)
    {
        more_ = false;
        std::int64_t reading = 0, heard = 0;
        const pa_timing_info* ti = pa_stream_get_timing_info(stream_);
        if (ti && !ti->read_index_corrupt) {
            // Our writes wait in the server's main thread as long as our
            // question did: on a loaded machine that is tens of ms, and a
            // command written closer than that to what the sink reads is
            // heard cut (its first part lands where the sink has been).
            if (pa_timeval_cmp(&ti->timestamp, &stamp_) != 0) {
                stamp_ = ti->timestamp;
                serverSlowNs_ = std::max(1000.0 * static_cast<double>(ti->transport_usec),
                                         serverSlowNs_ * kServerSlowFade);
            }
            const auto perUs = [&](std::int64_t us) { return us * layout_.rate / 1000000; };
            heard = ti->read_index / frameBytes_ - perUs(static_cast<std::int64_t>(ti->sink_usec));
            if (ti->playing)
                heard += perUs(std::min<std::int64_t>(
                    static_cast<std::int64_t>(pa_timeval_age(&ti->timestamp)), kReckonUs));
            heard = std::max<std::int64_t>(0, heard);
            const pa_usec_t inSink = std::max(ti->configured_sink_usec, ti->sink_usec);
            reading = std::max(ti->read_index / frameBytes_,
                               heard + perUs(static_cast<std::int64_t>(inSink)));
        }
        // A slow run (a loaded machine, a sanitizer's build) or a slow
        // server moves where commands land further on, so what is written
        // is still ahead of the sink when the server takes it.
        reading +=
            static_cast<std::int64_t>(slowNs_ + 2 * serverSlowNs_) * layout_.rate / 1'000'000'000;
        more_ = engine_->service(now, heard, reading, reading + holdFrames_, *this);
        const double took = static_cast<double>(steadyNs() - now);
        slowNs_ = std::max(2 * took, slowNs_ * kSlowFade);
    }

    std::int64_t space(std::int64_t, std::int64_t frames, std::int16_t** samples) override
    {
        void* data = nullptr;
        std::size_t nbytes = static_cast<std::size_t>(frames * frameBytes_);
        if (pa_stream_begin_write(stream_, &data, &nbytes) < 0 || !data)
            return 0;
        begun_ = data;
        *samples = static_cast<std::int16_t*>(data);
        return static_cast<std::int64_t>(nbytes) / frameBytes_;
    }

    void write(std::int64_t frame, std::int64_t frames) override
    {
        if (pa_stream_write(stream_, begun_, static_cast<std::size_t>(frames * frameBytes_),
                            nullptr, frame * frameBytes_, PA_SEEK_ABSOLUTE) < 0)
            fail(pa_strerror(pa_context_errno(context_)));
        begun_ = nullptr;
    }

    const OutputLayout layout_;
    const std::string client_;
    const int fadeFrames_;
    const int frameBytes_;
    pa_mainloop* loop_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::mutex mutex_; // with opened_: a Load's wait for the open
    std::condition_variable opened_;
    // The stream's thread only.
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    void* begun_ = nullptr;
    std::int64_t holdFrames_ = 0;
    int topUpUs_ = kTopUpUs;
    bool more_ = false;             // the engine has more to write at once
    double slowNs_ = 0;             // twice the longest recent run, fading
    double serverSlowNs_ = 0;       // the longest recent wait for the server's main thread, fading
    timeval stamp_{};               // of the last answer taken into serverSlowNs_
    std::uint64_t connectedNs_ = 0; // when the stream was asked for
};

} // namespace

int holdMs()
{
    static const int hold = [] {
        const char* v = std::getenv("TAMBREL_HOLD_MS");
        const int ms = v ? std::atoi(v) : 0;
        return ms > 0 ? std::clamp(ms, kMinHoldMs, kMaxHoldMs) : kHoldMs;
    }();
    return hold;
}

std::unique_ptr<CardStream> openPulseCardStream(const OutputLayout& layout,
                                                const std::string& client, int fadeFrames,
                                                std::string* error)
{
    auto stream = std::make_unique<PulseCardStream>(layout, client, fadeFrames);
    std::string why;
    if (!stream->start(&why)) {
        if (error)
            *error = why;
        return nullptr;
    }
    return stream;
}

} // namespace mm
