// Eight tracks playing for a while: the program's CPU share and peak memory,
// beside eight gst-play-1.0 processes doing the same job by hand.

#include "BenchSupport.h"
#include "deck/Unit1.h"
#include "platform/widgets/Application.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs eight gst-play-1.0 processes and then the program itself on the same eight generated tones,
// and prints both sides' CPU share and peak memory next to each other. Two /proc readers serve
// both sides: CPU time is the difference of two readings around the measured stretch, while peak
// memory is one reading at its end, because the kernel keeps the highest value itself. The
// reference processes are killed before the form is made, so the two sides do not play at once.
// The first argument sets the measured seconds, 60 without one.
double cpuSeconds(const std::string& statPath)
{
    std::ifstream in(statPath);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold blanks or a ')', so fields are
    // counted from the last one.
    const auto close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // The first field after the name is number 3, the state. Fields 14 and 15 are user and system
    // time in clock ticks: 250 and 50 at 100 ticks a second make 3.0 s.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::atof(field.c_str());
        if (i == 15)
            stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double peakRssMb(const std::string& statusPath)
{
    std::ifstream in(statusPath);
    std::string line;
    // The value is in kB and atof stops at the unit, so "VmHWM: 20480 kB" gives 20. A file that
    // cannot be opened has no lines and gives 0.
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// Written a second at a time, so making the files does not count in our
// peak memory.
void writeLongTone(const fs::path& path, double hz, int seconds)
{
    const fs::path second = path.string() + ".1s";
    test::writeWav(second, 48000, 2, 16, false, test::tone(hz, 1.0, 48000, 0.2));
    std::ifstream in(second, std::ios::binary);
    std::string one((std::istreambuf_iterator<char>(in)), {});
    fs::remove(second);
    // The split relies on the helper writing a plain 44-byte header with the samples straight
    // after it.
    std::string header = one.substr(0, 44);
    const std::string data = one.substr(44);
    // WAV sizes are 32-bit fields, so all the seconds together must stay below 4 GB.
    const auto bytes = static_cast<std::uint32_t>(data.size() * static_cast<std::size_t>(seconds));
    for (int i = 0; i < 4; ++i) {
        // Both sizes are stored low byte first: the RIFF size at offset 4, 36 more than the data
        // size at offset 40. For 1000 data bytes the first is 1036, stored as 0C 04 00 00.
        header[4 + i] = static_cast<char>(((36 + bytes) >> (8 * i)) & 0xFF);
        header[40 + i] = static_cast<char>((bytes >> (8 * i)) & 0xFF);
    }
    std::ofstream out(path, std::ios::binary);
    out << header;
    for (int i = 0; i < seconds; ++i)
        out << data;
}

// Waits in the event loop itself, so the wait costs no CPU of its own.
void runEventLoopFor(int seconds)
{
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    test::freshSettings();
    test::installRealEngine();
    std::vector<fs::path> files;
    for (int k = 1; k <= 8; ++k) {
        files.push_back(test::scratch("bench") / ("long" + std::to_string(k) + ".wav"));
        // The tones run from 250 to 600 Hz in whole hertz, so each repeated second holds whole
        // cycles and joins the next without a step. The extra five seconds cover the settling
        // second before measuring.
        writeLongTone(files.back(), 200.0 + 50 * k, seconds + 5);
    }

    // The reference first, so our own peak memory is not counted in it.
    std::vector<std::unique_ptr<QProcess>> players;
    for (int k = 1; k <= 8; ++k) {
        auto p = std::make_unique<QProcess>();
        p->setProgram(QStringLiteral("gst-play-1.0"));
        p->setArguments({QStringLiteral("--no-interactive"), QStringLiteral("-q"),
                         QStringLiteral("--audiosink=pulsesink device=rig_out%1").arg(k),
                         QString::fromStdString(files[k - 1].string())});
        p->start();
        players.push_back(std::move(p));
    }
    for (auto& p : players)
        p->waitForStarted(5000);
    // Both sides are measured over the same stretch of steady playing, after
    // start-up and loading.
    sleep(1);
    double refCpu = 0, refRss = 0;
    // The first readings are subtracted and the later ones added, so refCpu ends as the sum of
    // eight differences.
    for (auto& p : players)
        refCpu -= cpuSeconds("/proc/" + std::to_string(p->processId()) + "/stat");
    sleep(static_cast<unsigned>(seconds));
    for (auto& p : players) {
        const std::string proc = "/proc/" + std::to_string(p->processId());
        refCpu += cpuSeconds(proc + "/stat");
        // This is read before the kill, while the process still has its memory to report.
        refRss += peakRssMb(proc + "/status");
        p->kill();
        p->waitForFinished(3000);
    }

    TForm1 form;
    test::Dialogs dialogs;
    for (int k = 1; k <= 8; ++k) {
        (*DeviceBoxList)[k - 1]->setItemIndex(k);
        dialogs.files.push_back(QString::fromStdString(files[k - 1].string()));
        form.btLoad1Click(form.findChild<TButton*>(QStringLiteral("btLoad%1").arg(k)));
    }
    form.btGoClick(form.btGo);
    runEventLoopFor(1);
    const double ourCpu0 = cpuSeconds("/proc/self/stat");
    runEventLoopFor(seconds);
    const double ourCpu = cpuSeconds("/proc/self/stat") - ourCpu0;
    form.btStopClick(form.btStop);
    const double ourRss = peakRssMb("/proc/self/status");

    std::printf("5. eight tracks playing for %d s; our card's hold (TAMBREL_HOLD_MS): %d ms\n"
                "   reference: eight gst-play-1.0 as they come (200 ms held each), summed\n",
                seconds, bench::holdMs());
    // 3 s of processor time over 60 s is 5 %. Several busy threads can take it past 100.
    bench::row("CPU share of one core", 100.0 * ourCpu / seconds, 100.0 * refCpu / seconds, "%");
    bench::row("peak RSS", ourRss, refRss, "MB");
    return 0;
}
