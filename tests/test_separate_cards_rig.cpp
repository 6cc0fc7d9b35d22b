// Eight tracks on eight separate cards (a stream of ours on each), each a
// short click: every GO ! is heard on every card, the first (just after the
// cards were made, while they have not yet begun to move) and each of many
// after the clicks have ended. A start the cards' shared instant puts late
// must not be taken for an end that was never heard.

#include "deck/Unit1.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kCards = 8;
constexpr int kPresses = 12;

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
