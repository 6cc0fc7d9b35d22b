#pragma once
// The sound test rig: a private PulseAudio with one 8-channel virtual card,
// split into eight mono outputs; its monitor records what each output played.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace test {

class PwRecorder;

constexpr int kRigRate = 48000;
constexpr int kRigChannels = 8;

// Records the card's monitor: channel k - 1 is output k. On the PipeWire
// rig (TAMBREL_PWRIG names its folder), output k's own monitor.
class Recorder {
public:
    Recorder();
    ~Recorder();
    // Starts, then waits until the recording runs (the null sink renders in
    // large blocks until a client asks for low latency).
    bool start();
    // Stops and gives the interleaved samples.
    std::vector<std::int16_t> stop();
    // After stop(): where the recorder itself lost part of what was played
    // (the PipeWire rig's recorder, stopped by a loaded machine, says so;
    // the PulseAudio one holds it in the server): {frame, frames} each.
    std::vector<std::pair<std::int64_t, std::int64_t>> lost() const;
    // After stop(), on the PipeWire rig: whether the recorder ran over half
    // a cycle late near `frame`, and may have lost what was played there
    // without knowing; false elsewhere.
    bool wokeLateNear(std::int64_t frame) const;

private:
    QProcess process_;
    std::filesystem::path file_;
    std::unique_ptr<PwRecorder> pw_;
};

struct ChannelStats {
    std::int64_t onset = -1; // first frame above the threshold
    std::int64_t active = 0; // frames above the threshold
    double frequency = 0;    // from zero crossings over the active part
};

ChannelStats analyse(const std::vector<std::int16_t>& recording, int channel,
                     std::int64_t fromFrame = 0, std::int64_t toFrame = -1, int threshold = 1000);

// The stretches of sound on a channel: [start, end) frames, split where it
// is quiet for at least `minGap` frames.
struct Stretch {
    std::int64_t start, end;
};
std::vector<Stretch> stretches(const std::vector<std::int16_t>& recording, int channel,
                               std::int64_t minGap = 2400, int threshold = 1000);

// A run of a ramp file (ramp16) as it was heard, with the player's fades
// (`fadeFrames` each) where it has them: the output frames [start, end) it
// spans, and the ramp's values (1..30000) at its first and last samples. The
// fades are matched sample by sample, so these are exact; found is false
// when the stretch is not such a run.
struct RampRun {
    bool found = false;
    std::int64_t start = -1, end = -1;
    int first = 0, last = 0;
};
RampRun rampRun(const std::vector<std::int16_t>& recording, int channel, const Stretch& stretch,
                int fadeFrames);
// The players' fade, in frames at the rig's rate: 5 ms.
constexpr int kRigFadeFrames = kRigRate / 200;

// Where the output the server describes as `description` is in the
// program's list of outputs; -1 where it is not listed.
int outputNamed(const char* description);

// Runs pactl on the server PULSE_SERVER names; what it printed.
QString pactl(const QStringList& args);

// A private sound server of the test's own, beside the shared rig, for
// tests that stall, stop or restart it: a PulseAudio, or a PipeWire (the
// graph's daemon stalled or stopped, wireplumber and its PulseAudio service
// beside it). Stopped (and woken first) when it goes.
class OwnRig {
public:
    enum class Kind { PulseAudio, PipeWire };
    explicit OwnRig(const std::string& name, Kind kind = Kind::PulseAudio);
    ~OwnRig();
    bool start();
    bool stop();
    // SIGSTOP and SIGCONT: a server that is there and does not answer.
    void stall();
    void resume();
    std::string server() const;     // for PULSE_SERVER
    std::string runtimeDir() const; // for PIPEWIRE_RUNTIME_DIR

private:
    pid_t pid() const;
    std::filesystem::path dir_;
    Kind kind_;
    bool stalled_ = false;
};

// The frequency that marks track k in the rig tests.
inline double trackTone(int k)
{
    return 300.0 + 150.0 * k;
}

} // namespace test
