// What each command line asks for, and that Qt's own options pass.

#include "app/CommandLine.h"

#include <gtest/gtest.h>

TEST(CommandLine, AnswersHelpAndVersionPassesQtOptionsAndRefusesTheRest)
{
    using A = CommandLineAction;
    const struct {
        std::vector<std::string> args;
        A action;
        std::string offending;
    } cases[] = {
        {{}, A::Run, ""},
        {{"--help"}, A::Help, ""},
        {{"-h"}, A::Help, ""},
        {{"--version"}, A::Version, ""},
        {{"-platform", "offscreen", "--version"}, A::Version, ""},
        {{"-platform", "offscreen"}, A::Run, ""},
        {{"--platform=xcb", "-style", "Fusion", "-reverse"}, A::Run, ""},
        {{"-display", ":1", "-geometry", "800x600"}, A::Run, ""},
        {{"--frobnicate"}, A::Usage, "--frobnicate"},
        {{"-x"}, A::Usage, "-x"},
        {{"song.wav"}, A::Usage, "song.wav"},
        {{"-platform"}, A::Usage, "-platform"},
        {{"-reverse=1"}, A::Usage, "-reverse=1"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        const CommandLineResult r = parseCommandLine(c.args);
        EXPECT_EQ(r.action, c.action) << line;
        EXPECT_EQ(r.offending, c.offending) << line;
    }
    EXPECT_EQ(usageLine("tambrel"), "Usage: tambrel [--help] [--version] [Qt options]");
    EXPECT_EQ(helpText("tambrel").rfind(usageLine("tambrel"), 0), 0u);
}
