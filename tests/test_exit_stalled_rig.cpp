// The program ends, after saving, while tracks play on a sound server that
// has stalled: a logout must not leave it hanging.

#include "app/Startup.h"
#include "deck/Unit1.h"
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
#include <unistd.h>

static int g_argc = 1;
static char g_arg0[] = "tambrel";
static char* g_argv[] = {g_arg0, nullptr};

TEST(ExitStalled, TheProgramEndsAfterItsSaveWhateverTheServerDoes)
{
    test::freshSettings();
    test::OwnRig rig("exit-rig");
    ::setenv("PULSE_SERVER", rig.server().c_str(), 1);
    const std::filesystem::path tone = test::scratch() / "tone.wav";
    test::writeWav16(tone, 48000, 1, test::tone16(440, 30.0));

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        test::installRealEngine();
        test::Dialogs dialogs;
        const int rc = runTambrel(g_argc, g_argv, [&] {
            for (int k = 1; k <= 3; ++k) {
                (*DeviceBoxList)[k - 1]->setItemIndex(k);
                dialogs.files.push_back(QString::fromStdString(tone.string()));
                Form1->findChild<TButton*>(QStringLiteral("btLoad%1").arg(k))->click();
            }
            Form1->btGo->click();
            const char state = Form1->MediaPlayer3->Mode() == TMPModes::mpPlaying ? 'p' : 'x';
            [[maybe_unused]] auto n = ::write(ready[1], &state, 1);
        });
        _exit(rc);
    }
    ::close(ready[1]);
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    EXPECT_EQ(state, 'p') << "the tracks did not play";
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the card run a while
    rig.stall();
    ::kill(child, SIGTERM);

    int status = 0;
    pid_t ended = 0;
    const auto give = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < give)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the program did not end while the server was stalled";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::filesystem::exists(test::hivePath())) << "the choices were not saved";
}
