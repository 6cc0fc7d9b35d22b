// Start-up and shut-down of the whole program.

#include "app/Startup.h"
#include "deck/Unit1.h"
#include "platform/widgets/DialogHooks.h"
#include "support/ProgramChild.h"
#include "support/TestEnv.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static int g_argc = 1;
static char g_arg0[] = "tambrel";
static char* g_argv[] = {g_arg0, nullptr};

TEST(Startup, FileExitClosesTheMainWindowAndTheProgramEndsWithCodeZero)
{
    test::freshSettings();
    test::installFakeEngine(0);
    bool sawWindow = false;
    QString title;
    const int rc = runTambrel(g_argc, g_argv, [&] {
        sawWindow = Form1 && Form1->isVisible();
        title = QApplication::applicationName();
        Form1->Exit1->trigger();
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(sawWindow);
    EXPECT_EQ(title, QStringLiteral("Tambrel"));
    EXPECT_EQ(Form1, nullptr);
    // Destroying the main window saved the output choices.
    EXPECT_TRUE(std::filesystem::exists(test::hivePath()));
}

TEST(Startup, TheCloseBoxEndsTheProgramLikeFileExit)
{
    // A case of its own process: its settings and outputs are its own too,
    // so no box of another case's outputs comes at start.
    test::freshSettings();
    test::installFakeEngine(0);
    const int rc = runTambrel(g_argc, g_argv, [&] { Form1->close(); });
    EXPECT_EQ(rc, 0);
}

TEST(Startup, ALogoutKillOrCtrlCClosesTheWindowSoTheChoicesAreSaved)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        test::freshSettings();
        test::ProgramChild child([](const test::ProgramChild::Ready& ready) {
            test::installFakeEngine(2);
            const int rc = runTambrel(g_argc, g_argv, [&] {
                // A dialog is open when the signal comes, as it may be.
                QTimer::singleShot(0, [&] { ready('r'); });
                QMessageBox box(QMessageBox::Information, QStringLiteral("Tambrel"),
                                QStringLiteral("Busy"), QMessageBox::Ok, Form1);
                box.exec();
            });
            return rc == 0 ? 0 : 10 + rc;
        });
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.ready());
        ::kill(child.pid(), signal);
        const std::optional<int> status = child.wait();
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_TRUE(std::filesystem::exists(test::hivePath()));
    }
}

TEST(Startup, ASignalWhileTheStartUpBoxIsShownClosesItSavesAndEndsWithCodeZero)
{
    // A stored value of the wrong type: the box comes while the window is
    // being made, before it is shown.
    test::freshSettings();
    std::filesystem::create_directories(test::hivePath().parent_path());
    std::ofstream(test::hivePath())
        << "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Brevane\\Tambrel\\DefaultCfg]\n"
           "\"Outputs\"=\"not bytes\"\n";
    test::ProgramChild child([](const test::ProgramChild::Ready& ready) {
        test::installFakeEngine(2);
        // The box as the program shows it, modal on its own event loop; the
        // test is told when it is up.
        DialogHooks::messageBox = [&](const QString& caption, const QString& text) {
            QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
            QTimer::singleShot(0, [&] { ready('r'); });
            box.exec();
        };
        const int rc = runTambrel(g_argc, g_argv, {});
        return rc == 0 ? 0 : 10 + rc;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.ready());
    ::kill(child.pid(), SIGTERM);
    const std::optional<int> status = child.wait();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    std::ifstream in(test::hivePath());
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find("\"Outputs\"=hex:ff,ff,ff,ff,ff,ff,ff,ff"), std::string::npos) << saved;
}

TEST(Startup, ASignalEndsTheProgramEvenWhenItsWindowCannotAnswer)
{
    // The window's thread is held for good (as a dialog that deadlocked
    // holds it): the signal still ends the program, after a bound, and a
    // second one ends it at once.
    test::freshSettings();
    auto held = [](const test::ProgramChild::Ready& ready) {
        test::installFakeEngine(2);
        runTambrel(g_argc, g_argv, [&] {
            ready('r');
            for (;;)
                ::pause();
        });
        return 3;
    };
    test::ProgramChild once(held), twice(held);
    ASSERT_TRUE(once.started() && twice.started());
    ASSERT_TRUE(once.ready());
    ASSERT_TRUE(twice.ready());
    ::kill(once.pid(), SIGTERM);
    ::kill(twice.pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(twice.pid(), SIGTERM);
    for (test::ProgramChild* child : {&twice, &once}) {
        const std::optional<int> status = child->wait(std::chrono::seconds(60));
        ASSERT_TRUE(status) << "still running a minute after the signal";
        ASSERT_TRUE(WIFSIGNALED(*status)) << "exited with " << WEXITSTATUS(*status);
        EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    }
}

TEST(Startup, FilesOnTheCommandLineLoadIntoTracksOneTwoAndOnInOrder)
{
    test::freshSettings();
    test::Dialogs dialogs;
    auto& engine = test::installFakeEngine(3);
    const std::string here = std::filesystem::current_path().string();
    engine.files["/music/one.wav"] = 1000;
    engine.files[here + "/two here.mid"] = 1000;
    std::vector<std::string> files{"/music/one.wav", "/music/missing.wav", "two here.mid"};
    for (int k = 4; k <= 9; ++k) {
        // Track 4's name is not UTF-8 (Latin-1, as an old archive made it):
        // it is opened as it is, and shown with a mark where it is not text.
        files.push_back("/music/" + std::string(k == 4 ? "caf\xe9 " : "") + std::to_string(k) +
                        ".wav");
        engine.files[files.back()] = 1000;
    }
    QStringList labels, outputs;
    std::vector<bool> open;
    const int rc = runTambrel(
        g_argc, g_argv,
        [&] {
            for (int k = 1; k <= 8; ++k) {
                labels << (*LabelList)[k - 1]->text();
                open.push_back((*PlayerList)[k - 1]->DeviceID() != 0);
            }
            Form1->close();
        },
        files);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(labels, (QStringList{"/music/one.wav", "[EMPTY]",
                                   QString::fromStdString(here + "/two here.mid"),
                                   QStringLiteral("/music/caf\uFFFD 4.wav"), "/music/5.wav",
                                   "/music/6.wav", "/music/7.wav", "/music/8.wav"}));
    EXPECT_EQ(open, (std::vector<bool>{true, false, true, true, true, true, true, true}));
    // The file that failed said why, and the ninth that there was no track.
    ASSERT_EQ(dialogs.errors.size(), 2);
    EXPECT_TRUE(dialogs.errors[0].contains(QStringLiteral("cannot be found")))
        << dialogs.errors[0].toStdString();
    EXPECT_EQ(dialogs.errors[1],
              QStringLiteral("There are eight tracks; not loaded: /music/9.wav."));
}
