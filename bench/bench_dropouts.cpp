// Eight tracks of one unbroken tone for a long run, on an idle machine and
// while other processes keep processors busy: the gaps heard on each output,
// and those heard on all outputs at once (the card's stream ran dry). The
// references: eight gst-play-1.0 processes playing the same file under the
// same load, holding a short buffer in the server, what a plain player holds
// as it comes (200 ms), and what our card holds. Also how often a processor
// stood still (a virtual machine's host may stop one for a while: no stream
// holding less survives it), and which gaps were heard during such a stall
// or just after it. Then GO ! to sound under each load, beside the same
// before any load.
//   bench_dropouts [SECONDS (600)] [BUSY_PROCESSES...]
//   (default loads: none, half the processors, all but one)

#include "BenchSupport.h"
#include "Presses.h"
#include "StallWatch.h"
#include "deck/Unit1.h"
#include "platform/widgets/Application.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QProcess>
#include <QThread>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kGapFrames = 48; // 1 ms of quiet inside the tone is a dropout
constexpr int kThreshold = 200;         // the tone's amplitude is about 6500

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
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// A mono 48 kHz tone of `seconds`, written a second at a time.
void writeLongTone(const fs::path& path, int seconds)
{
    const auto second = test::tone16(450, 1.0, 48000, 0.2);
    std::ofstream out(path, std::ios::binary);
    const auto bytes =
        static_cast<std::uint32_t>(second.size() * 2 * static_cast<std::size_t>(seconds));
    auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    put32(36 + bytes);
    out << "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(48000);
    put32(96000);
    put16(2);
    put16(16);
    out << "data";
    put32(bytes);
    for (int i = 0; i < seconds; ++i)
        out.write(reinterpret_cast<const char*>(second.data()),
                  static_cast<std::streamsize>(second.size() * 2));
}

struct Dropouts {
    int perOutput = 0; // gaps, summed over the outputs
    int allAtOnce = 0; // gaps that every output had at the same moment
    double missingMs = 0;
    bool heard = true;
    int nearStall = 0; // of the gaps, those heard during a stall or soon after it
    int stalls = 0;    // times a processor stood still for 10 ms or more
    double longestStallMs = 0;
};

// Whether what was heard at `ms` was to be made while a processor stood
// still: a gap is heard once what was queued has played out, so up to 50 ms
// after the stall. The watch keeps only stalls of 10 ms or more.
bool nearAStall(double ms, const std::vector<bench::StallWatch::Stall>& stalls)
{
    for (const auto& s : stalls)
        if (ms >= s.fromMs - 5 && ms <= s.toMs + 50)
            return true;
    return false;
}

// Gaps inside each output's sound, from its first sound to its last, and
// the processors' stalls meanwhile.
Dropouts count(const std::vector<std::int16_t>& rec, const test::TimedRecorder& timing,
               const std::vector<bench::StallWatch::Stall>& stalls)
{
    Dropouts d;
    d.stalls = static_cast<int>(stalls.size());
    for (const auto& s : stalls)
        d.longestStallMs = std::max(d.longestStallMs, s.toMs - s.fromMs);
    std::vector<std::vector<test::Stretch>> parts;
    for (int ch = 0; ch < test::kRigChannels; ++ch) {
        parts.push_back(test::stretches(rec, ch, kGapFrames, kThreshold));
        if (parts.back().empty())
            d.heard = false;
        for (std::size_t i = 0; i + 1 < parts.back().size(); ++i) {
            ++d.perOutput;
            d.nearStall += nearAStall(timing.renderedAtMs(parts.back()[i].end), stalls);
            d.missingMs +=
                static_cast<double>(parts.back()[i + 1].start - parts.back()[i].end) / 48.0;
        }
    }
    // A gap of output 1 that every other output also had.
    for (std::size_t i = 0; d.heard && i + 1 < parts[0].size(); ++i) {
        const std::int64_t from = parts[0][i].end, to = parts[0][i + 1].start;
        bool all = true;
        for (int ch = 1; ch < test::kRigChannels && all; ++ch) {
            bool has = false;
            for (std::size_t j = 0; j + 1 < parts[ch].size() && !has; ++j)
                has = parts[ch][j].end < to && parts[ch][j + 1].start > from;
            all = has;
        }
        d.allAtOnce += all;
        if (all && std::getenv("BENCH_VERBOSE"))
            std::printf("   gap on every output at %.3f s after the first sound, %.1f ms\n",
                        static_cast<double>(from - parts[0][0].start) / 48000.0,
                        static_cast<double>(to - from) / 48.0);
    }
    return d;
}

// Eight gst-play-1.0 processes, one per output, under the same load;
// `sinkProperties` are added to their pulsesink's.
Dropouts withGstPlay(const fs::path& file, int seconds, long busy, const QString& sinkProperties)
{
    test::TimedRecorder rec(std::getenv("PULSE_SERVER"));
    rec.start();
    bench::StallWatch watch;
    Load load(busy);
    std::vector<std::unique_ptr<QProcess>> players;
    for (int k = 1; k <= 8; ++k) {
        auto p = std::make_unique<QProcess>();
        p->setProgram(QStringLiteral("gst-play-1.0"));
        p->setArguments(
            {QStringLiteral("--no-interactive"), QStringLiteral("-q"),
             QStringLiteral("--audiosink=pulsesink device=rig_out%1").arg(k) + sinkProperties,
             QString::fromStdString(file.string())});
        p->start();
        if (!p->waitForStarted(5000))
            std::printf("   (gst-play-1.0 did not start: the reference plays nothing)\n");
        players.push_back(std::move(p));
    }
    test::processEventsFor(std::chrono::seconds(seconds));
    for (auto& p : players) {
        p->kill();
        p->waitForFinished(3000);
    }
    const auto samples = rec.stop();
    return count(samples, rec, watch.stalls());
}

// GO ! pressed `presses` times on eight tracks of a click, timed on the
// recorder's clock.
bench::Onsets goToSound(TForm1& form, int presses)
{
    test::TimedRecorder recorder(std::getenv("PULSE_SERVER"));
    if (!recorder.start())
        return {};
    const std::vector<bench::Press> pressed = bench::pressGo(form, presses);
    test::processEventsFor(std::chrono::milliseconds(300));
    const auto rec = recorder.stop();
    return bench::analyse(rec, recorder, bench::bursts(rec), 0, pressed);
}

constexpr int kPresses = 20;

} // namespace

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<long> loads;
    for (int i = 2; i < argc; ++i)
        loads.push_back(std::atol(argv[i]));
    if (loads.empty())
        loads = {0, cpus / 2, std::max(1L, cpus - 1)};
    const std::vector<int> holds = bench::referenceHolds();
    test::freshSettings();
    test::installRealEngine();
    const fs::path file = test::scratch("bench") / "tone.wav";
    writeLongTone(file, seconds + 10);

    const fs::path click = test::scratch("bench") / "click.wav";
    test::writeWav16(click, 48000, 1, test::ramp16(bench::kClickFrames));

    TForm1 form;
    test::Dialogs dialogs;
    auto loadAll = [&](const fs::path& f) {
        for (int k = 1; k <= 8; ++k) {
            (*DeviceBoxList)[k - 1]->setItemIndex(k);
            dialogs.files.push_back(QString::fromStdString(f.string()));
            form.btLoad1Click(form.findChild<TButton*>(QStringLiteral("btLoad%1").arg(k)));
        }
    };
    loadAll(click);
    const bench::Onsets idle = goToSound(form, kPresses);

    for (const long busy : loads) {
        loadAll(file);
        Dropouts ours;
        bench::Onsets loaded;
        std::size_t loaders = 0;
        bool realTime = false;
        {
            test::TimedRecorder rec(std::getenv("PULSE_SERVER"));
            rec.start();
            bench::StallWatch watch;
            Load load(busy);
            loaders = load.size();
            form.btGoClick(form.btGo);
            test::processEventsFor(std::chrono::seconds(seconds));
            form.btStopClick(form.btStop);
            test::processEventsFor(std::chrono::milliseconds(200));
            const auto samples = rec.stop();
            ours = count(samples, rec, watch.stalls());
            realTime = watch.realTime();
            loadAll(click);
            loaded = goToSound(form, kPresses);
        }
        std::vector<Dropouts> columns{ours};
        std::vector<std::string> names{"ours"};
        for (int hold : holds) {
            columns.push_back(withGstPlay(file, seconds, busy, bench::heldSinkProperties(hold)));
            names.push_back("gst-play " + std::to_string(hold));
        }

        std::printf("6. dropouts: eight tracks of one tone for %d s, %zu busy processes on %ld "
                    "processors\n",
                    seconds, loaders, cpus);
        std::printf("   our card's hold (TAMBREL_HOLD_MS): %d ms; the references hold what their "
                    "names say\n",
                    bench::holdMs());
        std::printf("  %-44s", "");
        for (const std::string& n : names)
            std::printf(" %12s", n.c_str());
        std::printf("\n");
        auto row = [&](const char* what, auto field, const char* format) {
            std::printf("  %-44s", what);
            for (const Dropouts& d : columns)
                std::printf(format, static_cast<double>(d.*field));
            std::printf("\n");
        };
        row("dropouts (1 ms or more), all outputs", &Dropouts::perOutput, " %12.0f");
        row("of them on every output at once", &Dropouts::allAtOnce, " %12.0f");
        row("dropouts during a stall or soon after it", &Dropouts::nearStall, " %12.0f");
        row("sound missing, all outputs, ms", &Dropouts::missingMs, " %12.1f");
        row("a processor stood still 10 ms or more, times", &Dropouts::stalls, " %12.0f");
        row("the longest of those, ms", &Dropouts::longestStallMs, " %12.1f");
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (!columns[i].heard)
                std::printf("   (an output was not heard at all in the %s run)\n",
                            names[i].c_str());
        if (!realTime)
            std::printf("   (the processors were watched without real-time priority: a stall "
                        "seen\n    may be the watch's own wait)\n");
        std::printf("   GO ! to sound, %d presses, under this load (reference: before any load)\n",
                    kPresses);
        bench::row("median", bench::median(loaded.goToSoundMs), bench::median(idle.goToSoundMs),
                   "ms");
        bench::row("p95", bench::percentile(loaded.goToSoundMs, 0.95),
                   bench::percentile(idle.goToSoundMs, 0.95), "ms");
        bench::row("start skew, worst", bench::percentile(loaded.skewFrames, 1.0) / 48.0,
                   bench::percentile(idle.skewFrames, 1.0) / 48.0, "ms");
        std::printf("   (%zu and %zu of %d presses heard)\n", loaded.goToSoundMs.size(),
                    idle.goToSoundMs.size(), kPresses);
        std::fflush(stdout);
    }
    return 0;
}
