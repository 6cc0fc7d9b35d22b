// Eight tracks on eight separate cards (a stream of ours on each), each a
// short click: every GO ! is heard on every card, the first (just after the
// cards were made, while they have not yet begun to move) and each of many
// after the clicks have ended. A start the cards' shared instant puts late
// must not be taken for an end that was never heard.
//
// The server's main thread, which takes our writes to its sinks, runs at
// normal priority while its sinks' threads are real-time: on a loaded
// machine it was seen waiting 150-400 ms for a processor while the sinks
// played on, and a start written 100 ms ahead then reached them after its
// frames had been played, on most cards at once (the same is heard when that
// thread is held from running for 400 ms on purpose). That is the machine's
// doing, not the program's, so here the server's main thread runs real-time
// too, as long as the test does.

#include "deck/Unit1.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kCards = 8;
constexpr int kPresses = 12;

// The process of the server PULSE_SERVER names: the peer of a connection to
// its socket. 0 when it cannot be told.
pid_t serverPid()
{
    const char* server = std::getenv("PULSE_SERVER");
    if (!server || std::strncmp(server, "unix:", 5) != 0)
        return 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(server + 5) >= sizeof addr.sun_path)
        return 0;
    std::strcpy(addr.sun_path, server + 5);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    ::close(fd);
    return ok ? peer.pid : 0;
}

// The server's main thread (its process's first) runs real-time while this
// lives, just below its sinks' threads (5), and goes back as it was after.
class ServerMainThreadRealtime {
public:
    ServerMainThreadRealtime() : pid_(serverPid())
    {
        if (pid_ <= 0 || (policy_ = ::sched_getscheduler(pid_)) < 0 ||
            ::sched_getparam(pid_, &param_) != 0)
            return;
        sched_param rt{};
        rt.sched_priority = 4;
        raised_ = ::sched_setscheduler(pid_, SCHED_RR, &rt) == 0;
    }
    ~ServerMainThreadRealtime()
    {
        if (raised_)
            ::sched_setscheduler(pid_, policy_, &param_);
    }
    ServerMainThreadRealtime(const ServerMainThreadRealtime&) = delete;
    ServerMainThreadRealtime& operator=(const ServerMainThreadRealtime&) = delete;
    bool raised() const { return raised_; }

private:
    pid_t pid_;
    int policy_ = -1;
    sched_param param_{};
    bool raised_ = false;
};

// The rig's server with eight cards more, each a null sink of its own, and
// a recording of each card's monitor.
class SeparateCards {
public:
    SeparateCards()
    {
        for (int k = 1; k <= kCards; ++k)
            modules_.push_back(test::pactl(
                {"load-module", "module-null-sink", QStringLiteral("sink_name=rig_sep%1").arg(k),
                 "channels=1", "channel_map=mono", "rate=48000",
                 QStringLiteral("sink_properties=\"device.description='Card %1'\"").arg(k)}));
    }
    ~SeparateCards()
    {
        for (auto& r : recorders_) {
            r->terminate();
            if (!r->waitForFinished(3000))
                r->kill();
        }
        for (const QString& m : modules_)
            test::pactl({"unload-module", m});
    }
    bool loaded() const
    {
        return std::none_of(modules_.begin(), modules_.end(),
                            [](const QString& m) { return m.isEmpty(); });
    }
    // One at a time: a burst of new clients can find the server's listening
    // socket full, and a recorder that could not connect records nothing.
    bool record()
    {
        for (int k = 1; k <= kCards; ++k) {
            fs::remove(file(k));
            auto p = std::make_unique<QProcess>();
            p->setStandardOutputFile(QString::fromStdString(file(k).string()));
            p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            p->start(QStringLiteral("parec"),
                     {QStringLiteral("--device=rig_sep%1.monitor").arg(k), "--channels=1",
                      "--format=s16le", "--rate=48000", "--latency-msec=5", "--raw"});
            p->waitForStarted(3000);
            recorders_.push_back(std::move(p));
            if (!test::waitUntil([&] { return recording(k); }, 5s))
                return false;
        }
        return true;
    }
    // Card k's recorder runs and has written something.
    bool recording(int k) const
    {
        std::error_code e;
        return recorders_[static_cast<std::size_t>(k - 1)]->state() == QProcess::Running &&
               fs::file_size(file(k), e) > 0 && !e;
    }
    // Each card's recording, once the recorders have stopped.
    std::vector<std::vector<std::int16_t>> stop()
    {
        std::vector<std::vector<std::int16_t>> out;
        for (int k = 1; k <= kCards; ++k) {
            QProcess& r = *recorders_[static_cast<std::size_t>(k - 1)];
            r.terminate();
            r.waitForFinished(3000);
            QFile f(QString::fromStdString(file(k).string()));
            f.open(QIODevice::ReadOnly);
            const QByteArray bytes = f.readAll();
            std::vector<std::int16_t> samples(static_cast<std::size_t>(bytes.size()) / 2);
            std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
            out.push_back(std::move(samples));
        }
        recorders_.clear();
        return out;
    }

private:
    static fs::path file(int k) { return test::scratch() / ("card" + std::to_string(k) + ".raw"); }
    std::vector<QString> modules_;
    std::vector<std::unique_ptr<QProcess>> recorders_;
};

} // namespace

TEST(SeparateCards, EveryGoIsHeardOnEveryCardAfterTheTracksHaveEnded)
{
    test::freshSettings();
    const ServerMainThreadRealtime realtime;
    if (!realtime.raised())
        std::fprintf(stderr, "The server's main thread could not be made real-time: on a loaded "
                             "machine a GO ! may reach its sinks too late\n");
    SeparateCards cards;
    ASSERT_TRUE(cards.loaded());
    test::installRealEngine();
    test::Dialogs dialogs;
    TForm1 form;
    const fs::path click = test::scratch() / "click.wav";
    test::writeWav16(click, 48000, 1, test::tone16(1000, 0.010));
    for (int k = 1; k <= kCards; ++k) {
        const int output = test::outputNamed(QStringLiteral("Card %1").arg(k).toUtf8().constData());
        ASSERT_GE(output, 0);
        (*DeviceBoxList)[k - 1]->setItemIndex(output);
        dialogs.files.push_back(QString::fromStdString(click.string()));
        form.findChild<TButton*>(QStringLiteral("btLoad%1").arg(k))->click();
    }
    ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    ASSERT_TRUE(cards.record());
    QElapsedTimer since;
    since.start();
    test::processEventsFor(500ms);
    std::string pressed;

    for (int press = 1; press <= kPresses; ++press) {
        pressed += " " + std::to_string(since.elapsed()); // for the message below
        form.btGo->click();
        // Each click ends, and is told to have ended.
        EXPECT_TRUE(test::waitUntil(
            [&] {
                return std::all_of(PlayerList->begin(), PlayerList->end(), [](TMediaPlayer* p) {
                    return p->Mode() == TMPModes::mpStopped;
                });
            },
            5s))
            << "press " << press;
        test::processEventsFor(std::chrono::milliseconds(150 + 37 * press));
    }
    test::processEventsFor(300ms);
    const auto recordings = cards.stop();
    for (int k = 1; k <= kCards; ++k) {
        const auto& rec = recordings[static_cast<std::size_t>(k - 1)];
        std::vector<test::Stretch> heard;
        // Mono recordings: the rig's helpers read eight channels, so the
        // clicks are found here.
        std::int64_t last = -100000;
        for (std::size_t f = 0; f < rec.size(); ++f)
            if (std::abs(rec[f]) > 1000) {
                const auto frame = static_cast<std::int64_t>(f);
                if (frame - last > 4800)
                    heard.push_back({frame, frame});
                heard.back().end = frame + 1;
                last = frame;
            }
        std::string at;
        for (const test::Stretch& h : heard)
            at += " " + std::to_string(h.start * 1000 / 48000);
        EXPECT_EQ(heard.size(), static_cast<std::size_t>(kPresses))
            << "card " << k << ": clicks heard, one a GO !, at (ms of its recording)" << at
            << "; pressed at" << pressed << "; recorded " << rec.size() * 1000 / 48000 << " ms, "
            << since.elapsed();
    }
}
