#include "platform/multimedia/card/PwCardStream.h"

#include "platform/multimedia/gst/LayoutMath.h"
#include "platform/multimedia/gst/SoundLog.h"
#include "platform/multimedia/pw/PwPositions.h"
#include "platform/multimedia/pw/PwQuery.h"

#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/utils/result.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

// PipeWire's interface macros cast as C does.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace mm {
namespace {

// The grain of the mix: a power of two, so a quantum (one too) is a whole
// number of chunks and every card's commands land on the quantum's first
// frame. A start still lands on its exact sample inside a chunk.
constexpr int kChunkFrames = 16;
// The largest quantum the graph may ask for (PipeWire's own limit).
constexpr int kMaxQuantum = 8192;

// TAMBREL_QUANTUM sets another quantum (for the benchmarks), 32 to 8192.
int pipeWireQuantum()
{
    static const int quantum = [] {
        const char* v = std::getenv("TAMBREL_QUANTUM");
        const int q = v ? std::atoi(v) : 0;
        return q > 0 ? std::clamp(q, 32, kMaxQuantum) : kPipeWireQuantum;
    }();
    return quantum;
}

class PwCardStream final : public CardStream, private CardEngine::Output {
public:
    PwCardStream(const OutputLayout& layout, int fadeFrames)
        : layout_(layout), channels_(layout.sinkChannels.channels),
          frameBytes_(2 * layout.sinkChannels.channels),
          staging_(static_cast<std::size_t>((kMaxQuantum + kChunkFrames) * channels_))
    {
        CardEngine::Config config;
        config.channels = channels_;
        config.rate = layout.rate;
        config.chunkFrames = kChunkFrames;
        config.fadeFrames = fadeFrames;
        config.holdFrames = 2 * kMaxQuantum;
        config.marginFrames = 0;
        config.rewrites = false;
        config.pieceFrames = kMaxQuantum;
        // The graph says when each quantum is played: the newest reading is
        // the truth (one driver late by a cycle moves every card on it).
        config.heardWindow = 1;
        config.haltsAtInstant = true;
        engine_ = std::make_unique<CardEngine>(config);
    }

    ~PwCardStream() override { shutDown(); }

    // Window's thread: what opening takes (libpipewire reads its
    // configuration and loads its modules, tens of ms under a sanitizer)
    // is done on a thread of its own, so a GO ! that opens a card again
    // does not wait for it. What goes wrong there makes the stream failed.
    bool open(std::string* error)
    {
        usePipeWire();
        try {
            opener_ = std::thread([this] {
                std::string why;
                if (!openHere(&why))
                    fail(why.c_str());
            });
        } catch (const std::system_error& e) {
            return say(error, std::string("no thread for the sound output (") + e.what() + ")");
        }
        return true;
    }

    // Window's thread, for a Load only: a short sleep at a time, as the
    // data thread says it is ready by a flag alone.
    bool waitReady(std::chrono::milliseconds bound) override
    {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!ready() && !failed() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ready();
    }

private:
    // The opener's thread.
    bool openHere(std::string* error)
    {
        loop_ = pw_thread_loop_new("tambrel-card", nullptr);
        if (!loop_)
            return say(error, "no memory for the sound output");
        // The client's real-time configuration: the data thread that calls
        // process() is raised as far as the system grants.
        context_ =
            pw_context_new(pw_thread_loop_get_loop(loop_),
                           pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        if (!context_)
            return say(error, "libpipewire could not start (is its configuration installed?)");
        if (pw_thread_loop_start(loop_) < 0)
            return say(error, "no thread for the sound output");
        // Connecting sends the server our requests and waits for none of
        // its answers: a server that is there but does not answer holds
        // nothing here. The stream is ready once the graph has run it.
        pw_thread_loop_lock(loop_);
        const bool connected = connect(error);
        pw_thread_loop_unlock(loop_);
        return connected;
    }

public:
    // Window's thread: once ready, the sound log says what the graph gave.
    void poll() override
    {
        if (!ready())
            return;
        sayLateness();
        if (said_)
            return;
        said_ = true;
        const int got = quantum_.load(std::memory_order_relaxed);
        qCInfo(lcSound).noquote() << "The card" << QString::fromStdString(layout_.sink)
                                  << "plays through PipeWire: asked" << asked()
                                  << "frames a quantum, got" << got << "at" << layout_.rate << "Hz,"
                                  << 1000.0 * got / layout_.rate << "ms"
                                  << (realtime_.load() ? "(real-time)" : "(not real-time)");
    }

    // Window's thread: the cycles the machine ran the data thread too late
    // for, and the times it woke the thread late, at most once a second.
    void sayLateness()
    {
        const std::uint64_t late = late_.load(std::memory_order_relaxed);
        const std::uint64_t woken = wokenLate_.load(std::memory_order_relaxed);
        const auto now = std::chrono::steady_clock::now();
        if ((late == lateSaid_ && woken == wokenSaid_) || now < nextLateSay_)
            return;
        const QString card = QString::fromStdString(layout_.sink);
        const double cycleMs = 1000.0 * quantum_.load(std::memory_order_relaxed) / layout_.rate;
        if (late != lateSaid_)
            qCWarning(lcSound).noquote()
                << QStringLiteral("The card %1 was run too late for %2 cycles of the graph, each "
                                  "heard as %3 ms of silence (%4 so far): the machine did not "
                                  "run its thread in time")
                       .arg(card)
                       .arg(late - lateSaid_)
                       .arg(cycleMs)
                       .arg(late);
        if (woken != wokenSaid_)
            qCInfo(lcSound).noquote()
                << QStringLiteral("The card %1 was woken over half a cycle late %2 times (%3 so "
                                  "far): such a cycle may be heard as %4 ms of silence")
                       .arg(card)
                       .arg(woken - wokenSaid_)
                       .arg(woken)
                       .arg(cycleMs);
        lateSaid_ = late;
        wokenSaid_ = woken;
        nextLateSay_ = now + std::chrono::seconds(1);
    }

    // Commands reach the audio path at the next quantum on their own.
    void wake() override {}
    bool wakesAtOnce() const override { return false; }
    // (Any thread: the data thread's own quantum, once it has run.)
    std::uint64_t cycleNs() const override
    {
        return static_cast<std::uint64_t>(quantum_.load(std::memory_order_relaxed)) *
               1'000'000'000ULL / layout_.rate;
    }

    void shutDown() override
    {
        if (opener_.joinable())
            opener_.join();
        if (loop_) {
            pw_thread_loop_lock(loop_);
            if (stream_) {
                spa_hook_remove(&streamListener_);
                pw_stream_destroy(stream_); // the data thread is out of process() after this
                stream_ = nullptr;
            }
            if (registry_) {
                spa_hook_remove(&registryListener_);
                pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
                registry_ = nullptr;
            }
            if (core_) {
                spa_hook_remove(&coreListener_);
                pw_core_disconnect(core_);
                core_ = nullptr;
            }
            pw_thread_loop_unlock(loop_);
            pw_thread_loop_stop(loop_);
        }
        if (context_) {
            pw_context_destroy(context_);
            context_ = nullptr;
        }
        if (loop_) {
            pw_thread_loop_destroy(loop_);
            loop_ = nullptr;
        }
    }

private:
    bool say(std::string* error, const std::string& why)
    {
        if (error)
            *error = why;
        return false;
    }

    int asked() const { return pipeWireQuantum() * layout_.rate / 48000; }

    // The loop's lock held.
    bool connect(std::string* error)
    {
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_)
            return say(error,
                       std::string("PipeWire does not answer (") + std::strerror(errno) + ")");
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = onCoreError;
            return e;
        }();
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
        // The sink's node id, to tell when it drives the graph itself.
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        if (registry_) {
            static const pw_registry_events registryEvents = [] {
                pw_registry_events e{};
                e.version = PW_VERSION_REGISTRY_EVENTS;
                e.global = onGlobal;
                e.global_remove = onGlobalRemove;
                return e;
            }();
            pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        }

        const std::string latency = std::to_string(asked()) + "/" + std::to_string(layout_.rate);
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
            "Music", PW_KEY_NODE_NAME, "Tambrel", PW_KEY_APP_NAME, "Tambrel", PW_KEY_NODE_LATENCY,
            latency.c_str(), PW_KEY_TARGET_OBJECT, layout_.sink.c_str(), nullptr);
        stream_ = pw_stream_new(core_, "Tambrel", props);
        if (!stream_)
            return say(error,
                       std::string("PipeWire refused the stream (") + std::strerror(errno) + ")");
        static const pw_stream_events streamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = onState;
            e.io_changed = onIo;
            e.process = onProcess;
            return e;
        }();
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16;
        info.rate = static_cast<std::uint32_t>(layout_.rate);
        info.channels = static_cast<std::uint32_t>(channels_);
        const std::vector<int> positions = serverMapOf(layout_.sinkChannels);
        for (std::size_t k = 0; k < positions.size() && k < SPA_AUDIO_MAX_CHANNELS; ++k)
            info.position[k] = spaPositionOf(positions[k]);
        std::uint8_t room[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(room, sizeof room);
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        const auto flags = static_cast<pw_stream_flags>(
            PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
        if (const int res =
                pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
            res < 0)
            return say(error,
                       std::string("PipeWire refused the stream (") + spa_strerror(res) + ")");
        return true;
    }

    // The loop's thread.
    static void onCoreError(void* self, std::uint32_t id, int, int res, const char* message)
    {
        auto* s = static_cast<PwCardStream*>(self);
        if (id == PW_ID_CORE || res == -EPIPE) {
            s->fail(message ? message : spa_strerror(res));
            pw_thread_loop_signal(s->loop_, false);
        }
    }

    // The loop's thread.
    static void onGlobal(void* self, std::uint32_t id, std::uint32_t, const char* type,
                         std::uint32_t, const spa_dict* props)
    {
        auto* s = static_cast<PwCardStream*>(self);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !props)
            return;
        if (const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
            name && s->layout_.sink == name)
            s->sinkId_.store(id, std::memory_order_relaxed);
    }

    static void onGlobalRemove(void* self, std::uint32_t id)
    {
        auto* s = static_cast<PwCardStream*>(self);
        std::uint32_t was = id;
        s->sinkId_.compare_exchange_strong(was, SPA_ID_INVALID, std::memory_order_relaxed);
    }

    // Where the graph says which node drives it, each cycle.
    static void onIo(void* self, std::uint32_t id, void* area, std::uint32_t)
    {
        if (id == SPA_IO_Position)
            static_cast<PwCardStream*>(self)->position_.store(static_cast<spa_io_position*>(area),
                                                              std::memory_order_release);
    }

    static void onState(void* self, pw_stream_state, pw_stream_state state, const char* error)
    {
        auto* s = static_cast<PwCardStream*>(self);
        switch (state) {
        case PW_STREAM_STATE_STREAMING:
            s->running_ = true;
            break;
        case PW_STREAM_STATE_ERROR:
            s->fail(error ? error : "the sound server closed the output");
            break;
        case PW_STREAM_STATE_UNCONNECTED:
            if (s->running_)
                s->fail("the sound server closed the output");
            break;
        default:
            break;
        }
        pw_thread_loop_signal(s->loop_, false);
    }

    // The data thread: the audio path.
    static void onProcess(void* self) { static_cast<PwCardStream*>(self)->process(); }

    void process()
    {
        const std::uint64_t began = monotonicNs();
        // A buffer still queued is played first: none is made until it is,
        // so every card's quantum begins on the graph's, and commands taken
        // on one cycle are heard on one sample of every card.
        pw_time t{};
        pw_stream_get_time_n(stream_, &t, sizeof t);
        if (t.queued_buffers > 0)
            return;
        pw_buffer* b = pw_stream_dequeue_buffer(stream_);
        if (!b)
            return;
        spa_data& d = b->buffer->datas[0];
        if (!d.data || !d.chunk) {
            pw_stream_queue_buffer(stream_, b);
            return;
        }
        if (!quantum_.load(std::memory_order_relaxed)) {
            // Once, before any track can be on the card: what priority the
            // client's configuration gave this thread.
            realtime_.store(sched_getscheduler(0) != SCHED_OTHER, std::memory_order_relaxed);
        }
        const auto most =
            static_cast<std::int64_t>(d.maxsize / static_cast<std::uint32_t>(frameBytes_));
        std::int64_t frames = b->requested ? static_cast<std::int64_t>(b->requested) : asked();
        frames = std::clamp<std::int64_t>(frames, 0, std::min<std::int64_t>(most, kMaxQuantum));
        quantum_.store(static_cast<int>(frames), std::memory_order_relaxed);

        std::int64_t delay = 0;
        if (t.rate.denom > 0)
            delay = t.delay * static_cast<std::int64_t>(t.rate.num) * layout_.rate /
                    static_cast<std::int64_t>(t.rate.denom);
        // When the frame handed first now is heard: after what the graph
        // and the stream's converter hold before the device, and a whole
        // cycle later where our sink drives the graph itself (a sound card
        // does; so does a sink alone with its streams): the driver takes its
        // input as a cycle begins, before its streams are called, so what
        // is made now goes out on the next. A sink that follows another
        // driver runs after us and takes it on this cycle. A cycle the
        // thread missed moves the sound on, not this: the late buffer waits
        // for the next cycle, and the graph does not call us for that one.
        // (The graph's ticks do not tell: a stream moved to another driver
        // keeps its count where it was for one cycle, whichever way.)
        const spa_io_position* position = position_.load(std::memory_order_acquire);
        const std::uint32_t sink = sinkId_.load(std::memory_order_relaxed);
        const bool sinkDrives = position && sink != SPA_ID_INVALID && position->clock.id == sink;
        const std::int64_t first = handed_;
        const std::int64_t heard =
            first - delay - static_cast<std::int64_t>(t.buffered) - (sinkDrives ? frames : 0);
        const auto now = static_cast<std::uint64_t>(t.now);

        while (staged_ < frames) {
            const std::int64_t at = first + staged_;
            engine_->service(now, heard, at, at + (frames - staged_), *this, now);
            if (first + staged_ == at)
                break; // nothing made: silence below
        }
        const std::int64_t have = std::min(frames, staged_);
        auto* out = static_cast<std::int16_t*>(d.data);
        std::memcpy(out, staging_.data(), static_cast<std::size_t>(have * frameBytes_));
        std::memset(out + have * channels_, 0,
                    static_cast<std::size_t>((frames - have) * frameBytes_));
        staged_ -= have;
        std::memmove(staging_.data(), staging_.data() + have * channels_,
                     static_cast<std::size_t>(staged_ * frameBytes_));
        handed_ += frames;
        d.chunk->offset = 0;
        d.chunk->stride = frameBytes_;
        d.chunk->size = static_cast<std::uint32_t>(frames * frameBytes_);
        pw_stream_queue_buffer(stream_, b);
        noteLateness(t.now, began);
        // The graph runs the stream: the window's thread may use the engine.
        if (!ready())
            becomeReady();
    }

    // Data thread. A buffer handed over once its cycle had ended was not
    // heard then: the graph played a quantum of silence for us, as the
    // machine did not run this thread in time. A run woken over half a
    // cycle late, after one that ended in time, was held back by the
    // machine rather than by its own work; whether what it made was still
    // taken depends on the nodes after it. Both are counted, for the sound
    // log.
    void noteLateness(std::uint64_t cycleBegan, std::uint64_t began)
    {
        if (!cycleBegan)
            return;
        const std::uint64_t cycle = cycleNs();
        const bool inTime = monotonicNs() <= cycleBegan + cycle;
        if (!inTime)
            late_.fetch_add(1, std::memory_order_relaxed);
        if (lastInTime_ && began > cycleBegan + cycle / 2)
            wokenLate_.fetch_add(1, std::memory_order_relaxed);
        lastInTime_ = inTime;
    }

    // Any thread; read without a system call.
    static std::uint64_t monotonicNs()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
               static_cast<std::uint64_t>(ts.tv_nsec);
    }

    std::int64_t space(std::int64_t, std::int64_t frames, std::int16_t** samples) override
    {
        const std::int64_t room = static_cast<std::int64_t>(staging_.size()) / channels_ - staged_;
        *samples = staging_.data() + staged_ * channels_;
        return std::min(frames, room);
    }

    void write(std::int64_t, std::int64_t frames) override { staged_ += frames; }

    const OutputLayout layout_;
    const int channels_;
    const int frameBytes_;
    std::thread opener_; // makes what follows, then is joined by shutDown()
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{}, streamListener_{}, registryListener_{};
    std::atomic<std::uint32_t> sinkId_{SPA_ID_INVALID}; // the loop's thread sets it
    std::atomic<spa_io_position*> position_{nullptr};   // the graph's, while it runs us
    bool running_ = false;                              // the loop's thread only
    bool said_ = false;                                 // the window's thread only
    std::atomic<int> quantum_{0};
    std::atomic<bool> realtime_{false};
    std::atomic<std::uint64_t> late_{0};         // cycles the data thread missed
    std::atomic<std::uint64_t> wokenLate_{0};    // runs the machine woke late
    std::uint64_t lateSaid_ = 0, wokenSaid_ = 0; // the window's thread only, as is
    std::chrono::steady_clock::time_point nextLateSay_{};
    // The data thread only.
    std::vector<std::int16_t> staging_; // rendered, not handed over yet
    std::int64_t staged_ = 0;
    std::int64_t handed_ = 0; // frames handed to the graph
    bool lastInTime_ = false; // the run before handed its buffer over in time
};

} // namespace

std::unique_ptr<CardStream> openPwCardStream(const OutputLayout& layout, int fadeFrames,
                                             std::string* error)
{
    auto stream = std::make_unique<PwCardStream>(layout, fadeFrames);
    std::string why;
    if (!stream->open(&why)) {
        if (error)
            *error = why;
        return nullptr;
    }
    return stream;
}

} // namespace mm
