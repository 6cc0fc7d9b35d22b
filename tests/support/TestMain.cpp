// The tests' main: one application object, as the program has.
#include "platform/widgets/Application.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    }
    // A test on the private desktop finds its display and session bus in
    // the file the desktop wrote when it started.
    if (const char* desktop = std::getenv("TAMBREL_DESKTOP_ENV")) {
        std::ifstream in(desktop);
        for (std::string line; std::getline(in, line);)
            if (const auto eq = line.find('='); eq != std::string::npos)
                ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases (CTest asks before the run, the desktop not yet
    // started) needs no application, nor the display it would open.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    TApplication app(argc, argv);
    app.setTitle(QStringLiteral("Tambrel"));
    return RUN_ALL_TESTS();
}
