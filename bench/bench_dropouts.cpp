// Eight tracks of one unbroken tone for a long run while other processes
// load every core: the gaps heard on each output, and those heard on all
// outputs at once (the card's stream ran dry). The reference: eight
// gst-play-1.0 processes playing the same file under the same load.

#include "BenchSupport.h"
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

// Processes that keep every core busy until they are stopped.
class Load {
public:
    Load()
    {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < cores; ++i) {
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
};

// Gaps inside each output's sound, from its first sound to its last.
Dropouts count(const std::vector<std::int16_t>& rec)
{
    Dropouts d;
    std::vector<std::vector<test::Stretch>> parts;
    for (int ch = 0; ch < test::kRigChannels; ++ch) {
        parts.push_back(test::stretches(rec, ch, kGapFrames, kThreshold));
        if (parts.back().empty())
            d.heard = false;
        for (std::size_t i = 0; i + 1 < parts.back().size(); ++i) {
            ++d.perOutput;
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

} // namespace

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    test::freshSettings();
    test::installRealEngine();
    const fs::path file = test::scratch("bench") / "tone.wav";
    writeLongTone(file, seconds + 10);

    TForm1 form;
    test::Dialogs dialogs;
    for (int k = 1; k <= 8; ++k) {
        (*DeviceBoxList)[k - 1]->setItemIndex(k);
        dialogs.files.push_back(QString::fromStdString(file.string()));
        form.btLoad1Click(form.findChild<TButton*>(QStringLiteral("btLoad%1").arg(k)));
    }

    Dropouts ours, reference;
    std::size_t loaders = 0;
    {
        test::Recorder rec;
        rec.start();
        Load load;
        loaders = load.size();
        form.btGoClick(form.btGo);
        test::processEventsFor(std::chrono::seconds(seconds));
        form.btStopClick(form.btStop);
        test::processEventsFor(std::chrono::milliseconds(200));
        ours = count(rec.stop());
    }
    {
        test::Recorder rec;
        rec.start();
        Load load;
        std::vector<std::unique_ptr<QProcess>> players;
        for (int k = 1; k <= 8; ++k) {
            auto p = std::make_unique<QProcess>();
            p->setProgram(QStringLiteral("gst-play-1.0"));
            p->setArguments({QStringLiteral("--no-interactive"), QStringLiteral("-q"),
                             QStringLiteral("--audiosink=pulsesink device=rig_out%1").arg(k),
                             QString::fromStdString(file.string())});
            p->start();
            players.push_back(std::move(p));
        }
        test::processEventsFor(std::chrono::seconds(seconds));
        for (auto& p : players) {
            p->kill();
            p->waitForFinished(3000);
        }
        reference = count(rec.stop());
    }

    std::printf("6. eight tracks of one tone for %d s, %zu busy processes loading the cores\n",
                seconds, loaders);
    auto row = [](const char* what, double a, double b, const char* unit) {
        std::printf("  %-44s %9.1f %-3s  reference %9.1f %s\n", what, a, unit, b, unit);
    };
    row("dropouts (1 ms or more), all outputs", ours.perOutput, reference.perOutput, "");
    row("of them on every output at once", ours.allAtOnce, reference.allAtOnce, "");
    row("sound missing, all outputs", ours.missingMs, reference.missingMs, "ms");
    if (!ours.heard || !reference.heard)
        std::printf("   (an output was not heard at all: ours %s, reference %s)\n",
                    ours.heard ? "all heard" : "one silent",
                    reference.heard ? "all heard" : "one silent");
    return 0;
}
