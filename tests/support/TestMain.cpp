// The tests' main: one application object, as the program has.
#include "platform/widgets/Application.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv)
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    }
    ::testing::InitGoogleTest(&argc, argv);
    TApplication app(argc, argv);
    app.setTitle(QStringLiteral("Tambrel"));
    return RUN_ALL_TESTS();
}
