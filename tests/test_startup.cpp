// Start-up and shut-down of the whole program.

#include "app/Startup.h"
#include "deck/Unit1.h"
#include "platform/widgets/DialogHooks.h"
#include "support/ProgramChild.h"
#include "support/TestEnv.h"

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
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

TEST(Startup, ALoadWhenNoThreadCanStartSaysSoAndTheWindowGoesOn)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory leaves no room for a limit on address space";
#endif
    // As `ulimit -v` leaves a program that has used most of it: no room for
    // another thread's stack. The Load button is pressed with the mouse and
    // the real file dialog is asked for.
    test::freshSettings();
    test::ProgramChild child([](const test::ProgramChild::Ready& ready) {
        test::installFakeEngine(2);
        QStringList errors;
        DialogHooks::messageBox = [&](const QString&, const QString& text) { errors << text; };
        bool answered = false;
        runTambrel(g_argc, g_argv, [&] {
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            struct rlimit limit {};
            ::getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (4u << 20);
            ::setrlimit(RLIMIT_AS, &limit);
            ready('r');
            // A dialog that does open is cancelled, as a user would.
            QTimer::singleShot(3000, [] {
                if (QWidget* modal = QApplication::activeModalWidget())
                    modal->close();
            });
            QTest::mouseClick(Form1->btLoad1, Qt::LeftButton);
            answered = test::responsive();
            Form1->close();
        });
        if (errors.size() != 1 || !errors[0].contains(QStringLiteral("no thread can be started"))) {
            std::fprintf(stderr, "told: %s\n", qPrintable(errors.join(QLatin1Char('|'))));
            return 2;
        }
        return answered ? 0 : 3;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.ready());
    const std::optional<int> status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the Load did not come back";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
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
