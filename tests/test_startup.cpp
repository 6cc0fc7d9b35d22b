// Start-up and shut-down of the whole program.

#include "app/Startup.h"
#include "deck/Unit1.h"
#include "support/TestEnv.h"

#include <QApplication>
#include <QWidget>
#include <gtest/gtest.h>

#include <filesystem>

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
    const int rc = runTambrel(g_argc, g_argv, [&] { Form1->close(); });
    EXPECT_EQ(rc, 0);
}
