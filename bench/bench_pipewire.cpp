// A card on PipeWire's own API, on the PipeWire rig (scripts/pwrig.sh): GO !
// to sound and the start skew of eight outputs (each its own sink, so each
// its own card), through PipeWire alone and through its PulseAudio service;
// STOP to silence and the stop skew of the same eight outputs;
// then eight tracks of one tone for a long run with all processors but one
// kept busy: the gaps heard on each output, our process's processor time
// and memory, beside eight pw-play processes playing the same file under
// the same load. The rig's recorder says where it lost cycles, or ran late,
// itself; those are counted apart, not as gaps.
//   bench_pipewire [PRESSES (20)] [SECONDS (600; 0: the presses alone)]
//   (TAMBREL_PWRIG: the rig's folder; TAMBREL_QUANTUM: the quantum asked;
//   TAMBREL_PIPEWIRE=0: through pipewire-pulse our cards use libpulse)

#include "BenchSupport.h"
#include "Presses.h"
#include "deck/Unit1.h"
#include "platform/widgets/Application.h"
#include "support/PwRecorder.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kGapFrames = 48; // 1 ms of quiet inside the tone is a gap

// Processes that keep processors busy until they are stopped.
class Load {
public:
    explicit Load(long count)
    {
        for (long i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile std::uint64_t spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~Load()
    {
        for (pid_t p : pids_)
            kill(p, SIGKILL);
        for (pid_t p : pids_)
            waitpid(p, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

// Processor time (s) and resident memory (MB) of a process, from /proc.
struct Usage {
    double cpu = 0, rssMb = 0;
};
Usage usageOf(pid_t pid)
{
    Usage u;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    for (int k = 3; k <= 15 && fields >> f; ++k)
        if (k == 14 || k == 15)
            u.cpu += std::stod(f) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            u.rssMb = std::stod(line.substr(6)) / 1024.0;
    return u;
}

// Gaps of at least kGapFrames inside each channel's sound. Where the
// recorder lost cycles, the tone goes on without a gap; where it ran over
// half a cycle late it may have found silence, and that gap is its own:
// counted apart.
struct Gaps {
    int gaps = 0;
    std::int64_t silentFrames = 0;
    std::size_t recorderLost = 0;
    int recorderLate = 0;
};
Gaps gapsIn(const std::vector<std::int16_t>& rec, const test::PwRecorder& recorder)
{
    Gaps g;
    g.recorderLost = recorder.misses().size();
    for (int ch = 0; ch < test::kRigChannels; ++ch) {
        const auto parts = test::stretches(rec, ch, kGapFrames, 200);
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (recorder.wokeLateNear(parts[i - 1].end)) {
                ++g.recorderLate;
                continue;
            }
            ++g.gaps;
            g.silentFrames += parts[i].start - parts[i - 1].end;
        }
    }
    return g;
}

void printOnsets(const char* what, const bench::Onsets& o)
{
    std::printf("  %-44s GO ! to sound %6.1f ms median, %6.1f p95; skew of 8 outputs %4.0f "
                "frames median, %4.0f most\n",
                what, bench::median(o.goToSoundMs), bench::percentile(o.goToSoundMs, 0.95),
                bench::median(o.skewFrames), bench::percentile(o.skewFrames, 1.0));
}

void loadAll(TForm1& form, test::Dialogs& dialogs, const fs::path& file)
{
    for (int k = 1; k <= 8; ++k) {
        (*DeviceBoxList)[k - 1]->setItemIndex(k);
        dialogs.files.push_back(QString::fromStdString(file.string()));
        form.btLoad1Click(form.findChild<TButton*>(QStringLiteral("btLoad%1").arg(k)));
    }
}

bench::Onsets presses(const std::string& rig, int count, const fs::path& click)
{
    test::Dialogs dialogs;
    TForm1 form;
    loadAll(form, dialogs, click);
    test::PwRecorder rec(rig);
    rec.start();
    const auto pressed = bench::pressGo(form, count);
    const auto samples = rec.stop();
    return bench::analyse(samples, rec, bench::bursts(samples), 0, pressed);
}

// STOP pressed `count` times on eight tracks of one long ramp, each after
// 300 ms of sound: how long after the press the last output fell silent
// (its fade over), and how far apart the eight did.
void stops(const std::string& rig, int count, const fs::path& ramp)
{
    test::Dialogs dialogs;
    TForm1 form;
    loadAll(form, dialogs, ramp);
    test::PwRecorder rec(rig);
    rec.start();
    std::vector<bench::Clock::time_point> pressed;
    for (int i = 0; i < count; ++i) {
        form.btGoClick(form.btGo);
        test::processEventsFor(std::chrono::milliseconds(300));
        pressed.push_back(bench::Clock::now());
        form.btStopClick(form.btStop);
        test::processEventsFor(std::chrono::milliseconds(300));
    }
    const auto samples = rec.stop();
    const auto found = bench::bursts(samples);
    std::vector<double> toSilenceMs, skew;
    for (std::size_t i = 0; i < pressed.size() && i < found.size(); ++i) {
        std::int64_t lo = INT64_MAX, hi = -1;
        for (int ch = 0; ch < test::kRigChannels; ++ch) {
            std::int64_t end = -1;
            for (std::int64_t f = found[i].from; f < found[i].to; ++f)
                if (samples[static_cast<std::size_t>(f * test::kRigChannels + ch)] != 0)
                    end = f + 1;
            if (end < 0)
                continue;
            lo = std::min(lo, end);
            hi = std::max(hi, end);
        }
        if (hi < 0)
            continue;
        skew.push_back(static_cast<double>(hi - lo));
        const double stopMs =
            std::chrono::duration<double, std::milli>(pressed[i].time_since_epoch()).count();
        toSilenceMs.push_back(rec.renderedAtMs(hi) - stopMs);
    }
    std::printf("  %-44s STOP to silence %6.1f ms median, %6.1f p95; skew of 8 outputs %4.0f "
                "frames median, %4.0f most (%zu of %d stops)\n",
                "PipeWire alone", bench::median(toSilenceMs), bench::percentile(toSilenceMs, 0.95),
                bench::median(skew), bench::percentile(skew, 1.0), skew.size(), count);
}

} // namespace

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 20;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 600;
    const char* rigDir = std::getenv("TAMBREL_PWRIG");
    const char* pulse = std::getenv("TAMBREL_PWRIG_PULSE");
    if (!rigDir || !pulse) {
        std::fprintf(stderr,
                     "bench_pipewire: TAMBREL_PWRIG and TAMBREL_PWRIG_PULSE name the rig\n");
        return 2;
    }
    const std::string rig = rigDir;
    const long busy = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN) - 1);
    test::freshSettings();
    const fs::path click = test::scratch("bench") / "click.wav";
    test::writeWav16(click, 48000, 1, test::ramp16(bench::kClickFrames));
    const fs::path tone = test::scratch("bench") / "tone.wav";
    test::writeWav16(tone, 48000, 1, test::tone16(440, seconds + 5, 48000, 0.2));

    std::printf("PipeWire's own API (%d presses):\n", count);
    test::ServerSwitch servers;
    servers.use("unix:/nonexistent/tambrel-no-sound");
    printOnsets("PipeWire alone", presses(rig, count, click));
    servers.use(pulse);
    // Its PulseAudio service plays our cards with TAMBREL_PIPEWIRE=0 only.
    const char* choice = std::getenv("TAMBREL_PIPEWIRE");
    const bool libpulse = choice && std::strcmp(choice, "0") == 0;
    const char* viaPulse = libpulse ? "through pipewire-pulse (libpulse, 15 ms held)"
                                    : "through pipewire-pulse (its catalogue, our API)";
    printOnsets(viaPulse, presses(rig, count, click));
    servers.use("unix:/nonexistent/tambrel-no-sound");
    const fs::path ramp = test::scratch("bench") / "ramp.wav";
    test::writeWav16(ramp, 48000, 1, test::ramp16(48000 * (count * 3 / 10 + 5)));
    stops(rig, count, ramp);

    if (seconds <= 0)
        return 0; // the presses alone
    std::printf("Eight outputs of one tone for %d s, %ld processes busy:\n", seconds, busy);
    // Ours, through PipeWire alone and through its PulseAudio service.
    const auto ours = [&](const char* what, const std::string& server) {
        servers.use(server);
        test::Dialogs dialogs;
        TForm1 form;
        loadAll(form, dialogs, tone);
        test::PwRecorder rec(rig, seconds + 30);
        rec.start();
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        Usage peak;
        {
            Load load(busy);
            form.btGoClick(form.btGo);
            for (int s = 0; s < seconds; ++s) {
                test::processEventsFor(std::chrono::seconds(1));
                // Ours alone: the recorder shares our process.
                peak.rssMb = std::max(peak.rssMb, usageOf(getpid()).rssMb - rec.heldMb());
            }
            form.btStopClick(form.btStop);
            test::processEventsFor(std::chrono::milliseconds(300));
        }
        getrusage(RUSAGE_SELF, &after);
        const auto samples = rec.stop();
        const Gaps g = gapsIn(samples, rec);
        const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        const double cpu = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) -
                           secs(before.ru_stime);
        std::printf("  %-44s %4d gaps (%.1f ms silent), recorder lost %zu cycles and was "
                    "late at %d gaps; processor %.1f %% of one, %.0f MB resident\n",
                    what, g.gaps, 1000.0 * static_cast<double>(g.silentFrames) / 48000,
                    g.recorderLost, g.recorderLate, 100.0 * cpu / seconds, peak.rssMb);
    };
    ours("Tambrel, 8 tracks", "unix:/nonexistent/tambrel-no-sound");
    ours(libpulse ? "Tambrel through pipewire-pulse (libpulse)"
                  : "Tambrel, pipewire-pulse's catalogue",
         pulse);
    {
        test::PwRecorder rec(rig, seconds + 30);
        rec.start();
        std::vector<pid_t> players;
        Usage total, peak;
        {
            Load load(busy);
            for (int k = 1; k <= 8; ++k) {
                const pid_t pid = fork();
                if (pid == 0) {
                    const std::string target = "--target=rig_out" + std::to_string(k);
                    ::setenv("PIPEWIRE_RUNTIME_DIR", (rig + "/run").c_str(), 1);
                    execlp("pw-play", "pw-play", target.c_str(), tone.c_str(),
                           static_cast<char*>(nullptr));
                    _exit(127);
                }
                players.push_back(pid);
            }
            for (int s = 0; s < seconds; ++s) {
                test::processEventsFor(std::chrono::seconds(1));
                Usage now;
                for (pid_t p : players) {
                    const Usage u = usageOf(p);
                    now.cpu += u.cpu;
                    now.rssMb += u.rssMb;
                }
                total.cpu = std::max(total.cpu, now.cpu);
                peak.rssMb = std::max(peak.rssMb, now.rssMb);
            }
            for (pid_t p : players)
                kill(p, SIGTERM);
            for (pid_t p : players)
                waitpid(p, nullptr, 0);
        }
        const auto samples = rec.stop();
        const Gaps g = gapsIn(samples, rec);
        std::printf("  %-44s %4d gaps (%.1f ms silent), recorder lost %zu cycles and was "
                    "late at %d gaps; processor %.1f %% of one, %.0f MB resident (all eight)\n",
                    "eight pw-play (reference)", g.gaps,
                    1000.0 * static_cast<double>(g.silentFrames) / 48000, g.recorderLost,
                    g.recorderLate, 100.0 * total.cpu / seconds, peak.rssMb);
    }
    return 0;
}
