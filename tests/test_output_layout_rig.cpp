// Where an output's samples go: the rig's outputs and outputs made here by
// splitting its card, followed down to the card's channels, and a stereo
// track heard on the two channels of its pair, sample for sample.

#include "platform/multimedia/gst/ServerQuery.h"
#include "platform/multimedia/mmsystem.h"
#include "platform/widgets/MediaPlayer.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using Tap = mm::OutputLayout::Tap;

std::vector<std::pair<int, int>> taps(const mm::OutputLayout& l)
{
    std::vector<std::pair<int, int>> out;
    for (const Tap& t : l.taps)
        out.emplace_back(t.from, t.to);
    return out;
}

// Outputs made on the card for the tests: a stereo pair on channels 5-6,
// and one side of that pair as an output of its own.
class Layouts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Its description comes first and is quoted, as module arguments
        // may be: what follows must still be read.
        pair = test::pactl({"load-module", "module-remap-sink", "sink_name=rig_pair",
                            "sink_properties=\"device.description='Pair 5-6'\"", "master=rig_card",
                            "master_channel_map=aux4,aux5", "channel_map=front-left,front-right",
                            "remix=no"});
        side = test::pactl({"load-module", "module-remap-sink", "sink_name=rig_side",
                            "master=rig_pair", "master_channel_map=front-right", "channel_map=mono",
                            "remix=no"});
        ASSERT_FALSE(pair.isEmpty());
        ASSERT_FALSE(side.isEmpty());
    }
    void TearDown() override
    {
        test::pactl({"unload-module", side});
        test::pactl({"unload-module", pair});
        test::pactl({"set-sink-volume", "rig_out3", "100%"});
        test::pactl({"set-sink-mute", "rig_out3", "0"});
        test::installRealEngine();
    }
    QString pair, side;
};

} // namespace

TEST_F(Layouts, OutputsAreFollowedDownToTheCardsChannels)
{
    struct Case {
        const char* output;
        mm::ChannelLayout feed;
        std::vector<std::pair<int, int>> taps;
    };
    const std::vector<std::pair<int, int>> everyChannel{{0, 0}, {0, 1}, {0, 2}, {0, 3},
                                                        {0, 4}, {0, 5}, {0, 6}, {0, 7}};
    const Case cases[] = {
        {"rig_out3", {1, 0}, {{0, 2}}},
        {"rig_out8", {1, 0}, {{0, 7}}},
        // The card's channels have no positions: a track on it is heard in
        // mono on each of them, as the sound server plays a mono stream.
        {"rig_card", {1, 0}, everyChannel},
        {"", {1, 0}, everyChannel}, // the default output is the card
        {"rig_pair", {2, 0x3}, {{0, 4}, {1, 5}}},
        {"rig_side", {1, 0}, {{0, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::string error;
        const auto layout = mm::describeOutput(c.output, &error);
        ASSERT_TRUE(layout) << error;
        EXPECT_EQ(layout->sink, "rig_card");
        EXPECT_EQ(layout->rate, 48000);
        EXPECT_EQ(layout->sinkChannels, (mm::ChannelLayout{8, 0}));
        EXPECT_EQ(layout->feed, c.feed);
        EXPECT_EQ(taps(*layout), c.taps);
        EXPECT_DOUBLE_EQ(layout->gain, 1.0);
    }

    std::string error;
    EXPECT_FALSE(mm::describeOutput("rig_nonexistent", &error));
    EXPECT_NE(error.find("rig_nonexistent"), std::string::npos) << error;
}

TEST_F(Layouts, AnOutputsOwnVolumeAndMuteStillApply)
{
    // Half way on the server's scale is an eighth of the amplitude.
    test::pactl({"set-sink-volume", "rig_out3", "50%"});
    auto layout = mm::describeOutput("rig_out3", nullptr);
    ASSERT_TRUE(layout);
    EXPECT_NEAR(layout->gain, 0.125, 0.001);
    test::pactl({"set-sink-mute", "rig_out3", "1"});
    layout = mm::describeOutput("rig_out3", nullptr);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->gain, 0.0);
}

TEST_F(Layouts, AStereoTrackOnAPairIsHeardOnItsTwoChannelsSampleForSample)
{
    test::installRealEngine();
    UINT pairIndex = 0;
    for (UINT n = 0; n < waveOutGetNumDevs(); ++n) {
        WAVEOUTCAPSA caps{};
        waveOutGetDevCapsA(n, &caps, sizeof caps);
        if (std::string(caps.szPname) == "Pair 5-6")
            pairIndex = n;
    }
    ASSERT_GT(pairIndex, 0u);

    // Left is a ramp from 1, right one from 15001: each sample says where
    // in the file, and on which side, it was.
    const std::size_t frames = 24000;
    const auto left = test::ramp16(frames), right = test::ramp16(frames, 15000);
    std::vector<std::int16_t> stereo;
    for (std::size_t i = 0; i < frames; ++i) {
        stereo.push_back(left[i]);
        stereo.push_back(right[i]);
    }
    const auto wav = test::scratch() / "stereo.wav";
    test::writeWav16(wav, 48000, 2, stereo);

    QWidget parent;
    TMediaPlayer player(&parent);
    player.setFileName(QString::fromStdString(wav.string()));
    player.Open();
    MCI_WAVE_SET_PARMS p{};
    p.wOutput = pairIndex;
    ASSERT_EQ(mciSendCommandA(player.DeviceID(), MCI_SET, MCI_WAVE_OUTPUT,
                              reinterpret_cast<DWORD_PTR>(&p)),
              0u);
    test::Recorder recorder;
    ASSERT_TRUE(recorder.start());
    player.Play();
    ASSERT_TRUE(test::waitUntil([&] { return player.Mode() == TMPModes::mpStopped; },
                                std::chrono::seconds(5)));
    test::processEventsFor(std::chrono::milliseconds(300)); // the recorder's own delay
    const auto rec = recorder.stop();

    for (int ch = 0; ch < test::kRigChannels; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const auto parts = test::stretches(rec, ch, 2400, 0);
        if (ch != 4 && ch != 5) {
            EXPECT_TRUE(parts.empty());
            continue;
        }
        ASSERT_EQ(parts.size(), 1u);
        ASSERT_EQ(parts[0].end - parts[0].start, static_cast<std::int64_t>(frames));
        const auto& want = ch == 4 ? left : right;
        for (std::size_t i = 0; i < frames; ++i) {
            const auto got =
                rec[static_cast<std::size_t>(parts[0].start + static_cast<std::int64_t>(i)) *
                        test::kRigChannels +
                    static_cast<std::size_t>(ch)];
            ASSERT_EQ(got, want[i]) << "frame " << i;
        }
    }
}
