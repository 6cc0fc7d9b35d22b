// Faults while running: the sound server going away and coming back, and no
// sound server at all. The window must keep responding, GO ! and STOP must
// keep working, and each failure must say what happened.

#include "deck/Unit1.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// No form exists until a test calls useServer, because each test chooses which sound server the
// form finds when it is built. SetUp only resets the settings.
class Faults : public ::testing::Test {
protected:
    void SetUp() override { test::freshSettings(); }
    void TearDown() override { form.reset(); }
    void useServer(const std::string& server)
    {
        servers.use(server);
        // Built after the switch: the form's selectors show the outputs of the server in use at
        // this point, and stay empty when there is none.
        form = std::make_unique<TForm1>();
    }
    void load(TButton* button, const fs::path& file)
    {
        // The answer must be queued before the click, since the click itself opens the file dialog
        // that takes it.
        dialogs.files.push_back(QString::fromStdString(file.string()));
        button->click();
    }
    // Tracks 1 and 2 play a tone on outputs 1 and 2 of `own`'s card.
    fs::path playTwoTracks(test::OwnRig& own, double seconds)
    {
        useServer(own.server());
        const fs::path tone = test::scratch() / "tone.wav";
        test::writeWav16(tone, 48000, 1, test::tone16(440, seconds));
        // The outputs are chosen before loading, because a track stays on the output it was loaded
        // on. Index 0 is left unused, so the two tracks sit on the entries that a later test finds
        // named "Output 1" and "Output 2".
        form->cbDev1->setItemIndex(1);
        form->cbDev2->setItemIndex(2);
        load(form->btLoad1, tone);
        load(form->btLoad2, tone);
        EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
        form->btGo->click();
        test::processEventsFor(300ms);
        return tone;
    }

    // Members are destroyed in reverse order, so the form goes before the dialogs and the server
    // switch it runs with.
    test::ServerSwitch servers;
    test::Dialogs dialogs;
    std::unique_ptr<TForm1> form;
};

} // namespace

TEST_F(Faults, TheSoundServerStoppingAndStartingAgainWhileTracksPlay)
{
    test::OwnRig own("own-rig");
    // Ten seconds outlast the 300 ms and 1000 ms waits, so the tracks are still under way when the
    // server stops.
    const fs::path tone = playTwoTracks(own, 10.0);
    ASSERT_TRUE(dialogs.errors.isEmpty());

    ASSERT_TRUE(own.stop());
    test::processEventsFor(1000ms);
    EXPECT_TRUE(test::responsive());
    // The clicks run one after the other in this thread, so the time covers all three together,
    // and one that blocks on the missing server shows up here.
    QElapsedTimer t;
    t.start();
    form->btStop->click();
    form->btGo->click();
    form->btStop->click();
    EXPECT_LT(t.elapsed(), 8000) << "GO ! and STOP hung without a server";
    EXPECT_TRUE(test::responsive());
    for (TMediaPlayer* p : {form->MediaPlayer1, form->MediaPlayer2})
        EXPECT_NE(p->Mode(), TMPModes::mpPlaying);

    // Back again: a track loaded now plays.
    ASSERT_TRUE(own.start());
    // The loss may have left messages; cleared, the list holds only what the new load reports.
    dialogs.errors.clear();
    load(form->btLoad1, tone);
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    EXPECT_NE(form->MediaPlayer1->DeviceID(), 0u);
    form->btGo->click();
    EXPECT_EQ(form->MediaPlayer1->Mode(), TMPModes::mpPlaying);
    form->btStop->click();
}

TEST_F(Faults, NoSoundServerAtStartLeavesTheSelectorsEmptyAndSaysSoOnLoad)
{
    useServer("unix:/nonexistent/tambrel-no-sound");
    for (TComboBox* cb : *DeviceBoxList) {
        EXPECT_EQ(cb->count(), 0);
        EXPECT_EQ(cb->ItemIndex(), -1);
    }
    const fs::path tone = test::scratch() / "tone.wav";
    test::writeWav16(tone, 48000, 1, test::tone16(440, 0.5));
    // The file exists and is a proper wave file, so the one error expected can only be about the
    // output.
    load(form->btLoad3, tone);
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors[0].startsWith(QStringLiteral("There is no sound output")))
        << dialogs.errors[0].toStdString();
    EXPECT_EQ(form->lbFile3->text(), QStringLiteral("[EMPTY]"));
    form->btGo->click();
    form->btStop->click();
    // Still the one error from the load: GO ! and STOP with nothing loaded add none.
    EXPECT_EQ(dialogs.errors.size(), 1);
}

TEST_F(Faults, ALostOutputIsToldOnceAndOneGoPlaysOnceTheServerIsBack)
{
    test::OwnRig own("lost-rig");
    // Twenty seconds is longer than the wait of up to 10 s below, so a track cannot fall silent by
    // reaching its end.
    playTwoTracks(own, 20.0);
    ASSERT_TRUE(dialogs.errors.isEmpty());

    // The server goes: one box names both outputs that fell silent.
    ASSERT_TRUE(own.stop());
    ASSERT_TRUE(test::waitUntil([&] { return !dialogs.errors.isEmpty(); }, 10s));
    // Goes on for a while after the first box, so that a second box, one for each output, would be
    // counted too.
    test::processEventsFor(300ms);
    ASSERT_EQ(dialogs.errors.size(), 1) << dialogs.errors.join('\n').toStdString();
    EXPECT_TRUE(dialogs.errors[0].contains(QStringLiteral("\"Output 1\" stopped")))
        << dialogs.errors[0].toStdString();
    EXPECT_TRUE(dialogs.errors[0].contains(QStringLiteral("\"Output 2\" stopped")));

    // Back again: one GO ! plays both, without reloading.
    ASSERT_TRUE(own.start());
    dialogs.errors.clear();
    form->btGo->click();
    test::processEventsFor(500ms);
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    for (TMediaPlayer* p : {form->MediaPlayer1, form->MediaPlayer2})
        EXPECT_EQ(p->Mode(), TMPModes::mpPlaying) << p->objectName().toStdString();
    form->btStop->click();

    // GO ! while it is away says so, once.
    ASSERT_TRUE(own.stop());
    // The tracks were stopped before the server went, so the message expected below comes from GO
    // ! and not from a playing track that was lost.
    test::processEventsFor(500ms);
    dialogs.errors.clear();
    form->btGo->click();
    test::processEventsFor(300ms);
    ASSERT_EQ(dialogs.errors.size(), 1) << dialogs.errors.join('\n').toStdString();
    EXPECT_TRUE(dialogs.errors[0].startsWith(QStringLiteral("There is no sound output to play")))
        << dialogs.errors[0].toStdString();
    form->btStop->click();
}
