// Show controllers heard on the rig: real OSC datagrams to the running
// window start and stop its loaded tracks as the window's own buttons do,
// and a STOP over OSC that meets GO ! pressed in the window leaves one
// state, on every output alike.

#include "app/ShowControl.h"
#include "deck/Unit1.h"
#include "platform/control/OscListener.h"
#include "support/Datagram.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QTest>
#include <gtest/gtest.h>

#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class ShowControlRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::freshSettings();
        test::installRealEngine();
        form = std::make_unique<TForm1>();
        ASSERT_EQ(form->cbDev1->count(), 9);
        control = std::make_unique<ShowControl>(*form, ShowControlOptions{test::freeUdpPort(), {}});
        port = control->oscPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        control.reset();
        form.reset();
    }
    // Track k on output k.
    void load(int k, const fs::path& file)
    {
        (*DeviceBoxList)[k - 1]->setItemIndex(k);
        dialogs.files.push_back(QString::fromStdString(file.string()));
        form->findChild<TButton*>(QStringLiteral("btLoad%1").arg(k))->click();
        ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    }
    TMediaPlayer* player(int k) { return (*PlayerList)[k - 1]; }
    // Sends the message and waits until the window has acted on it.
    void osc(const std::string& address, const std::function<bool()>& done)
    {
        ASSERT_TRUE(sender.sendOsc(port, address));
        ASSERT_TRUE(test::waitUntil(done, 2s)) << address << " did nothing";
    }

    test::Dialogs dialogs;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<ShowControl> control;
    std::uint16_t port = 0;
    test::DatagramSender sender;
    test::Recorder recorder;
};

} // namespace

TEST_F(ShowControlRig, EachOscMessageStartsOrStopsWhatItNamesAndIsHeard)
{
    for (int k = 1; k <= 3; ++k) {
        const fs::path tone = test::scratch() / ("tone" + std::to_string(k) + ".wav");
        test::writeWav16(tone, 48000, 1, test::tone16(test::trackTone(k), 20));
        load(k, tone);
    }
    const auto mode = [&](int k) { return player(k)->Mode(); };
    const auto playing = TMPModes::mpPlaying, stopped = TMPModes::mpStopped;
    ASSERT_TRUE(recorder.start());
    osc("/tambrel/go",
        [&] { return mode(1) == playing && mode(2) == playing && mode(3) == playing; });
    test::processEventsFor(500ms);
    osc("/tambrel/stop",
        [&] { return mode(1) == stopped && mode(2) == stopped && mode(3) == stopped; });
    test::processEventsFor(300ms);
    osc("/tambrel/track/2/play", [&] { return mode(2) == playing; });
    test::processEventsFor(400ms);
    osc("/tambrel/track/2/pause", [&] { return mode(2) == TMPModes::mpPaused; });
    test::processEventsFor(300ms);
    osc("/tambrel/track/3/play", [&] { return mode(3) == playing; });
    test::processEventsFor(400ms);
    osc("/tambrel/track/3/stop", [&] { return mode(3) == stopped; });
    test::processEventsFor(300ms);
    const auto rec = recorder.stop();
    EXPECT_EQ(mode(1), stopped);
    EXPECT_EQ(mode(2), TMPModes::mpPaused);

    // Every sample that is not silence counts: the tones start on a zero,
    // the fades end on one.
    std::vector<std::vector<test::Stretch>> heard;
    for (int k = 1; k <= 3; ++k) {
        heard.push_back(test::stretches(rec, k - 1, 2400, 0));
        ASSERT_FALSE(heard.back().empty()) << "track " << k << " was not heard";
        const auto& s = heard.back().front();
        const auto st = test::analyse(rec, k - 1, s.start, s.end);
        EXPECT_NEAR(st.frequency, test::trackTone(k), 10) << "track " << k << " on its output";
    }
    for (int ch = 3; ch < 8; ++ch)
        EXPECT_EQ(test::analyse(rec, ch).active, 0) << "output " << ch + 1 << " was not loaded";
    ASSERT_EQ(heard[0].size(), 1u) << "track 1: /tambrel/go only";
    ASSERT_EQ(heard[1].size(), 2u) << "track 2: /tambrel/go, then its own play";
    ASSERT_EQ(heard[2].size(), 2u) << "track 3: /tambrel/go, then its own play";
    // GO ! started the three on one sample and STOP stopped them on one.
    for (int k = 2; k <= 3; ++k) {
        EXPECT_EQ(heard[k - 1][0].start, heard[0][0].start) << "track " << k << " started apart";
        // A fade's last samples round to 0 a little sooner for some tones.
        EXPECT_NEAR(heard[k - 1][0].end, heard[0][0].end, 8) << "track " << k << " stopped apart";
    }
    const auto seconds = [](const test::Stretch& s) {
        return static_cast<double>(s.end - s.start) / test::kRigRate;
    };
    EXPECT_NEAR(seconds(heard[0][0]), 0.5, 0.15);
    EXPECT_NEAR(seconds(heard[1][1]), 0.4, 0.15) << "track 2 played until its pause";
    EXPECT_NEAR(seconds(heard[2][1]), 0.4, 0.15) << "track 3 played until its stop";
    EXPECT_GT(heard[2][1].start, heard[1][1].end) << "track 3 began after track 2 paused";
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
}

TEST_F(ShowControlRig, AStopOverOscThatMeetsGoPressedInTheWindowLeavesOneStateEverywhere)
{
    const fs::path ramp = test::scratch() / "ramp.wav";
    test::writeWav16(ramp, 48000, 1, test::ramp16(30 * 48000));
    for (int k = 1; k <= 8; ++k)
        load(k, ramp);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    const QPoint goCentre = form->btGo->rect().center();

    ASSERT_TRUE(recorder.start());
    constexpr int kCycles = 9;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // Playing, then stopped from the window, as an operator would have it.
        form->btGo->click();
        test::processEventsFor(250ms);
        form->btStop->click();
        const auto cues = control->osc()->counts().cues;
        const auto arrived = [&] { return control->osc()->counts().cues > cues; };
        TMPModes expected = TMPModes::mpStopped;
        switch (cycle % 3) {
        case 0: { // the STOP waits for the window as GO ! is clicked: it comes after
            ASSERT_TRUE(sender.sendOsc(port, "/tambrel/stop"));
            // Waited for without running the window's events.
            const auto until = std::chrono::steady_clock::now() + 2s;
            while (!arrived() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(arrived());
            QTest::mouseClick(form->btGo, Qt::LeftButton, {}, goCentre);
            break;
        }
        case 1: // GO ! clicked, and the STOP a moment later
            QTest::mouseClick(form->btGo, Qt::LeftButton, {}, goCentre);
            ASSERT_TRUE(sender.sendOsc(port, "/tambrel/stop"));
            break;
        default: // the STOP taken just before GO ! is clicked
            ASSERT_TRUE(sender.sendOsc(port, "/tambrel/stop"));
            ASSERT_TRUE(test::waitUntil(arrived));
            test::processEventsFor(5ms);
            QTest::mouseClick(form->btGo, Qt::LeftButton, {}, goCentre);
            expected = TMPModes::mpPlaying;
            break;
        }
        test::processEventsFor(250ms);
        for (int k = 1; k <= 8; ++k)
            EXPECT_EQ(player(k)->Mode(), expected) << "track " << k;
        form->btStop->click();
        test::processEventsFor(250ms);
    }
    const auto rec = recorder.stop();
    // What was heard is what the players say: each cycle's sound ends by
    // its last STOP, and the eight outputs are heard alike, sample for sample.
    const auto first = test::stretches(rec, 0, 2400, 0);
    ASSERT_EQ(first.size(), static_cast<std::size_t>(kCycles));
    for (int ch = 1; ch < 8; ++ch) {
        SCOPED_TRACE("output " + std::to_string(ch + 1));
        const auto parts = test::stretches(rec, ch, 2400, 0);
        ASSERT_EQ(parts.size(), first.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].start, first[i].start) << "stretch " << i << " started apart";
            EXPECT_EQ(parts[i].end, first[i].end) << "stretch " << i << " stopped apart";
        }
    }
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
}
