// A show is GO !, STOP, GO !, STOP…: tracks started together stay together
// however many times they are stopped and resumed, each going on from the
// sample after its last one, and STOP waits once for the card.

#include "deck/Unit1.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QElapsedTimer>
#include <QTest>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StopGroup, EightTracksStayOnOneSampleOverManyStopsAndResumes)
{
    test::freshSettings();
    test::installRealEngine();
    test::Dialogs dialogs;
    TForm1 form;
    // One ramp for all eight: every recorded sample says where in the file
    // it is, so the eight channels must be equal, sample for sample.
    const fs::path ramp = test::scratch() / "ramp.wav";
    test::writeWav16(ramp, 48000, 1, test::ramp16(20 * 48000));
    for (int k = 1; k <= 8; ++k) {
        (*DeviceBoxList)[k - 1]->setItemIndex(k); // Output k
        dialogs.files.push_back(QString::fromStdString(ramp.string()));
        form.findChild<TButton*>(QStringLiteral("btLoad%1").arg(k))->click();
    }
    ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    // Driven as an operator does, from the keyboard through the window
    // system: Enter is GO !, Escape is STOP, with the focus on a track's bar.
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.MediaPlayer1->setFocus();
    ASSERT_TRUE(test::waitUntil([&] { return form.MediaPlayer1->hasFocus(); }));

    test::Recorder recorder;
    ASSERT_TRUE(recorder.start());
    const std::chrono::milliseconds lengths[] = {700ms, 260ms, 530ms, 90ms, 410ms, 330ms};
    qint64 longestStop = 0;
    for (auto played : lengths) {
        QTest::keyClick(form.windowHandle(), Qt::Key_Return);
        test::processEventsFor(played);
        QElapsedTimer t;
        t.start();
        QTest::keyClick(form.windowHandle(), Qt::Key_Escape);
        longestStop = std::max(longestStop, t.elapsed());
        for (TMediaPlayer* p : *PlayerList)
            EXPECT_EQ(p->Mode(), TMPModes::mpStopped);
        test::processEventsFor(250ms);
    }
    std::vector<long> positions;
    for (TMediaPlayer* p : *PlayerList) {
        MCI_STATUS_PARMS q{};
        q.dwItem = MCI_STATUS_POSITION;
        mciSendCommandA(p->DeviceID(), MCI_STATUS, MCI_STATUS_ITEM,
                        reinterpret_cast<DWORD_PTR>(&q));
        positions.push_back(static_cast<long>(q.dwReturn));
    }
    const auto rec = recorder.stop();
    std::printf("longest STOP of eight tracks: %lld ms\n", static_cast<long long>(longestStop));
    EXPECT_LT(longestStop, 500) << "STOP waited for each track in turn";

    auto value = [&](std::int64_t frame, int ch) {
        return static_cast<int>(rec[static_cast<std::size_t>(frame * test::kRigChannels + ch)]);
    };
    const auto first = test::stretches(rec, 0, 2400, 0);
    ASSERT_EQ(first.size(), std::size(lengths)) << "one stretch of sound per GO !";
    for (int ch = 1; ch < 8; ++ch) {
        SCOPED_TRACE("output " + std::to_string(ch + 1));
        const auto parts = test::stretches(rec, ch, 2400, 0);
        ASSERT_EQ(parts.size(), first.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].start, first[i].start) << "cycle " << i << " started apart";
            EXPECT_EQ(parts[i].end, first[i].end) << "cycle " << i << " stopped apart";
        }
    }
    // The players say where they are: all at one place, which is what was
    // heard of the file, its fades included.
    std::vector<test::RampRun> runs;
    std::int64_t heard = 0;
    for (const auto& part : first) {
        runs.push_back(test::rampRun(rec, 0, part, test::kRigFadeFrames));
        ASSERT_TRUE(runs.back().found) << "a run that is not the file's ramp, faded";
        heard += runs.back().end - runs.back().start;
    }
    for (long p : positions)
        EXPECT_NEAR(p, heard / 48, 2) << "a player's position is not what was heard";

    // Each GO ! goes on from the sample after the last one heard, and the
    // eight outputs carry the same samples throughout.
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(runs[i].first, runs[i - 1].last % 30000 + 1)
                << "cycle " << i << " did not resume on the next sample";
        }
        for (std::int64_t f = first[i].start; f < first[i].end; f += 97)
            for (int ch = 1; ch < 8; ++ch)
                ASSERT_EQ(value(f, ch), value(f, 0)) << "frame " << f << " output " << ch + 1;
    }
}
