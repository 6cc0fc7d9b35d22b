// The multimedia face on the real sound server: the rig's outputs, where a
// routed track is heard, MIDI, and an output that disappears mid-play.

#include "platform/multimedia/gst/GstEngine.h"
#include "platform/multimedia/mmsystem.h"
#include "platform/widgets/MediaPlayer.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QProcess>
#include <QToolButton>
#include <cstdio>
#include <glib.h>
#include <gtest/gtest.h>

namespace {

std::vector<std::string> catalogueNames()
{
    std::vector<std::string> names;
    for (UINT n = 0; n < waveOutGetNumDevs(); ++n) {
        WAVEOUTCAPSA caps{};
        waveOutGetDevCapsA(n, &caps, sizeof caps);
        names.emplace_back(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
    }
    return names;
}

void route(TMediaPlayer& player, UINT output)
{
    MCI_WAVE_SET_PARMS p{};
    p.wOutput = output;
    ASSERT_EQ(mciSendCommandA(player.DeviceID(), MCI_SET, MCI_WAVE_OUTPUT,
                              reinterpret_cast<DWORD_PTR>(&p)),
              0u);
}

// Opens `file` in `player` and routes it to catalogue entry `output`.
void openOn(TMediaPlayer& player, const std::filesystem::path& file, UINT output)
{
    player.setFileName(QString::fromStdString(file.string()));
    player.Open();
    route(player, output);
}

class Rig : public ::testing::Test {
protected:
    void SetUp() override { test::installRealEngine(); }
    void TearDown() override { test::installRealEngine(); }
};

} // namespace

TEST_F(Rig, TheCatalogueListsTheSoundServersOutputsInItsOrder)
{
    const std::vector<std::string> expected{"Virtual card", "Output 1", "Output 2",
                                            "Output 3",     "Output 4", "Output 5",
                                            "Output 6",     "Output 7", "Output 8"};
    EXPECT_EQ(catalogueNames(), expected);

    // A long description is cut to the field; the catalogue is retaken only
    // by a new engine (a new run).
    const std::string forty = "A-sink-description-of-forty-characters-!";
    ASSERT_EQ(forty.size(), 40u);
    const QString module =
        test::pactl({"load-module", "module-null-sink", "sink_name=rig_long",
                     QString::fromStdString("sink_properties=device.description=" + forty)});
    ASSERT_FALSE(module.isEmpty());
    EXPECT_EQ(catalogueNames().size(), expected.size());
    test::installRealEngine();
    const auto names = catalogueNames();
    test::pactl({"unload-module", module});
    ASSERT_EQ(names.size(), expected.size() + 1);
    EXPECT_EQ(names.back(), forty.substr(0, 31));
}

TEST_F(Rig, ARoutedTrackIsHeardOnItsOutputAloneAndItsButtonsFollowIt)
{
    const auto wav = test::scratch() / "tone.wav";
    test::writeWav16(wav, 48000, 1, test::tone16(test::trackTone(3), 1.0));
    const auto mid = test::scratch() / "note.mid";
    test::writeMidi(mid, 1.0);

    QWidget parent;
    TMediaPlayer wave(&parent), midi(&parent);
    openOn(wave, wav, 3); // catalogue 3 is Output 3
    openOn(midi, mid, 8);
    EXPECT_EQ(wave.Mode(), TMPModes::mpStopped);
    EXPECT_TRUE(wave.button(TMPBtnType::btPlay)->isEnabled());
    EXPECT_FALSE(wave.button(TMPBtnType::btStop)->isEnabled());
    EXPECT_FALSE(wave.button(TMPBtnType::btRecord)->isEnabled());

    test::Recorder recorder;
    ASSERT_TRUE(recorder.start());
    wave.button(TMPBtnType::btPlay)->click();
    midi.Play();
    EXPECT_EQ(wave.Mode(), TMPModes::mpPlaying);
    EXPECT_TRUE(wave.button(TMPBtnType::btPause)->isEnabled());
    EXPECT_FALSE(wave.button(TMPBtnType::btPlay)->isEnabled());
    // The end of the medium comes back as a notification.
    ASSERT_TRUE(test::waitUntil([&] { return wave.Mode() == TMPModes::mpStopped; },
                                std::chrono::seconds(5)));
    EXPECT_TRUE(wave.button(TMPBtnType::btPlay)->isEnabled());
    test::processEventsFor(std::chrono::milliseconds(800));
    const auto rec = recorder.stop();

    for (int ch = 0; ch < test::kRigChannels; ++ch) {
        const auto st = test::analyse(rec, ch);
        SCOPED_TRACE("channel " + std::to_string(ch));
        if (ch == 2) {
            EXPECT_NEAR(st.active, 46000, 2500); // 1 s above the threshold
            EXPECT_NEAR(st.frequency, test::trackTone(3), 10);
        } else if (ch == 7) {
            EXPECT_GT(st.active, 10000) << "the MIDI note";
        } else {
            EXPECT_EQ(st.onset, -1);
        }
    }
}

TEST_F(Rig, PauseResumeAndStopKeepThePlaceAndPlayAtTheEndRewinds)
{
    const auto wav = test::scratch() / "long.wav";
    test::writeWav16(wav, 48000, 1, test::tone16(440, 3.0));
    QWidget parent;
    TMediaPlayer p(&parent);
    openOn(p, wav, 1);
    MCI_STATUS_PARMS st{};
    auto position = [&] {
        st.dwItem = MCI_STATUS_POSITION;
        mciSendCommandA(p.DeviceID(), MCI_STATUS, MCI_STATUS_ITEM,
                        reinterpret_cast<DWORD_PTR>(&st));
        return static_cast<long>(st.dwReturn);
    };
    p.Play();
    test::processEventsFor(std::chrono::milliseconds(500));
    p.Pause();
    EXPECT_EQ(p.Mode(), TMPModes::mpPaused);
    const long paused = position();
    EXPECT_GT(paused, 300);
    test::processEventsFor(std::chrono::milliseconds(300));
    EXPECT_EQ(position(), paused);
    p.Pause(); // resumes
    EXPECT_EQ(p.Mode(), TMPModes::mpPlaying);
    test::processEventsFor(std::chrono::milliseconds(300));
    p.Stop();
    const long stopped = position();
    EXPECT_GT(stopped, paused + 150);
    EXPECT_EQ(p.Mode(), TMPModes::mpStopped);

    p.Next();
    EXPECT_EQ(position(), 3000);
    p.Play();
    test::processEventsFor(std::chrono::milliseconds(200));
    EXPECT_EQ(p.Mode(), TMPModes::mpPlaying);
    EXPECT_LT(position(), 1000) << "play at the end starts again from the start";
    p.Close();
    EXPECT_EQ(p.DeviceID(), 0u);
}

namespace {
int g_criticals = 0;
void countCritical(const gchar*, GLogLevelFlags, const gchar* message, gpointer)
{
    ++g_criticals;
    std::fprintf(stderr, "GStreamer: %s\n", message);
}
} // namespace

TEST_F(Rig, NextAndPreviousRaiseNoGStreamerCritical)
{
    const auto wav = test::scratch() / "tone2.wav";
    test::writeWav16(wav, 48000, 1, test::tone16(440, 2.0));
    QWidget parent;
    TMediaPlayer p(&parent);
    openOn(p, wav, 1);
    g_criticals = 0;
    const guint handler = g_log_set_handler(
        "GStreamer", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
        countCritical, nullptr);
    // Next and then play (a rewind from the end), and Previous while it
    // plays, twice over.
    for (int i = 0; i < 2; ++i) {
        p.Play();
        test::processEventsFor(std::chrono::milliseconds(200));
        p.Next();
        p.Play();
        test::processEventsFor(std::chrono::milliseconds(200));
        p.Previous();
        test::processEventsFor(std::chrono::milliseconds(200));
    }
    p.Close();
    g_log_remove_handler("GStreamer", handler);
    EXPECT_EQ(g_criticals, 0);
}

TEST_F(Rig, AnOutputThatDisappearsMidPlayLeavesTheTrackWorking)
{
    const QString module = test::pactl({"load-module", "module-null-sink", "sink_name=rig_doomed",
                                        "sink_properties=device.description='Doomed'"});
    ASSERT_FALSE(module.isEmpty());
    test::installRealEngine();
    const auto names = catalogueNames();
    ASSERT_EQ(names.back(), "Doomed");

    const auto wav = test::scratch() / "tone5.wav";
    test::writeWav16(wav, 48000, 1, test::tone16(440, 5.0));
    QWidget parent;
    TMediaPlayer p(&parent);
    openOn(p, wav, static_cast<UINT>(names.size() - 1));
    p.Play();
    test::processEventsFor(std::chrono::milliseconds(300));
    test::pactl({"unload-module", module});
    test::processEventsFor(std::chrono::milliseconds(700));
    // The sound server moves the stream to its default output; our track
    // either goes on there or has stopped, and the controls still work.
    const TMPModes after = p.Mode();
    EXPECT_TRUE(after == TMPModes::mpPlaying || after == TMPModes::mpStopped);
    p.Stop();
    EXPECT_EQ(p.Mode(), TMPModes::mpStopped);
    p.Play();
    EXPECT_EQ(p.Mode(), TMPModes::mpPlaying);
    p.Stop();
    std::printf("after its output vanished the track was %s\n",
                after == TMPModes::mpPlaying ? "still playing" : "stopped");
}
