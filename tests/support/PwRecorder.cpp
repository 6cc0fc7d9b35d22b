/*
 * Opens a PipeWire capture stream, has a script link the rig's outputs to it and keeps what
 * arrives in arrays allocated up front. start() makes the loop, context, core and stream in that
 * order; onProcess() then fills samples, cycle records and misses on the data thread. An atomic
 * count goes with each array and is raised after the entry is written, so a reader that loads the
 * count first sees whole entries. stopStream() takes everything down, after which the recording
 * can be questioned.
 */
#include "support/PwRecorder.h"

#include "support/Rig.h"
#include "support/TestEnv.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <cstring>
#include <time.h>

// PipeWire's interface macros cast as C does.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace test {

namespace {
std::atomic<int> made{0}; // recorders made: each node's name is its own
} // namespace

// PipeWire keeps pointers to both parts, so they must stay in place for as long as the stream has
// its listener.
struct PwRecorder::Hook {
    spa_hook listener{};
    pw_stream_events events{};
};

// The default 180 s make 8,640,000 frames, or 138,240,000 bytes of samples, and room for 270,001
// cycles. Members are initialised in the order of their declaration, so capacity_ must stay
// declared before the arrays sized from it.
PwRecorder::PwRecorder(std::string rigDir, int seconds)
    : rigDir_(std::move(rigDir)),
      node_("tambrel-rig-recorder-" + std::to_string(QCoreApplication::applicationPid()) + "-" +
            std::to_string(++made)),
      capacity_(static_cast<std::size_t>(seconds) * kRigRate),
      // Not written until the recording reaches it: only what is recorded
      // takes memory.
      samples_(new std::int16_t[capacity_ * kRigChannels]),
      // One a cycle of 32 frames at the least.
      cycles_(new Cycle[capacity_ / 32 + 1]), cycleRoom_(capacity_ / 32 + 1),
      hook_(std::make_unique<Hook>())
{
}

double PwRecorder::heldMb() const
{
    // A second of recording is 48000 * 8 * 2 = 768,000 bytes, about 0.73 MB.
    return static_cast<double>(frames_.load(std::memory_order_relaxed)) * kRigChannels *
           sizeof(std::int16_t) / (1024.0 * 1024.0);
}

PwRecorder::~PwRecorder()
{
    stopStream();
}

bool PwRecorder::start()
{
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("rig-recorder", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    // A return from here on leaves what was made to stopStream(), which the destructor runs.
    if (!context_ || pw_thread_loop_start(loop_) < 0)
        return false;
    // The loop's thread now runs, so the core and stream are handled under its lock.
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    bool ok = core_ != nullptr;
    if (ok) {
        // Autoconnect is off because the script below makes the links; it is given this node's
        // name.
        stream_ = pw_stream_new(core_, node_.c_str(),
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_NODE_NAME, node_.c_str(),
                                                  PW_KEY_NODE_LATENCY, "1024/48000",
                                                  PW_KEY_NODE_AUTOCONNECT, "false", nullptr));
        hook_->events.version = PW_VERSION_STREAM_EVENTS;
        hook_->events.process = onProcess;
        pw_stream_add_listener(stream_, &hook_->listener, &hook_->events, this);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16;
        info.rate = kRigRate;
        info.channels = kRigChannels;
        for (int k = 0; k < kRigChannels; ++k)
            info.position[k] = SPA_AUDIO_CHANNEL_AUX0 + static_cast<std::uint32_t>(k);
        // The built format lies inside this buffer, so it has to last until the connect call.
        std::uint8_t room[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(room, sizeof room);
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        // RT_PROCESS has onProcess() called on the data thread, and MAP_BUFFERS lets it read the
        // samples through a plain pointer.
        ok = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                               static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS |
                                                            PW_STREAM_FLAG_RT_PROCESS),
                               params, 1) >= 0;
    }
    // Released before the script runs: while it is held, the loop's thread cannot handle what the
    // server sends.
    pw_thread_loop_unlock(loop_);
    if (!ok)
        return false;
    QProcess link;
    link.start(
        QStringLiteral(TAMBREL_SOURCE_DIR "/scripts/pwrig.sh"),
        {QStringLiteral("link"), QString::fromStdString(rigDir_), QString::fromStdString(node_)});
    if (!link.waitForFinished(20000) || link.exitCode() != 0)
        return false;
    // Recording from the first quantum after the links.
    return waitUntil([&] { return frames_.load() > 0; }, std::chrono::seconds(5));
}

// The recorder's data thread.
void PwRecorder::onProcess(void* self)
{
    auto* r = static_cast<PwRecorder*>(self);
    // Taken before any other work, so that it shows when the thread woke and not how long the
    // callback took.
    timespec woke{};
    clock_gettime(CLOCK_MONOTONIC, &woke);
    pw_buffer* b = pw_stream_dequeue_buffer(r->stream_);
    if (!b)
        return;
    const spa_data& d = b->buffer->datas[0];
    pw_time t{};
    pw_stream_get_time_n(r->stream_, &t, sizeof t);
    if (d.data && d.chunk) {
        const std::size_t bytes = d.chunk->size;
        const std::size_t frames = bytes / (2 * kRigChannels);
        const std::size_t at = r->frames_.load(std::memory_order_relaxed);
        // The graph moved on further than what came: cycles it ran without us.
        if (r->ticking_ && t.ticks > r->lastTicks_ + frames) {
            // Ticks going from 10,000 to 13,072 with a buffer of 1024 frames leave 3072 - 1024 =
            // 2048 missing. Past kMisses entries, further misses are not noted.
            const std::size_t k = r->missCount_.load(std::memory_order_relaxed);
            if (k < kMisses) {
                r->misses_[k] = {static_cast<std::int64_t>(at),
                                 static_cast<std::int64_t>(t.ticks - r->lastTicks_ - frames)};
                r->missCount_.store(k + 1, std::memory_order_release);
            }
        }
        // The first buffer has no earlier tick to be compared with, so misses are looked for from
        // the second on.
        r->ticking_ = true;
        r->lastTicks_ = t.ticks;
        if (const std::size_t c = r->cycleCount_.load(std::memory_order_relaxed);
            c < r->cycleRoom_) {
            const std::int64_t wokeNs = woke.tv_sec * 1'000'000'000LL + woke.tv_nsec;
            r->cycles_[c] = {static_cast<std::int64_t>(at), t.now, wokeNs - t.now};
            r->cycleCount_.store(c + 1, std::memory_order_release);
        }
        // With 100 frames of room left, a buffer of 1024 stores 100, and later ones store none.
        const std::size_t n = std::min(frames, r->capacity_ - at);
        std::memcpy(r->samples_.get() + at * kRigChannels,
                    static_cast<const std::uint8_t*>(d.data) + d.chunk->offset,
                    n * 2 * kRigChannels);
        if (n < frames)
            r->overflowed_.store(true, std::memory_order_relaxed);
        r->frames_.store(at + n, std::memory_order_release);
    }
    // Given back even when it held no data, or the stream would run short of buffers.
    pw_stream_queue_buffer(r->stream_, b);
}

void PwRecorder::stopStream()
{
    // Stream and core go under the lock while the loop still runs. The lock is released before the
    // stop, which waits for the loop's thread and would hang if that thread needed it. Pointers
    // are cleared on the way, so the destructor can call this again after stop().
    if (loop_) {
        pw_thread_loop_lock(loop_);
        if (stream_) {
            spa_hook_remove(&hook_->listener);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (core_) {
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
    }
    if (context_) {
        // The context uses the loop, so it goes after the thread has stopped and before the loop
        // is destroyed.
        pw_context_destroy(context_);
        context_ = nullptr;
    }
    if (loop_) {
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }
}

std::vector<PwRecorder::Miss> PwRecorder::misses() const
{
    return std::vector<Miss>(misses_.begin(), misses_.begin() + missCount_.load());
}

std::size_t PwRecorder::cyclesUpTo(std::int64_t frame) const
{
    const Cycle* begin = cycles_.get();
    const Cycle* end = begin + cycleCount_.load(std::memory_order_acquire);
    // With cycles starting at 0, 1024 and 2048, frame 1500 gives 2 and so does frame 1024: the
    // cycle that holds the frame is the entry before the result.
    return static_cast<std::size_t>(
        std::upper_bound(begin, end, frame,
                         [](std::int64_t f, const Cycle& k) { return f < k.frame; }) -
        begin);
}

double PwRecorder::renderedAtMs(std::int64_t frame) const
{
    const std::size_t at = cyclesUpTo(frame);
    // No cycle began at or before this frame.
    if (at == 0)
        return 0;
    const Cycle& c = cycles_[at - 1];
    // Frame 1500 in a cycle that began at frame 1024 lies 476 frames in, which adds about 9.92 ms
    // to the cycle's start.
    return (static_cast<double>(c.ns) + static_cast<double>(frame - c.frame) * 1e9 / kRigRate) /
           1e6;
}

bool PwRecorder::wokeLateNear(std::int64_t frame) const
{
    const std::size_t n = cycleCount_.load(std::memory_order_acquire);
    const std::size_t at = cyclesUpTo(frame);
    // Two cycles before the one that carried it, and the one after: a
    // late run may take the next cycle's buffer, or lose one of its own.
    for (std::size_t k = at > 3 ? at - 3 : 0; k < std::min(n, at + 1); ++k) {
        // A cycle's length is the distance to the next one's first frame; the last has no next and
        // counts as 1024. For 1024 frames, 21.33 ms, waking more than 10.67 ms after the start is
        // late.
        const std::int64_t frames = k + 1 < n ? cycles_[k + 1].frame - cycles_[k].frame : 1024;
        if (cycles_[k].woke > frames * 1'000'000'000LL / kRigRate / 2)
            return true;
    }
    return false;
}

std::vector<std::int16_t> PwRecorder::stop()
{
    // The stream goes first, so that frames_ and the samples no longer change while they are
    // copied.
    stopStream();
    const std::size_t frames = frames_.load(std::memory_order_acquire);
    return std::vector<std::int16_t>(samples_.get(), samples_.get() + frames * kRigChannels);
}

} // namespace test
