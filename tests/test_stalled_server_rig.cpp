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
#include <QTimer>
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
