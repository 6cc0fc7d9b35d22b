// The multimedia face on the real sound server: the rig's outputs, where a
// routed track is heard, where a pause and a stop leave it (as heard and as
// said), MIDI, and an output that disappears mid-play and comes back.

#include "platform/multimedia/gst/GstEngine.h"
#include "platform/multimedia/mmsystem.h"
#include "platform/widgets/MediaPlayer.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QProcess>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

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

// The cases that make outputs of their own do so with PulseAudio's modules;
// on the PipeWire rig (TAMBREL_PWRIG) they are not run.
bool onPipeWireRig()
{
    return std::getenv("TAMBREL_PWRIG") != nullptr;
}

} // namespace

TEST_F(Rig, TheCatalogueListsTheSoundServersOutputsInItsOrder)
{
    if (onPipeWireRig())
        GTEST_SKIP() << "its outputs are made with PulseAudio's modules";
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
    // The end of the medium comes back as a notification; the buttons
    // follow it from the event loop, a turn after the mode has changed.
    ASSERT_TRUE(test::waitUntil([&] { return wave.Mode() == TMPModes::mpStopped; },
                                std::chrono::seconds(5)));
    EXPECT_TRUE(test::waitUntil([&] { return wave.button(TMPBtnType::btPlay)->isEnabled(); },
                                std::chrono::seconds(1)));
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
    // A ramp: every sample heard says where in the file it is.
    const auto wav = test::scratch() / "long.wav";
    test::writeWav16(wav, 48000, 1, test::ramp16(3 * 48000));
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
    test::Recorder recorder;
    ASSERT_TRUE(recorder.start());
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
    test::processEventsFor(std::chrono::milliseconds(300));
    EXPECT_EQ(position(), stopped);

    // Where it was said to pause and stop is where it did, its fade out
    // included, and it went on from the sample after the last one heard.
    const auto rec = recorder.stop();
    const auto parts = test::stretches(rec, 0, 2400, 0);
    ASSERT_EQ(parts.size(), 2u) << "played, paused, played again, stopped";
    const auto before = test::rampRun(rec, 0, parts[0], test::kRigFadeFrames);
    const auto after = test::rampRun(rec, 0, parts[1], test::kRigFadeFrames);
    ASSERT_TRUE(before.found && after.found) << "a run that is not the file's ramp, faded";
    EXPECT_EQ(before.first, 1) << "from the file's first sample";
    EXPECT_EQ(after.first, before.last % 30000 + 1) << "not resumed on the next sample";
    EXPECT_NEAR(paused, (before.end - before.start) / 48, 1) << "not paused where it said";
    EXPECT_NEAR(stopped, (before.end - before.start + after.end - after.start) / 48, 1)
        << "not stopped where it said";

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

namespace {

// The streams this process has on the server: the sink each plays on.
std::vector<QString> ourStreamSinks()
{
    std::map<QString, QString> sinkNames; // index -> name
    for (const QString& line : test::pactl({"list", "sinks", "short"}).split('\n')) {
        const QStringList f = line.split('\t');
        if (f.size() > 1)
            sinkNames[f[0]] = f[1];
    }
    std::vector<QString> sinks;
    QString sink;
    const QString pid = QStringLiteral("application.process.id = \"%1\"").arg(getpid());
    for (const QString& raw : test::pactl({"list", "sink-inputs"}).split('\n')) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("Sink Input #")))
            sink.clear();
        else if (line.startsWith(QLatin1String("Sink: ")))
            sink = sinkNames[line.mid(6)];
        else if (line == pid)
            sinks.push_back(sink);
    }
    return sinks;
}

std::int64_t positionMs(const TMediaPlayer& player)
{
    MCI_STATUS_PARMS p{};
    p.dwItem = MCI_STATUS_POSITION;
    mciSendCommandA(player.DeviceID(), MCI_STATUS, MCI_STATUS_ITEM,
                    reinterpret_cast<DWORD_PTR>(&p));
    return static_cast<std::int64_t>(p.dwReturn);
}

} // namespace

// Track 1 plays on an output that goes away, track 2 on Output 1 beside it:
// the output's own card, and a pair split from the rig's 8-channel card.
// Track 1 stops at once at its place, is heard nowhere else (the server
// moves nothing of ours), the error box names the output and the track,
// and track 2 plays on. Once the output is back, the next play goes on
// there from where it stopped.
TEST_F(Rig, AnOutputThatDisappearsMidPlayStopsItsTracksAndTheyGoOnThereOnceItIsBack)
{
    if (onPipeWireRig())
        GTEST_SKIP() << "its outputs are made with PulseAudio's modules";
    struct Case {
        const char* what;
        QStringList module;
        const char* sink; // where track 1's stream plays
        int channel;      // the rig card's channel where track 1 is heard; -1: none
    } cases[] = {
        {"its own card",
         {"load-module", "module-null-sink", "sink_name=rig_doomed",
          "sink_properties=device.description='Doomed'"},
         "rig_doomed",
         -1},
        {"a pair of the 8-channel card",
         {"load-module", "module-remap-sink", "sink_name=rig_doomed", "master=rig_card",
          "master_channel_map=aux6,aux7", "channel_map=front-left,front-right", "remix=no",
          "sink_properties=device.description='Doomed'"},
         "rig_card",
         6},
    };
    const auto first = test::scratch() / "first.wav";
    const auto second = test::scratch() / "second.wav";
    test::writeWav16(first, 48000, 1, test::tone16(test::trackTone(7), 10.0));
    test::writeWav16(second, 48000, 1, test::tone16(test::trackTone(1), 10.0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString module = test::pactl(c.module);
        ASSERT_FALSE(module.isEmpty());
        test::installRealEngine();
        const auto names = catalogueNames();
        ASSERT_EQ(names.back(), "Doomed");
        test::Dialogs dialogs;
        QWidget parent;
        TMediaPlayer p1(&parent), p2(&parent);
        openOn(p1, first, static_cast<UINT>(names.size() - 1));
        openOn(p2, second, 1);
        p1.Play();
        p2.Play();
        // A fresh null sink holds a long block before it takes ours.
        ASSERT_TRUE(test::waitUntil([&] { return positionMs(p1) > 500; }, std::chrono::seconds(5)));
        ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();

        test::pactl({"unload-module", module});
        EXPECT_TRUE(test::waitUntil([&] { return p1.Mode() == TMPModes::mpStopped; },
                                    std::chrono::seconds(3)));
        const std::int64_t stoppedAt = positionMs(p1);
        EXPECT_GT(stoppedAt, 300);
        EXPECT_LT(stoppedAt, 2500);
        EXPECT_TRUE(
            test::waitUntil([&] { return !dialogs.errors.isEmpty(); }, std::chrono::seconds(3)));
        const QString said = dialogs.errors.join('\n');
        EXPECT_TRUE(said.contains(QLatin1String("Doomed")) &&
                    said.contains(QLatin1String("first.wav")))
            << said.toStdString();
        EXPECT_FALSE(said.contains(QLatin1String("second.wav"))) << said.toStdString();
        EXPECT_EQ(p2.Mode(), TMPModes::mpPlaying);

        // Track 1 is heard nowhere: one stream of ours is left, track 2's.
        test::processEventsFor(std::chrono::milliseconds(300));
        test::Recorder recorder;
        ASSERT_TRUE(recorder.start());
        test::processEventsFor(std::chrono::milliseconds(600));
        auto rec = recorder.stop();
        EXPECT_EQ(ourStreamSinks(), std::vector<QString>{"rig_card"});
        EXPECT_NEAR(test::analyse(rec, 0).frequency, test::trackTone(1), 10);
        for (int ch = 1; ch < test::kRigChannels; ++ch)
            EXPECT_EQ(test::analyse(rec, ch).onset, -1) << "channel " << ch;
        EXPECT_EQ(positionMs(p1), stoppedAt);

        // The output comes back: the next play is heard there, from its place.
        module = test::pactl(c.module);
        ASSERT_FALSE(module.isEmpty());
        dialogs.errors.clear();
        ASSERT_TRUE(recorder.start());
        p1.Play();
        EXPECT_EQ(p1.Mode(), TMPModes::mpPlaying);
        EXPECT_TRUE(test::waitUntil([&] { return positionMs(p1) > stoppedAt + 300; },
                                    std::chrono::seconds(5)));
        EXPECT_LT(positionMs(p1), stoppedAt + 2500) << "it goes on from its place";
        EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
        const auto sinks = ourStreamSinks();
        EXPECT_NE(std::find(sinks.begin(), sinks.end(), QString(c.sink)), sinks.end());
        test::processEventsFor(std::chrono::milliseconds(1200));
        rec = recorder.stop();
        if (c.channel >= 0) {
            // The rig's recording begins with a burst of what the card
            // played before: its last stretch is the track's.
            const auto parts = test::stretches(rec, c.channel);
            ASSERT_FALSE(parts.empty()) << "not heard there";
            EXPECT_GT(parts.back().end - parts.back().start, test::kRigRate) << "heard with a gap";
            EXPECT_NEAR(test::analyse(rec, c.channel, parts.back().start).frequency,
                        test::trackTone(7), 10);
        }
        p1.Stop();
        p2.Stop();
        p1.Close();
        p2.Close();
        test::pactl({"unload-module", module});
        test::processEventsFor(std::chrono::milliseconds(200));
    }
}
