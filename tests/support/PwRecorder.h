#pragma once
// Records the PipeWire rig's eight outputs, output k's monitor on channel
// k - 1, in one stream of this process: all on the graph's one clock. Its
// data thread only copies each quantum into memory made beforehand, so a
// loaded machine does not make it lose one (a recorder that writes a file
// from its callback did).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace test {

class PwRecorder {
public:
    // `rigDir`: the rig's folder; `seconds`: the most it keeps.
    PwRecorder(std::string rigDir, int seconds = 180);
    ~PwRecorder();
    PwRecorder(const PwRecorder&) = delete;
    PwRecorder& operator=(const PwRecorder&) = delete;

    // Starts and links the outputs to it; true once it records.
    bool start();
    // Stops and gives the interleaved samples (8 a frame).
    std::vector<std::int16_t> stop();
    // Where the recorder itself missed cycles of the graph (its thread
    // stopped by a loaded machine): what the outputs played then is not
    // in the recording. After stop().
    struct Miss {
        std::int64_t frame;  // the recording's frame where it is missing
        std::int64_t frames; // how much
    };
    std::vector<Miss> misses() const;
    // The memory the recording holds so far (MB): it lives in the
    // recording process, beside whatever else is measured there.
    double heldMb() const;
    // When frame `frame` of the recording was rendered, in ms of the steady
    // clock: the start of the graph's cycle that carried it. After stop().
    double renderedAtMs(std::int64_t frame) const;
    // Whether the recorder ran over half a cycle late near frame `frame`:
    // a run that late may find what the outputs played then gone, which
    // its count of missed cycles does not see. After stop().
    bool wokeLateNear(std::int64_t frame) const;

private:
    static void onProcess(void* self);
    void stopStream();
    // How many recorded cycles began at or before frame `frame`.
    std::size_t cyclesUpTo(std::int64_t frame) const;

    std::string rigDir_;
    std::string node_;
    std::size_t capacity_; // frames
    std::unique_ptr<std::int16_t[]> samples_;
    std::atomic<std::size_t> frames_{0};
    std::atomic<bool> overflowed_{false};
    // The data thread's, read after stop(): made beforehand, a few kept.
    static constexpr std::size_t kMisses = 256;
    std::array<Miss, kMisses> misses_{};
    std::atomic<std::size_t> missCount_{0};
    std::uint64_t lastTicks_ = 0;
    // Each cycle's first frame and when the cycle began (ns), made beforehand.
    struct Cycle {
        std::int64_t frame;
        std::int64_t ns;
        std::int64_t woke; // how long after it began the recorder ran (ns)
    };
    std::unique_ptr<Cycle[]> cycles_;
    std::size_t cycleRoom_ = 0;
    std::atomic<std::size_t> cycleCount_{0};
    bool ticking_ = false;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    struct Hook;
    std::unique_ptr<Hook> hook_;
};

} // namespace test
