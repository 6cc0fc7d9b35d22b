// The program ends, after saving, while tracks play on a sound server that
// has stalled: a logout must not leave it hanging.

#include "app/Startup.h"
#include "deck/Unit1.h"
#include "support/ProgramChild.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <thread>

// Runs the whole program in a child process, gets three tracks playing on a private sound server,
// freezes that server and then asks the child to terminate. The child reports one character once
// its tracks have been started, and the parent acts only after that. Success means a normal exit
// with status 0 within the time limit and a settings file on disk.
static int g_argc = 1;
static char g_arg0[] = "tambrel";
static char* g_argv[] = {g_arg0, nullptr};

TEST(ExitStalled, TheProgramEndsAfterItsSaveWhateverTheServerDoes)
{
    test::freshSettings();
    test::OwnRig rig("exit-rig");
    ::setenv("PULSE_SERVER", rig.server().c_str(), 1);
    const std::filesystem::path tone = test::scratch() / "tone.wav";
    // Thirty seconds of tone, so the tracks are still playing when the server stalls.
    test::writeWav16(tone, 48000, 1, test::tone16(440, 30.0));

    test::ProgramChild child([&](const test::ProgramChild::Ready& ready) {
        test::installRealEngine();
        test::Dialogs dialogs;
        return runTambrel(g_argc, g_argv, [&] {
            for (int k = 1; k <= 3; ++k) {
                (*DeviceBoxList)[k - 1]->setItemIndex(k);
                dialogs.files.push_back(QString::fromStdString(tone.string()));
                Form1->findChild<TButton*>(QStringLiteral("btLoad%1").arg(k))->click();
            }
            Form1->btGo->click();
            // Reports 'p' if the third track is playing and 'x' if not, so the parent can tell a
            // failed start from a failed exit.
            ready(Form1->MediaPlayer3->Mode() == TMPModes::mpPlaying ? 'p' : 'x');
        });
    });
    ASSERT_TRUE(child.started());
    const std::optional<char> state = child.ready();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, 'p') << "the tracks did not play";
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the card run a while
    // Stalled before the signal is sent, so the whole shutdown meets a server that no longer
    // answers.
    rig.stall();
    ::kill(child.pid(), SIGTERM);

    const std::optional<int> status = child.wait(std::chrono::seconds(20));
    if (!status)
        FAIL() << "the program did not end while the server was stalled";
    // The exit status has meaning only after a normal exit; a child killed by the signal itself
    // fails here.
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(std::filesystem::exists(test::hivePath())) << "the choices were not saved";
}
