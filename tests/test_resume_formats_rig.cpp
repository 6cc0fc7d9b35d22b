// GO ! after STOP goes on from where each track stopped, whatever its
// format: also an MP3 whose length the decoder does not know at first.

#include "deck/Unit1.h"
#include "support/Encoded.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr double kFirst = 440, kSecond = 880; // 2 s of one, then 4 s of the other

// The encoders are fed from one WAV of the two tones, so each file holds
// the same sound.
std::string twoTones(const fs::path& wav, const std::string& encoder)
{
    return "filesrc location=\"" + wav.string() + "\" ! wavparse ! audioconvert ! " + encoder;
}

} // namespace

TEST(ResumeFormats, GoAfterStopGoesOnFromWhereEachFormatStopped)
{
    test::freshSettings();
    test::installRealEngine();
    test::Dialogs dialogs;
    TForm1 form;
    const fs::path dir = test::scratch("formats");
    const fs::path source = dir / "source.wav";
    {
        auto first = test::tone16(kFirst, 2.0);
        const auto second = test::tone16(kSecond, 4.0);
        first.insert(first.end(), second.begin(), second.end());
        test::writeWav16(source, 48000, 1, first);
    }
    const struct {
        const char* name;
        std::string pipeline; // empty: made otherwise
        bool tones;           // the second tone tells where it resumed
    } cases[] = {
        // Constant bitrate and no seek header: the length is not known at once.
        {"headerless.mp3", twoTones(source, "lamemp3enc target=bitrate cbr=true bitrate=128"),
         true},
        {"tones.wav", "", true},
        {"tones.ogg", twoTones(source, "vorbisenc ! oggmux"), true},
        {"tones.flac", twoTones(source, "flacenc"), true},
        {"long.mid", "", false},
    };
    test::Recorder warm; // the rig's card keeps real time once a client asks for it
    ASSERT_TRUE(warm.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        if (c.pipeline.empty() && !c.tones)
            test::writeMidi(file, 6.0);
        else if (c.pipeline.empty())
            fs::copy_file(source, file, fs::copy_options::overwrite_existing);
        else
            ASSERT_TRUE(test::encode(file, c.pipeline));
        form.cbDev1->setItemIndex(1); // Output 1
        dialogs.files.push_back(QString::fromStdString(file.string()));
        form.btLoad1->click();
        ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();

        form.btGo->click();
        test::processEventsFor(2800ms); // inside the second tone
        form.btStop->click();
        const auto stoppedAt = form.MediaPlayer1->Mode() == TMPModes::mpStopped;
        EXPECT_TRUE(stoppedAt);
        test::Recorder recorder;
        ASSERT_TRUE(recorder.start());
        form.btGo->click();
        test::processEventsFor(600ms);
        EXPECT_EQ(form.MediaPlayer1->Mode(), TMPModes::mpPlaying);
        form.btStop->click();
        const auto rec = recorder.stop();
        // What GO ! played: the last stretch of sound on Output 1.
        const auto parts = test::stretches(rec, 0);
        ASSERT_FALSE(parts.empty()) << "nothing was heard after GO !";
        const test::ChannelStats heard = test::analyse(rec, 0, parts.back().start);
        ASSERT_GT(heard.active, test::kRigRate / 4) << "nothing was heard after GO !";
        if (c.tones) {
            EXPECT_NEAR(heard.frequency, kSecond, 40) << "it started again from the beginning";
        }
        // The player's position agrees: well past the first two seconds.
        MCI_STATUS_PARMS p{};
        p.dwItem = MCI_STATUS_POSITION;
        mciSendCommandA(form.MediaPlayer1->DeviceID(), MCI_STATUS, MCI_STATUS_ITEM,
                        reinterpret_cast<DWORD_PTR>(&p));
        EXPECT_GT(p.dwReturn, 2500u);
    }
}
