// The deck end to end on the rig: the card's recording shows which file
// played on which output, and when.

#include "deck/Unit1.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QToolButton>
#include <gtest/gtest.h>
#include <set>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kOutputIndex0 = 1; // catalogue 0 is the card itself; 1..8 are Output 1..8

class DeckRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::freshSettings();
        test::installRealEngine();
        form = std::make_unique<TForm1>();
        ASSERT_EQ(form->cbDev1->count(), 9);
    }
    void TearDown() override { form.reset(); }

    fs::path toneFile(const std::string& name, double hz, double seconds)
    {
        const fs::path p = test::scratch() / name;
        test::writeWav16(p, 48000, 1, test::tone16(hz, seconds));
        return p;
    }
    // Loads `file` into track k routed to rig output `output` (1..8), or to
    // no selection when output is 0.
    void load(int k, const fs::path& file, int output)
    {
        (*DeviceBoxList)[k - 1]->setItemIndex(output ? output - 1 + kOutputIndex0 : -1);
        dialogs.files.push_back(QString::fromStdString(file.string()));
        form->findChild<TButton*>(QStringLiteral("btLoad%1").arg(k))->click();
        ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
        ASSERT_NE((*PlayerList)[k - 1]->DeviceID(), 0u);
    }
    TMediaPlayer* player(int k) { return (*PlayerList)[k - 1]; }

    test::Dialogs dialogs;
    std::unique_ptr<TForm1> form;
    test::Recorder recorder;
};

double activeSeconds(const test::Stretch& s)
{
    return static_cast<double>(s.end - s.start) / test::kRigRate;
}

} // namespace

TEST_F(DeckRig, EightTracksOnEightOutputsStartTogetherStopAndResumeWhereTheyWere)
{
    // Track k plays a ramp that starts at 3000 k, which names it on the
    // card; track 8 plays track 1's file. 1.5 s each.
    std::vector<fs::path> files;
    for (int k = 1; k <= 7; ++k) {
        files.push_back(test::scratch() / ("ramp" + std::to_string(k) + ".wav"));
        test::writeWav16(files.back(), 48000, 1, test::ramp16(72000, 3000 * k));
    }
    for (int k = 1; k <= 7; ++k)
        load(k, files[k - 1], k);
    // Tracks 1-7 now wait, loaded, while the recorder warms up; track 8 is
    // loaded just before GO !. Waiting must not delay a start.
    ASSERT_TRUE(recorder.start());
    load(8, files[0], 8);

    form->btGo->click();
    test::processEventsFor(600ms);
    form->btStop->click();
    for (int k = 1; k <= 8; ++k)
        EXPECT_EQ(player(k)->Mode(), TMPModes::mpStopped);
    test::processEventsFor(400ms);
    form->btGo->click();
    form->btGo->click(); // a second press restarts nothing
    ASSERT_TRUE(test::waitUntil(
        [&] {
            for (int k = 1; k <= 8; ++k)
                if (player(k)->Mode() != TMPModes::mpStopped)
                    return false;
            return true;
        },
        5s));
    // Ended tracks are rewound by GO !, one after another, and still start
    // together.
    test::processEventsFor(300ms);
    form->btGo->click();
    test::processEventsFor(300ms);
    form->btStop->click();
    test::processEventsFor(300ms);
    const auto rec = recorder.stop();

    auto value = [&](std::int64_t frame, int ch) {
        return static_cast<int>(rec[static_cast<std::size_t>(frame * test::kRigChannels + ch)]);
    };
    // The ramp's position from a recorded value, given roughly where it is.
    auto positionOf = [](int v, int offset, std::int64_t near) {
        std::int64_t p = (v - 1 - offset) % 30000;
        while (p < near - 15000)
            p += 30000;
        return p;
    };
    std::int64_t earliest = INT64_MAX, latest = 0;
    std::set<std::int64_t> resumes, restarts;
    for (int k = 1; k <= 8; ++k) {
        SCOPED_TRACE("track " + std::to_string(k));
        const int ch = k - 1;
        const int offset = 3000 * (k == 8 ? 1 : k);
        const auto parts = test::stretches(rec, ch, 2400, 0);
        ASSERT_EQ(parts.size(), 3u) << "played, stopped, resumed to the end, started again";
        // Its own file on its own output, from its very first sample.
        const std::int64_t first = positionOf(value(parts[0].start, ch), offset, 0);
        EXPECT_EQ(first, 0) << "samples lost at the start";
        // GO ! after STOP resumes where it stopped, not from the start; the
        // stop fades out and the resume fades in, sample for sample.
        const test::RampRun stop = test::rampRun(rec, ch, parts[0], test::kRigFadeFrames);
        const test::RampRun resume = test::rampRun(rec, ch, parts[1], test::kRigFadeFrames);
        ASSERT_TRUE(stop.found && resume.found) << "not the file's ramp, faded";
        const std::int64_t stoppedAt = positionOf(stop.last, offset, 28800);
        const std::int64_t resumedAt = positionOf(resume.first, offset, stoppedAt);
        EXPECT_NEAR(stoppedAt, 28800, 4800);
        EXPECT_EQ(resumedAt, stoppedAt + 1) << "resumed on the sample after the last one heard";
        // It then plays to its end, without skips.
        const std::int64_t last = positionOf(resume.last, offset, 71999);
        EXPECT_EQ(last, 71999);
        EXPECT_EQ(resume.end - resume.start, last - resumedAt + 1) << "no sample skipped";
        earliest = std::min(earliest, parts[0].start);
        latest = std::max(latest, parts[0].start);
        resumes.insert(resume.start);
        EXPECT_EQ(positionOf(value(parts[2].start, ch), offset, 0), 0) << "rewound";
        restarts.insert(parts[2].start);
    }
    std::printf("start skew across eight outputs: %lld frames\n",
                static_cast<long long>(latest - earliest));
    EXPECT_EQ(latest - earliest, 0) << "all eight start on the same sample";
    EXPECT_EQ(resumes.size(), 1u) << "and resume on the same sample";
    EXPECT_EQ(restarts.size(), 1u) << "and start again on the same sample";
}

TEST_F(DeckRig, AnEndedTrackStartsAgainAndAPausedOneResumes)
{
    load(1, toneFile("short.wav", test::trackTone(1), 0.3), 1);
    load(2, toneFile("long.wav", test::trackTone(2), 1.5), 2);
    ASSERT_TRUE(recorder.start());
    form->btGo->click();
    test::processEventsFor(700ms);
    EXPECT_EQ(player(1)->Mode(), TMPModes::mpStopped) << "track 1 has ended";
    player(2)->button(TMPBtnType::btPause)->click();
    EXPECT_EQ(player(2)->Mode(), TMPModes::mpPaused);
    test::processEventsFor(400ms);
    form->btGo->click();
    test::processEventsFor(1400ms);
    const auto rec = recorder.stop();

    const auto one = test::stretches(rec, 0);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_NEAR(activeSeconds(one[0]), 0.3, 0.02);
    EXPECT_NEAR(activeSeconds(one[1]), 0.3, 0.02) << "the whole file again, from its start";
    const auto two = test::stretches(rec, 1);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NEAR(activeSeconds(two[0]) + activeSeconds(two[1]), 1.5, 0.02)
        << "resumed, not restarted";
}

TEST_F(DeckRig, LoadingOrClosingAPlayingTrackSilencesItAtOnce)
{
    load(3, toneFile("three.wav", test::trackTone(3), 3.0), 3);
    load(4, toneFile("four.wav", test::trackTone(4), 3.0), 4);
    const auto replacement = toneFile("new.wav", test::trackTone(5), 1.0);
    ASSERT_TRUE(recorder.start());
    form->btGo->click();
    test::processEventsFor(500ms);

    // Track 3 gets a new file; track 4 is closed from its context menu.
    dialogs.files.push_back(QString::fromStdString(replacement.string()));
    form->btLoad3->click();
    QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(), player(4)->mapToGlobal(QPoint()));
    QApplication::sendEvent(player(4), &e);
    form->PopupMenu1->hide();
    form->Close1->trigger();
    EXPECT_EQ(player(3)->Mode(), TMPModes::mpStopped) << "the new file waits at its start";
    EXPECT_EQ(form->lbFile4->text(), QStringLiteral("[EMPTY]"));
    test::processEventsFor(800ms);
    const auto rec = recorder.stop();

    for (int ch : {2, 3}) {
        const auto parts = test::stretches(rec, ch);
        ASSERT_EQ(parts.size(), 1u) << ch;
        EXPECT_NEAR(activeSeconds(parts[0]), 0.5, 0.15) << "silenced at once, channel " << ch;
    }
    EXPECT_NEAR(test::analyse(rec, 2).frequency, test::trackTone(3), 8)
        << "output 3 played something other than its first file";
}

TEST_F(DeckRig, ATrackPlaysWhereItWasRoutedAtLoadOrOnTheDefaultOutput)
{
    load(5, toneFile("five.wav", test::trackTone(5), 0.5), 5);
    form->cbDev5->setItemIndex(kOutputIndex0 + 1); // Output 2, after loading: no effect
    // Track 6 waits 0.8 s in silence, so the two are told apart in time.
    const fs::path six = test::scratch() / "six.wav";
    auto samples = std::vector<std::int16_t>(38400, 0);
    const auto tone = test::tone16(test::trackTone(6), 0.5);
    samples.insert(samples.end(), tone.begin(), tone.end());
    test::writeWav16(six, 48000, 1, samples);
    load(6, six, 0); // no selection
    ASSERT_TRUE(recorder.start());
    form->btGo->click();
    test::processEventsFor(1600ms);
    const auto rec = recorder.stop();

    const auto five = test::stretches(rec, 4);
    ASSERT_FALSE(five.empty());
    const std::int64_t start = five[0].start;
    EXPECT_NEAR(test::analyse(rec, 4, start, start + 20000).frequency, test::trackTone(5), 8);
    for (int ch = 0; ch < test::kRigChannels; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        EXPECT_EQ(test::analyse(rec, ch, start, start + 20000).onset < 0, ch != 4)
            << "track 5 is heard on output 5 alone";
        // The default output is the whole card: track 6 is heard on every channel.
        const auto late = test::analyse(rec, ch, start + 38400, start + 38400 + 20000);
        EXPECT_NEAR(late.frequency, test::trackTone(6), 8);
    }
}
