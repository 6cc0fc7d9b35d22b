// An output's own volume and mute, changed in the sound server while its
// track plays, are heard on that track: the level on the recording follows
// each change, gliding rather than stepping.

#include "deck/Unit1.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kOutput = 3; // the rig's "Output 3": one channel of its card
constexpr double kAmplitude = 0.5;

// The loudest sample of the channel over [from, to).
int peak(const std::vector<std::int16_t>& rec, int channel, std::int64_t from, std::int64_t to)
{
    int most = 0;
    for (std::int64_t f = from; f < to; ++f)
        most =
            std::max(most, std::abs(static_cast<int>(
                               rec[static_cast<std::size_t>(f * test::kRigChannels + channel)])));
    return most;
}

} // namespace

TEST(OutputVolume, AVolumeOrMuteChangedWhilePlayingIsHeardAndGlides)
{
    test::freshSettings();
    test::installRealEngine();
    test::Dialogs dialogs;
    const QString sink = QStringLiteral("rig_out%1").arg(kOutput);
    test::pactl({"set-sink-volume", sink, "100%"});
    test::pactl({"set-sink-mute", sink, "0"});
    TForm1 form;
    const fs::path tone = test::scratch("volume") / "tone.wav";
    test::writeWav16(tone, 48000, 1, test::tone16(300, 8.0, 48000, kAmplitude));
    (*DeviceBoxList)[0]->setItemIndex(kOutput);
    dialogs.files.push_back(QString::fromStdString(tone.string()));
    form.btLoad1Click(form.btLoad1);

    test::Recorder recorder;
    ASSERT_TRUE(recorder.start());
    form.btGoClick(form.btGo);
    const auto pressed = std::chrono::steady_clock::now();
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
    // Where each setting begins, from GO !: pactl itself may take hundreds
    // of ms on a loaded machine, and the next setting comes that much later.
    std::vector<std::int64_t> begins;
    for (const auto& step : steps) {
        if (!step.command.isEmpty())
            test::pactl(step.command);
        begins.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - pressed)
                             .count() *
                         test::kRigRate / 1000000);
        test::processEventsFor(700ms);
    }
    form.btStopClick(form.btStop);
    test::processEventsFor(300ms);
    const auto rec = recorder.stop();
    test::pactl({"set-sink-volume", sink, "100%"});
    test::pactl({"set-sink-mute", sink, "0"});

    const int ch = kOutput - 1;
    const auto parts = test::stretches(rec, ch, 48000, 50);
    ASSERT_FALSE(parts.empty()) << "the track was not heard";
    const std::int64_t start = parts.front().start;
    const double full = 32767.0 * kAmplitude;
    // The middle 400 ms of each setting's 700 at least.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const std::int64_t from = start + begins[i] + 7200;
        const int got = peak(rec, ch, from, from + 19200);
        EXPECT_NEAR(got, full * steps[i].level, full * 0.02 + 2);
    }
    // No step larger than the glide allows: at 300 Hz the tone itself moves
    // at most 2π·300/48000 of its amplitude from one sample to the next.
    const double toneStep = full * 2 * M_PI * 300 / 48000;
    int worst = 0;
    for (std::int64_t f = start + 1; f < start + begins.back() + 33600; ++f) {
        const auto at = static_cast<std::size_t>(f * test::kRigChannels + ch);
        worst = std::max(worst, std::abs(rec[at] - rec[at - test::kRigChannels]));
    }
    EXPECT_LT(worst, toneStep * 1.1 + full * 0.01) << "a change stepped instead of gliding";
}
