// On a desktop that runs PipeWire: the outputs are PipeWire's own sinks
// (listed from PipeWire itself where no PulseAudio server answers, and
// from its PulseAudio service where that runs), and each card plays
// through PipeWire's own API, a quantum at a time: every track on its own
// output, started together, no hole while another track loads, each
// output's own volume heard, and a graph that stalls never holding the
// window.

#include "deck/Unit1.h"
#include "platform/multimedia/mmsystem.h"
#include "support/LogCapture.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QComboBox>
#include <QRegularExpression>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The rig's outputs, in the order they were made.
const char* const kOutputs[] = {"Virtual card", "Output 1", "Output 2", "Output 3", "Output 4",
                                "Output 5",     "Output 6", "Output 7", "Output 8"};

std::string pulseService()
{
    const char* server = std::getenv("TAMBREL_PWRIG_PULSE");
    return server ? server : "";
}

// The rig's two ways in: PipeWire alone, and its PulseAudio service.
class OnPipeWire : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        test::freshSettings();
        if (GetParam())
            servers_.use(pulseService());
        else
            test::installRealEngine();
    }
    test::ServerSwitch servers_;
};

class PipeWireAlone : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::freshSettings();
        test::installRealEngine();
    }
};

// Where the program looks for PipeWire's socket, as a test sets it; the
// rig's again once restored.
class RuntimeDirSwitch {
public:
    RuntimeDirSwitch()
    {
        const char* was = std::getenv("PIPEWIRE_RUNTIME_DIR");
        saved_ = was ? was : "";
    }
    ~RuntimeDirSwitch() { restore(); }
    RuntimeDirSwitch(const RuntimeDirSwitch&) = delete;
    RuntimeDirSwitch& operator=(const RuntimeDirSwitch&) = delete;
    void use(const std::string& dir) { ::setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1); }
    void restore() { ::setenv("PIPEWIRE_RUNTIME_DIR", saved_.c_str(), 1); }

private:
    std::string saved_;
};

// The rig's PulseAudio service, with PipeWire's own socket hidden from
// the program.
class OnItsPulseAudioServiceAlone : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::freshSettings();
        servers_.use(pulseService());
    }
    // After the recorder has joined the graph.
    void hidePipeWire() { runtimeDir_.use(test::scratch("no-pipewire").string()); }
    test::ServerSwitch servers_;
    RuntimeDirSwitch runtimeDir_;
};

// A PipeWire of the test's own, which it stops, starts and stalls; the
// program sees it alone.
class OwnPipeWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::freshSettings();
        runtimeDir_.use(rig.runtimeDir());
        test::installRealEngine();
    }
    void TearDown() override
    {
        rig.resume();
        form.reset();
        runtimeDir_.restore();
        test::installRealEngine();
    }
    test::OwnRig rig{"own-pipewire", test::OwnRig::Kind::PipeWire};
    test::Dialogs dialogs;
    std::unique_ptr<TForm1> form;
    RuntimeDirSwitch runtimeDir_;
};

int sampleAt(const std::vector<std::int16_t>& rec, std::int64_t frame, int channel)
{
    return rec[static_cast<std::size_t>(frame * test::kRigChannels + channel)];
}

} // namespace

TEST_P(OnPipeWire, TheOutputsArePipeWiresSinksInTheOrderTheyWereMade)
{
    test::Dialogs dialogs;
    TForm1 form;
    ASSERT_EQ(waveOutGetNumDevs(), std::size(kOutputs));
    for (UINT n = 0; n < std::size(kOutputs); ++n) {
        WAVEOUTCAPSA caps{};
        ASSERT_EQ(waveOutGetDevCapsA(n, &caps, sizeof caps), MMSYSERR_NOERROR);
        EXPECT_STREQ(caps.szPname, kOutputs[n]);
        EXPECT_EQ((*DeviceBoxList)[3]->itemText(static_cast<int>(n)).toStdString(),
                  std::to_string(n) + ": " + kOutputs[n]);
    }
}

// Its cards play through its own API, whether PipeWire runs alone or its
// PulseAudio service speaks for it.
TEST_P(OnPipeWire, EachTrackIsHeardOnItsOwnOutputAndTheyStartTogether)
{
    test::Dialogs dialogs;
    TForm1 form;
    // Tracks 1, 2 and 3 on outputs 2, 5 and 7.
    const int outputs[] = {2, 5, 7};
    for (int k = 1; k <= 3; ++k) {
        const fs::path tone = test::scratch() / ("tone" + std::to_string(k) + ".wav");
        test::writeWav16(tone, 48000, 1, test::tone16(test::trackTone(k), 1.5, 48000, 0.5));
        (*DeviceBoxList)[k - 1]->setItemIndex(outputs[k - 1]);
        dialogs.files.push_back(QString::fromStdString(tone.string()));
        form.findChild<TButton*>(QStringLiteral("btLoad%1").arg(k))->click();
    }
    ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    test::Recorder recorder;
    ASSERT_TRUE(recorder.start());
    for (int cycle = 0; cycle < 2; ++cycle) {
        form.btGoClick(form.btGo);
        test::processEventsFor(400ms);
        form.btStopClick(form.btStop);
        test::processEventsFor(200ms);
    }
    const auto rec = recorder.stop();
    std::vector<std::vector<test::Stretch>> heard(test::kRigChannels);
    for (int ch = 0; ch < test::kRigChannels; ++ch)
        heard[static_cast<std::size_t>(ch)] = test::stretches(rec, ch, 2400, 50);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("track " + std::to_string(k));
        const int ch = outputs[k - 1] - 1;
        const auto& parts = heard[static_cast<std::size_t>(ch)];
        ASSERT_EQ(parts.size(), 2u) << "not one stretch per GO !";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const auto& lead = heard[static_cast<std::size_t>(outputs[0] - 1)][i];
            std::printf("track %d, GO ! %zu: heard %lld frames after track 1\n", k, i + 1,
                        static_cast<long long>(parts[i].start - lead.start));
            EXPECT_LE(std::abs(parts[i].start - lead.start), 48)
                << "GO ! " << i + 1 << ": over 1 ms from track 1";
        }
    }
    for (int ch = 0; ch < test::kRigChannels; ++ch) {
        if (ch != 1 && ch != 4 && ch != 6) {
            EXPECT_TRUE(heard[static_cast<std::size_t>(ch)].empty())
                << "output " << ch + 1 << " played what was not its own";
        }
    }
}

// Where PipeWire's own API is out of reach (here: no socket where
// libpipewire looks), its PulseAudio service plays the cards instead, on
// the outputs they were routed to, rather than failing them.
TEST_F(OnItsPulseAudioServiceAlone, ACardPlaysThroughTheServiceWherePipeWiresOwnApiIsOutOfReach)
{
    test::Dialogs dialogs;
    TForm1 form;
    const fs::path tone = test::scratch() / "tone.wav";
    test::writeWav16(tone, 48000, 1, test::tone16(400, 1.0, 48000, 0.5));
    test::Recorder recorder;
    ASSERT_TRUE(recorder.start());
    hidePipeWire();
    (*DeviceBoxList)[0]->setItemIndex(3);
    dialogs.files.push_back(QString::fromStdString(tone.string()));
    form.btLoad1Click(form.btLoad1);
    ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    form.btGoClick(form.btGo);
    test::processEventsFor(600ms);
    form.btStopClick(form.btStop);
    test::processEventsFor(200ms);
    const auto rec = recorder.stop();
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    for (int ch = 0; ch < test::kRigChannels; ++ch)
        EXPECT_EQ(test::stretches(rec, ch, 2400, 50).empty(), ch != 2) << "output " << ch + 1;
}

// Loading and closing into the other tracks, on other outputs and on this
// one, leaves no hole, skip or repeat in a track that plays. A cycle the
// machine woke the card's thread too late for is a quantum of silence no
// client of a graph can help (it holds that one quantum); the card says
// each in the sound log, and those alone may be holes (as may the
// recorder's own lost cycles). A run that began in time and took too long
// is the program's, and is not allowed.
TEST_F(PipeWireAlone, LoadingAnotherTrackLeavesNoHoleInOneThatPlays)
{
    test::LogCapture log("tambrel.sound");
    test::Dialogs dialogs;
    TForm1 form;
    const fs::path ramp = test::scratch() / "ramp.wav";
    test::writeWav16(ramp, 48000, 1, test::ramp16(6 * 48000));
    const fs::path other = test::scratch() / "other.wav";
    test::writeWav16(other, 48000, 2, test::tone16(500, 2.0, 48000, 0.3));
    (*DeviceBoxList)[0]->setItemIndex(1);
    dialogs.files.push_back(QString::fromStdString(ramp.string()));
    form.btLoad1Click(form.btLoad1);
    ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    test::Recorder recorder;
    ASSERT_TRUE(recorder.start());
    form.btGoClick(form.btGo);
    test::processEventsFor(300ms);
    for (int round = 0; round < 2; ++round)
        for (int k = 2; k <= 8; ++k) {
            (*DeviceBoxList)[k - 1]->setItemIndex(k % 2 ? 1 : k);
            dialogs.files.push_back(QString::fromStdString(other.string()));
            form.findChild<TButton*>(QStringLiteral("btLoad%1").arg(k))->click();
            test::processEventsFor(60ms);
        }
    test::processEventsFor(300ms);
    form.btStopClick(form.btStop);
    test::processEventsFor(200ms);
    const auto rec = recorder.stop();
    ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    test::processEventsFor(1100ms); // the card says its late wakes at most once a second
    int woken = 0;
    const QRegularExpression said(
        QStringLiteral("rig_out1 was woken over half a cycle late (\\d+) times"));
    for (const QString& line : log.lines(QStringLiteral("rig_out1 was woken")))
        woken += said.match(line).captured(1).toInt();

    // Output 1 carries the ramp (and, from tracks loaded there but never
    // started, nothing else): every sample follows the one before.
    const auto parts = test::stretches(rec, 0, 2400, 0);
    ASSERT_EQ(parts.size(), 1u) << "the ramp was cut";
    EXPECT_GT(parts[0].end - parts[0].start, 48000) << "the ramp played under a second";
    // From the file's first sample (not faded) to STOP's fade.
    const std::int64_t from = parts[0].start, to = parts[0].end - test::kRigFadeFrames;
    EXPECT_EQ(sampleAt(rec, from, 0), 1) << "the ramp did not start at its beginning";
    // Where the recorder counted cycles it missed, the ramp goes on that
    // much further. A cycle the card was woken late for is a stretch of
    // silence, after which the ramp goes on where it was. Where the
    // recorder itself ran late, what it found is its own: the ramp is
    // followed on from what came after.
    const auto lost = recorder.lost();
    int holes = 0, recorderLate = 0;
    for (std::int64_t f = from; f + 1 < to; ++f) {
        const int was = sampleAt(rec, f, 0);
        int expected = was % 30000 + 1;
        for (const auto& [at, frames] : lost)
            if (at == f + 1)
                expected = static_cast<int>((was + frames) % 30000 + 1);
        if (sampleAt(rec, f + 1, 0) == expected)
            continue;
        std::int64_t quiet = f + 1;
        while (quiet < to && sampleAt(rec, quiet, 0) == 0)
            ++quiet;
        if (recorder.wokeLateNear(f + 1)) {
            ++recorderLate;
            f = quiet - 1;
            continue;
        }
        ASSERT_TRUE(quiet > f + 1 && quiet < to && sampleAt(rec, quiet, 0) == expected)
            << "a skip or a repeat at frame " << f - from << " of the ramp";
        ++holes;
        std::printf("a hole of %lld frames at frame %lld of the ramp\n",
                    static_cast<long long>(quiet - f - 1), static_cast<long long>(f - from));
        f = quiet - 1;
    }
    EXPECT_LE(holes, woken) << "holes the card did not say the machine made";
    if (!lost.empty() || woken || recorderLate)
        std::printf("the recorder lost %zu cycles and ran late at %d breaks, and the card was "
                    "woken late %d times (a loaded machine)\n",
                    lost.size(), recorderLate, woken);
}

// The server applies an output's own volume where the card plays into the
// output itself; pactl speaks to the rig's PulseAudio service for the test.
TEST_F(PipeWireAlone, AnOutputsVolumeAndMuteChangedWhilePlayingAreHeard)
{
    test::Dialogs dialogs;
    TForm1 form;
    const QStringList server = {
        QStringLiteral("--server=%1").arg(QString::fromStdString(pulseService()))};
    const QString sink = QStringLiteral("rig_out3");
    test::pactl(server + QStringList{"set-sink-volume", sink, "100%"});
    test::pactl(server + QStringList{"set-sink-mute", sink, "0"});
    const fs::path tone = test::scratch() / "tone.wav";
    test::writeWav16(tone, 48000, 1, test::tone16(300, 6.0, 48000, 0.5));
    (*DeviceBoxList)[0]->setItemIndex(3);
    dialogs.files.push_back(QString::fromStdString(tone.string()));
    form.btLoad1Click(form.btLoad1);
    ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    test::Recorder recorder;
    ASSERT_TRUE(recorder.start());
    form.btGoClick(form.btGo);
    // Each setting for 700 ms; the server's volume is cubic: 50 % is 1/8.
    const struct {
        QStringList command;
        double level;
    } steps[] = {
        {{}, 1.0},
        {{"set-sink-volume", sink, "50%"}, 0.125},
        {{"set-sink-mute", sink, "1"}, 0.0},
        {{"set-sink-mute", sink, "0"}, 0.125},
        {{"set-sink-volume", sink, "100%"}, 1.0},
    };
    for (const auto& step : steps) {
        if (!step.command.isEmpty())
            test::pactl(server + step.command);
        test::processEventsFor(700ms);
    }
    form.btStopClick(form.btStop);
    test::processEventsFor(300ms);
    const auto rec = recorder.stop();
    test::pactl(server + QStringList{"set-sink-volume", sink, "100%"});
    test::pactl(server + QStringList{"set-sink-mute", sink, "0"});

    const int ch = 2;
    const auto parts = test::stretches(rec, ch, 48000, 50);
    ASSERT_FALSE(parts.empty()) << "the track was not heard";
    const std::int64_t start = parts.front().start;
    const double full = 32767.0 * 0.5;
    // The middle 400 ms of each setting's 700.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const std::int64_t from = start + static_cast<std::int64_t>(i) * 33600 + 7200;
        int most = 0;
        for (std::int64_t f = from; f < from + 19200; ++f)
            most = std::max(most, std::abs(sampleAt(rec, f, ch)));
        EXPECT_NEAR(most, full * steps[i].level, full * 0.02 + 2);
    }
}

// PipeWire goes, comes back and does not answer: the next GO ! opens the
// tracks' cards again, and they wait for the graph; the window does not.
TEST_F(OwnPipeWire, GoStopAndATracksButtonsReturnAtOnceWhileItsCardWaitsForTheGraph)
{
    form = std::make_unique<TForm1>();
    form->show();
    const fs::path tone = test::scratch() / "tone.wav";
    test::writeWav16(tone, 48000, 1, test::tone16(440, 30.0));
    for (int k = 1; k <= 2; ++k) {
        (*DeviceBoxList)[k - 1]->setItemIndex(k);
        dialogs.files.push_back(QString::fromStdString(tone.string()));
        form->findChild<TButton*>(QStringLiteral("btLoad%1").arg(k))->click();
    }
    ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    form->btGo->click();
    test::processEventsFor(300ms);

    ASSERT_TRUE(rig.stop());
    ASSERT_TRUE(test::waitUntil([&] { return !dialogs.errors.isEmpty(); }, 10s));
    test::processEventsFor(300ms);
    dialogs.errors.clear();
    ASSERT_TRUE(rig.start());
    rig.stall();

    TMediaPlayer* one = form->MediaPlayer1;
    const struct {
        const char* what;
        QWidget* button;
        TMPModes after; // track 1's, once pressed
    } presses[] = {
        {"GO !", form->btGo, TMPModes::mpPlaying},
        {"Pause", one->button(TMPBtnType::btPause), TMPModes::mpPaused},
        {"Play", one->button(TMPBtnType::btPlay), TMPModes::mpPlaying},
        {"Stop", one->button(TMPBtnType::btStop), TMPModes::mpStopped},
        {"GO ! again", form->btGo, TMPModes::mpPlaying},
        {"STOP", form->btStop, TMPModes::mpStopped},
        {"GO ! to wait for the card", form->btGo, TMPModes::mpPlaying},
    };
    for (const auto& p : presses) {
        SCOPED_TRACE(p.what);
        ASSERT_TRUE(p.button->isEnabled());
        const qint64 took = test::pressTook(p.button);
        EXPECT_GE(took, 0);
        EXPECT_LT(took, 50) << "the press waited for the server";
        EXPECT_EQ(one->Mode(), p.after);
    }
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();

    // The card that never opens is given up on, within its bound, and the
    // tracks waiting for it say why, in one box.
    ASSERT_TRUE(test::waitUntil([&] { return !dialogs.errors.isEmpty(); }, 10s));
    test::processEventsFor(300ms);
    ASSERT_EQ(dialogs.errors.size(), 1) << dialogs.errors.join('\n').toStdString();
    EXPECT_TRUE(dialogs.errors[0].contains(QStringLiteral("in time")))
        << dialogs.errors[0].toStdString();

    // Once the graph runs again, one GO ! plays both: they are heard.
    rig.resume();
    dialogs.errors.clear();
    auto position = [](TMediaPlayer* p) {
        MCI_STATUS_PARMS st{};
        st.dwItem = MCI_STATUS_POSITION;
        mciSendCommandA(p->DeviceID(), MCI_STATUS, MCI_STATUS_ITEM | MCI_WAIT,
                        reinterpret_cast<DWORD_PTR>(&st));
        return static_cast<qint64>(st.dwReturn);
    };
    const qint64 before = position(form->MediaPlayer2);
    form->btGo->click();
    for (TMediaPlayer* p : {form->MediaPlayer1, form->MediaPlayer2})
        EXPECT_EQ(p->Mode(), TMPModes::mpPlaying) << p->objectName().toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return position(form->MediaPlayer2) > before + 300; }, 5s))
        << "not heard once the graph ran again";
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    form->btStop->click();
}

INSTANTIATE_TEST_SUITE_P(Rig, OnPipeWire, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "ThroughItsPulseAudioService" : "PipeWireAlone";
                         });
