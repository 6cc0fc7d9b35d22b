// A sound server that is there but does not answer (stopped with SIGSTOP,
// as a server starved or stuck is): the window never waits for it beyond a
// bound, and what the user has is kept.

#include "deck/Unit1.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Stalled : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::freshSettings();
        servers.use(rig.server());
    }
    void TearDown() override
    {
        rig.resume();
        form.reset();
    }
    void close(int k)
    {
        TMediaPlayer* p = (*PlayerList)[k - 1];
        QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(), p->mapToGlobal(QPoint()));
        QApplication::sendEvent(p, &e);
        form->PopupMenu1->hide();
        form->Close1->trigger();
    }

    test::OwnRig rig{"stalled-rig"};
    test::ServerSwitch servers;
    test::Dialogs dialogs;
    std::unique_ptr<TForm1> form;
};

} // namespace

TEST_F(Stalled, StopCloseAndLoadAreBoundedWhileTheServerDoesNotAnswer)
{
    form = std::make_unique<TForm1>();
    const fs::path tone = test::scratch() / "tone.wav";
    test::writeWav16(tone, 48000, 1, test::tone16(440, 20.0));
    for (int k = 1; k <= 8; ++k) {
        (*DeviceBoxList)[k - 1]->setItemIndex(k);
        dialogs.files.push_back(QString::fromStdString(tone.string()));
        form->findChild<TButton*>(QStringLiteral("btLoad%1").arg(k))->click();
    }
    ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    form->btGo->click();
    test::processEventsFor(300ms);

    rig.stall();
    // Each track used to wait a quarter of a second for a card that no
    // longer moves; the STOP now waits once for the card.
    QElapsedTimer t;
    t.start();
    form->btStop->click();
    EXPECT_LT(t.elapsed(), 1000) << "STOP waited for every track";
    EXPECT_TRUE(test::responsive());
    t.restart();
    form->btGo->click();
    form->btStop->click();
    EXPECT_LT(t.elapsed(), 1000);

    // Closing every track, the last on the card included, never waits for
    // the server to let go of the card.
    t.restart();
    for (int k = 1; k <= 8; ++k)
        close(k);
    EXPECT_LT(t.elapsed(), 3000) << "closing waited for the server";
    EXPECT_TRUE(test::responsive());

    // A load asks the server within its bound and says why it failed.
    dialogs.files.push_back(QString::fromStdString(tone.string()));
    t.restart();
    form->btLoad1->click();
    EXPECT_LT(t.elapsed(), 8000);
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors[0].startsWith(QStringLiteral("There is no sound output")))
        << dialogs.errors[0].toStdString();
}

TEST_F(Stalled, GoStopAndATracksButtonsReturnAtOnceWhileItsCardWaitsForTheServer)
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

    // The server goes and comes back, but does not answer: the next GO !
    // opens the tracks' cards again, which waits for the server.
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
        {"Next", one->button(TMPBtnType::btNext), TMPModes::mpStopped},
        {"Previous", one->button(TMPBtnType::btPrev), TMPModes::mpStopped},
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
    EXPECT_TRUE(dialogs.errors[0].startsWith(QStringLiteral("There is no sound output to play")))
        << dialogs.errors[0].toStdString();
    EXPECT_TRUE(dialogs.errors[0].contains(QStringLiteral("in time")))
        << dialogs.errors[0].toStdString();
    for (TMediaPlayer* p : {form->MediaPlayer1, form->MediaPlayer2})
        EXPECT_NE(p->Mode(), TMPModes::mpPlaying) << p->objectName().toStdString();

    // Once the server answers, one GO ! plays both again: they are heard.
    rig.resume();
    dialogs.errors.clear();
    auto position = [](TMediaPlayer* p) {
        MCI_STATUS_PARMS s{};
        s.dwItem = MCI_STATUS_POSITION;
        mciSendCommandA(p->DeviceID(), MCI_STATUS, MCI_STATUS_ITEM | MCI_WAIT,
                        reinterpret_cast<DWORD_PTR>(&s));
        return static_cast<qint64>(s.dwReturn);
    };
    const qint64 before = position(form->MediaPlayer2);
    form->btGo->click();
    for (TMediaPlayer* p : {form->MediaPlayer1, form->MediaPlayer2})
        EXPECT_EQ(p->Mode(), TMPModes::mpPlaying) << p->objectName().toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return position(form->MediaPlayer2) > before + 300; }, 5s))
        << "not heard once the server answered";
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    form->btStop->click();
}

TEST_F(Stalled, TheWindowAppearsAndTheStoredChoicesAreKept)
{
    {
        form = std::make_unique<TForm1>(); // while the server answers
        form->cbDev1->setItemIndex(3);
        form->cbDev2->setItemIndex(5);
        form.reset();
    }
    rig.stall();
    test::installRealEngine(); // a new run: the catalogue is asked for again
    QElapsedTimer t;
    t.start();
    form = std::make_unique<TForm1>();
    EXPECT_LT(t.elapsed(), 10000) << "start-up waited for the server";
    for (TComboBox* cb : *DeviceBoxList)
        EXPECT_EQ(cb->count(), 0);
    form.reset();
    std::ifstream in(test::hivePath());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\"Outputs\"=hex:03,05,00,00,00,00,00,00"), std::string::npos)
        << text.str();
}
