// Soak: eight tracks through many GO ! / STOP cycles and load / close
// cycles. Memory and open file descriptors at the start and the end must
// stay flat.

#include "deck/Unit1.h"
#include "platform/widgets/Application.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QContextMenuEvent>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Puts eight tracks of one tone file through GO ! / STOP cycles and then load / close cycles,
// reading resident memory and open descriptors before, between and after. The first readings
// follow one warm-up cycle and are the baseline for both later rows. The exit status is 0 only
// when the final descriptor count equals the first and no error was shown; memory is printed but
// does not decide it.
double rssMb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

long openFds()
{
    long n = 0;
    // Listing the folder opens a descriptor that is counted too. It adds the same one to every
    // reading, so comparisons still hold.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    const int goStops = argc > 1 ? std::atoi(argv[1]) : 500;
    const int loads = argc > 2 ? std::atoi(argv[2]) : 200;
    test::freshSettings();
    test::installRealEngine();
    const fs::path file = test::scratch("soak") / "tone.wav";
    test::writeWav16(file, 48000, 1, test::tone16(440, 30.0, 48000, 0.1));

    TForm1 form;
    test::Dialogs dialogs;
    auto loadAll = [&] {
        for (int k = 1; k <= 8; ++k) {
            (*DeviceBoxList)[k - 1]->setItemIndex(k);
            // The path is queued before the click that needs it, one path for each load.
            dialogs.files.push_back(QString::fromStdString(file.string()));
            form.btLoad1Click(form.findChild<TButton*>(QStringLiteral("btLoad%1").arg(k)));
        }
    };
    loadAll();
    // Warm up once, so that lazily made things are counted at the start.
    form.btGoClick(nullptr);
    test::processEventsFor(std::chrono::milliseconds(50));
    form.btStopClick(nullptr);
    const double rss0 = rssMb();
    const long fd0 = openFds();

    for (int i = 0; i < goStops; ++i) {
        form.btGoClick(nullptr);
        test::processEventsFor(std::chrono::milliseconds(5));
        form.btStopClick(nullptr);
    }
    const double rss1 = rssMb();
    const long fd1 = openFds();
    for (int i = 0; i < loads; ++i) {
        // The tracks are taken in turn: i = 0 to 7 gives tracks 1 to 8, and i = 8 starts again at
        // 1.
        const int k = i % 8 + 1;
        TMediaPlayer* p = (*PlayerList)[k - 1];
        // Close1Click is called without a sender, so the player first gets a context-menu event,
        // as if the menu had been opened on it. The menu is hidden again before closing.
        QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(), p->mapToGlobal(QPoint()));
        QApplication::sendEvent(p, &e);
        form.PopupMenu1->hide();
        form.Close1Click(nullptr);
        dialogs.files.push_back(QString::fromStdString(file.string()));
        form.btLoad1Click(p);
    }
    // Events run a little longer, so that work still queued by the last load is not left out of
    // the final reading.
    test::processEventsFor(std::chrono::milliseconds(200));
    const double rss2 = rssMb();
    const long fd2 = openFds();

    std::printf("Soak: eight tracks\n");
    std::printf("  %-34s %8s %8s\n", "", "RSS MB", "open fds");
    std::printf("  %-34s %8.1f %8ld\n", "start", rss0, fd0);
    std::printf("  %-34s %8.1f %8ld\n",
                ("after " + std::to_string(goStops) + " GO/STOP cycles").c_str(), rss1, fd1);
    std::printf("  %-34s %8.1f %8ld\n",
                ("after " + std::to_string(loads) + " load/close cycles").c_str(), rss2, fd2);
    std::printf("  errors shown: %lld\n", static_cast<long long>(dialogs.errors.size()));
    return fd2 == fd0 && dialogs.errors.isEmpty() ? 0 : 1;
}
