// Show controllers through the running window, over the fake engine: real
// UDP datagrams to the OSC port, MIDI bytes at the sequencer port's
// boundary. What is kept in the settings, what a port that cannot be opened
// says, and a flood of random datagrams.

#include "app/ShowControl.h"
#include "deck/Unit1.h"
#include "platform/control/MidiSequencerPort.h"
#include "platform/control/OscListener.h"
#include "platform/control/OscPacket.h"
#include "settings/ControlStore.h"
#include "support/Datagram.h"
#include "support/LogCapture.h"
#include "support/TestEnv.h"

#include <QUdpSocket>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Holds the window over the fake engine; each test builds its own ShowControl, since the options
// are what differs. A test may replace it to play the program's next start.
class ShowControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::freshSettings();
        engine = &test::installFakeEngine(8);
        for (const char* f : {"/s/a.wav", "/s/b.wav", "/s/c.wav"})
            engine->files[f] = 60000;
        form = std::make_unique<TForm1>();
    }
    void TearDown() override
    {
        // The control was built on *form, so it must go while the form still exists.
        control.reset();
        form.reset();
    }
    // Queues the path as the file dialog's next answer, then presses the track's load button. A
    // failed ASSERT here leaves only this function: the test itself goes on.
    void load(int k, const QString& path)
    {
        dialogs.files.push_back(path);
        form->findChild<TButton*>(QStringLiteral("btLoad%1").arg(k))->click();
        ASSERT_NE(player(k)->DeviceID(), 0u);
    }
    TMediaPlayer* player(int k) const { return (*PlayerList)[k - 1]; }
    bool allAre(TMPModes mode, int tracks = 3) const
    {
        for (int k = 1; k <= tracks; ++k)
            if (player(k)->Mode() != mode)
                return false;
        return true;
    }
    std::string hiveText() const
    {
        std::ifstream in(test::hivePath());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    test::Dialogs dialogs;
    mm::FakeEngine* engine = nullptr;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<ShowControl> control;
    test::DatagramSender sender;
};

} // namespace

TEST_F(ShowControlTest, TheOscPortIsKeptOnlyWhenGivenAndListenedOnAtTheNextStarts)
{
    // Options without a port differ from a port of 0: the first leaves the stored value alone, the
    // second stores 0 and so keeps OSC off at later starts.
    control = std::make_unique<ShowControl>(*form, ShowControlOptions{});
    EXPECT_EQ(control->oscPort(), 0) << "no port given, none kept: no OSC";
    EXPECT_EQ(LoadOscPort(), std::nullopt) << "written though not given";

    const std::uint16_t port = test::freeUdpPort();
    control = std::make_unique<ShowControl>(*form, ShowControlOptions{port, {}});
    EXPECT_EQ(control->oscPort(), port);
    EXPECT_EQ(LoadOscPort(), std::optional<int>(port));
    EXPECT_NE(hiveText().find("\"OscPort\"=dword:"), std::string::npos) << hiveText();

    // Needed before the next line: make_unique builds the new control before the assignment
    // destroys the old one, and both would then want the same port.
    control.reset();
    control = std::make_unique<ShowControl>(*form, ShowControlOptions{});
    EXPECT_EQ(control->oscPort(), port) << "the kept port is not listened on";

    control.reset();
    control = std::make_unique<ShowControl>(*form, ShowControlOptions{0, {}});
    EXPECT_EQ(control->oscPort(), 0);
    EXPECT_EQ(LoadOscPort(), std::optional<int>(0));
    control = std::make_unique<ShowControl>(*form, ShowControlOptions{});
    EXPECT_EQ(control->oscPort(), 0) << "0 does not turn OSC off for good";
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
}

TEST_F(ShowControlTest, APortThatCannotBeOpenedIsSaidOnceAndTheWindowGoesOn)
{
    // Port 0 lets the system pick a free port, and this socket then holds it until the test ends,
    // so the control's own attempt to open it fails.
    QUdpSocket taken;
    ASSERT_TRUE(taken.bind(QHostAddress::LocalHost, 0));
    test::LogCapture log("tambrel.control");
    control = std::make_unique<ShowControl>(
        *form, ShowControlOptions{static_cast<int>(taken.localPort()), {}});
    EXPECT_EQ(control->oscPort(), 0);
    EXPECT_EQ(log.warnings(QStringLiteral("No OSC input")), 1);
    if (!std::filesystem::exists("/dev/snd/seq")) {
        EXPECT_EQ(log.warnings(QStringLiteral("No MIDI input")), 1);
    }
    EXPECT_TRUE(dialogs.errors.isEmpty());

    // The window works as ever, and the MIDI side still reaches it.
    load(1, "/s/a.wav");
    form->btGo->click();
    EXPECT_TRUE(allAre(TMPModes::mpPlaying, 1));
    // A note on: channel 1, note 62, velocity 100, which the window takes as STOP. It goes
    // straight into the input, so it works with no sequencer port open.
    const std::uint8_t stop[] = {0x90, 62, 100};
    control->midi().input().receive(1, stop, sizeof stop);
    EXPECT_TRUE(test::waitUntil([&] { return allAre(TMPModes::mpStopped, 1); }));
}

TEST_F(ShowControlTest, EachCuePressesItsButtonAndNothingElse)
{
    for (int k = 1; k <= 3; ++k)
        load(k, QStringLiteral("/s/%1.wav").arg(QChar('a' + k - 1)));
    control = std::make_unique<ShowControl>(*form, ShowControlOptions{test::freeUdpPort(), {}});
    const auto port = control->oscPort();
    ASSERT_NE(port, 0);
    auto osc = [&](const std::string& address) { ASSERT_TRUE(sender.sendOsc(port, address)); };

    osc("/tambrel/go");
    EXPECT_TRUE(test::waitUntil([&] { return allAre(TMPModes::mpPlaying); }));
    osc("/tambrel/stop");
    EXPECT_TRUE(test::waitUntil([&] { return allAre(TMPModes::mpStopped); }));
    osc("/tambrel/track/2/play");
    EXPECT_TRUE(test::waitUntil([&] { return player(2)->Mode() == TMPModes::mpPlaying; }));
    osc("/tambrel/track/2/pause");
    EXPECT_TRUE(test::waitUntil([&] { return player(2)->Mode() == TMPModes::mpPaused; }));
    // The pause button resumes a paused track; the stop button stops it.
    osc("/tambrel/track/2/pause");
    EXPECT_TRUE(test::waitUntil([&] { return player(2)->Mode() == TMPModes::mpPlaying; }));
    osc("/tambrel/track/2/stop");
    EXPECT_TRUE(test::waitUntil([&] { return player(2)->Mode() == TMPModes::mpStopped; }));
    EXPECT_EQ(player(1)->Mode(), TMPModes::mpStopped);
    EXPECT_EQ(player(3)->Mode(), TMPModes::mpStopped);
    // An empty track's buttons are disabled: its cue does nothing.
    osc("/tambrel/track/5/play");
    // A button let go of, then a bundle of two, in their order.
    sender.send(port, control::osc::encode({"/tambrel/go", {[] {
                                                control::osc::Argument a;
                                                a.type = 'f';
                                                return a;
                                            }()}}));
    sender.send(port,
                control::osc::encodeBundle({control::osc::encode({"/tambrel/track/1/play", {}}),
                                            control::osc::encode({"/tambrel/track/3/play", {}})}));
    // Nine datagrams: GO !, STOP, four for track 2, one for track 5, the release and the bundle.
    // Waiting for the count makes sure the release has been read before track 2 is looked at.
    EXPECT_TRUE(test::waitUntil([&] { return control->osc()->counts().datagrams == 9; }));
    EXPECT_TRUE(test::waitUntil([&] {
        return player(1)->Mode() == TMPModes::mpPlaying && player(3)->Mode() == TMPModes::mpPlaying;
    }));
    test::processEventsFor(50ms);
    // Track 2 is loaded and stopped, so a GO ! from the release would have set it playing; the
    // bundle starts tracks 1 and 3 alone.
    EXPECT_EQ(player(2)->Mode(), TMPModes::mpStopped) << "a release pressed GO !";
    // Also nine, by another sum: seven plain cues, none for the release, two for the bundle. The
    // cue for the empty track 5 counts though it pressed nothing.
    EXPECT_EQ(control->osc()->counts().cues, 9u);

    // MIDI Show Control, MIDI Machine Control and notes, at the port's
    // boundary from a thread of their own as the sequencer's thread hands
    // them over.
    std::thread([&] {
        // 02 after the command format 10 is Show Control's STOP; in the Machine Control message
        // below, 02 after 06 is PLAY.
        const std::uint8_t mscStop[] = {0xF0, 0x7F, 0x7F, 0x02, 0x10, 0x02, 0xF7};
        control->midi().input().receive(0x1400, mscStop, sizeof mscStop);
    }).join();
    // The join has already held this thread up until receive() returned, so receive() must not
    // wait for the window's event loop; the press is carried out once the loop runs here.
    EXPECT_TRUE(test::waitUntil([&] { return allAre(TMPModes::mpStopped); }));
    std::thread([&] {
        const std::uint8_t mmcPlay[] = {0xF0, 0x7F, 0x01, 0x06, 0x02, 0xF7};
        control->midi().input().receive(0x1400, mmcPlay, sizeof mmcPlay);
    }).join();
    EXPECT_TRUE(test::waitUntil([&] { return allAre(TMPModes::mpPlaying); }));
    std::thread([&] {
        // Running status: the pair 62, 90 has no status byte and takes 0x95, a note on for channel
        // 6. Note 60 with velocity 0 is a note off and must press nothing.
        const std::uint8_t notes[] = {0x95, 60, 0, 62, 90}; // a note off, then STOP
        control->midi().input().receive(0x1401, notes, sizeof notes);
    }).join();
    EXPECT_TRUE(test::waitUntil([&] { return allAre(TMPModes::mpStopped); }));
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
}

TEST_F(ShowControlTest, TenThousandRandomDatagramsNeitherCrashNorHoldTheWindowNorChangeAnything)
{
    for (int k = 1; k <= 3; ++k)
        load(k, QStringLiteral("/s/%1.wav").arg(QChar('a' + k - 1)));
    control = std::make_unique<ShowControl>(*form, ShowControlOptions{test::freeUdpPort(), {}});
    const auto port = control->oscPort();
    ASSERT_NE(port, 0);
    // The settings as the window will save them, to compare after.
    const std::string hiveBefore = hiveText();
    int outputs[8];
    for (int k = 1; k <= 8; ++k)
        outputs[k - 1] = (*DeviceBoxList)[k - 1]->ItemIndex();

    constexpr int kDatagrams = 10000;
    std::atomic<int> sent{0}, failed{0};
    std::thread flood([&] {
        std::mt19937 random(2500);
        std::vector<std::uint8_t> deep = control::osc::encode({"/tambrel/go", {}});
        // Twelve bundles, one inside the other, around a single cue: more than the decoder will
        // follow, as the tooDeep count shows below.
        for (int i = 0; i < 12; ++i)
            deep = control::osc::encodeBundle({deep});
        const std::vector<std::vector<std::uint8_t>> seeds = {
            control::osc::encode({"/tambrel/go", {}}),
            control::osc::encode({"/tambrel/track/1/load", {}}),
            control::osc::encodeBundle({control::osc::encode({"/tambrel/stop", {}})}), deep};
        test::DatagramSender own;
        // Even rounds send random bytes, up to 5999 of them in every twentieth round and up to 299
        // otherwise, at times none. Odd rounds take a seed and overwrite one to three bytes. The
        // wait in between allows 20 unread: at n = 500 it sleeps until 480 have been counted.
        for (int n = 0; n < kDatagrams; ++n) {
            std::vector<std::uint8_t> b;
            if (n % 2 == 0) {
                b.resize(random() % (n % 20 == 0 ? 6000 : 300));
                for (auto& x : b)
                    x = static_cast<std::uint8_t>(random());
            } else {
                b = seeds[random() % seeds.size()];
                for (int k = random() % 3; k >= 0; --k)
                    b[random() % b.size()] = static_cast<std::uint8_t>(random());
            }
            // Paced so the socket's buffer never overflows and every one
            // is read: the count must add up.
            while (n - static_cast<int>(control->osc()->counts().datagrams) > 20)
                std::this_thread::sleep_for(1ms);
            if (!own.send(port, b))
                ++failed;
            sent = n + 1;
        }
    });
    int checks = 0;
    bool heldUp = false;
    // This thread keeps testing the window while the other sends. heldUp stays true once set, so
    // one slow answer fails the test.
    while (sent < kDatagrams) {
        heldUp = heldUp || !test::responsive();
        ++checks;
    }
    flood.join();
    EXPECT_EQ(failed, 0);
    EXPECT_FALSE(heldUp) << "the window did not run a timer within 500 ms during the flood";
    // Up to 21 datagrams may still be unread when the sender ends, since each is sent with at most
    // 20 waiting.
    EXPECT_TRUE(test::waitUntil([&] {
        return control->osc()->counts().datagrams == static_cast<unsigned>(kDatagrams);
    })) << control->osc()->counts().datagrams;
    const auto c = control->osc()->counts();
    std::printf(
        "%d checks of the window; %llu dropped (%llu not OSC, %llu too long, %llu too "
        "deep), %llu cues\n",
        checks, static_cast<unsigned long long>(c.dropped()),
        static_cast<unsigned long long>(c.notOsc), static_cast<unsigned long long>(c.tooLong),
        static_cast<unsigned long long>(c.tooDeep), static_cast<unsigned long long>(c.cues));
    // 5000 datagrams are random bytes. Up to 500 of those may be counted as too long instead, and
    // the rest hardly ever parse, so 4000 leaves room.
    EXPECT_GT(c.notOsc, 4000u);
    EXPECT_GT(c.tooLong, 0u);
    EXPECT_GT(c.tooDeep, 0u);
    test::processEventsFor(100ms);

    // Nothing loaded, closed, routed or saved.
    EXPECT_EQ(hiveText(), hiveBefore);
    // The tracks' modes are not compared: a seed can still be a good GO ! or STOP after its bytes
    // were changed.
    for (int k = 1; k <= 8; ++k)
        EXPECT_EQ((*DeviceBoxList)[k - 1]->ItemIndex(), outputs[k - 1]);
    for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(player(k)->FileName(), QStringLiteral("/s/%1.wav").arg(QChar('a' + k - 1)));
    // One dialog for each load() above; the seeds with a load address must have opened none.
    EXPECT_EQ(dialogs.fileDialogs, 3);
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    // And it still answers.
    sender.sendOsc(port, "/tambrel/go");
    EXPECT_TRUE(test::waitUntil([&] { return allAre(TMPModes::mpPlaying); }));
    sender.sendOsc(port, "/tambrel/stop");
    EXPECT_TRUE(test::waitUntil([&] { return allAre(TMPModes::mpStopped); }));
}
