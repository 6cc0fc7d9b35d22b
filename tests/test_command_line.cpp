// What each command line asks for, that Qt's own options pass, and that
// the other arguments that are not options are files to load.

#include "app/CommandLine.h"

#include <gtest/gtest.h>

TEST(CommandLine, AnswersHelpAndVersionPassesQtOptionsTakesFilesAndRefusesTheRest)
{
    using A = CommandLineAction;
    using Files = std::vector<std::string>;
    const struct {
        std::vector<std::string> args;
        A action;
        std::string offending;
        Files files;
    } cases[] = {
        {{}, A::Run, "", {}},
        {{"--help"}, A::Help, "", {}},
        {{"-h"}, A::Help, "", {}},
        {{"--version"}, A::Version, "", {}},
        {{"-platform", "offscreen", "--version"}, A::Version, "", {}},
        {{"-platform", "offscreen"}, A::Run, "", {}},
        {{"--platform=xcb", "-style", "Fusion", "-reverse"}, A::Run, "", {}},
        {{"-display", ":1", "-geometry", "800x600"}, A::Run, "", {}},
        {{"--frobnicate"}, A::Usage, "--frobnicate", {}},
        {{"-x"}, A::Usage, "-x", {}},
        {{"-"}, A::Usage, "-", {}},
        {{"song.wav"}, A::Run, "", {"song.wav"}},
        {{"/music/a b.wav", "-platform", "offscreen", "cue.mid"},
         A::Run,
         "",
         {"/music/a b.wav", "cue.mid"}},
        {{"a.wav", "--", "-odd.wav", "--help"}, A::Run, "", {"a.wav", "-odd.wav", "--help"}},
        {{"song.wav", "--frobnicate"}, A::Usage, "--frobnicate", {}},
        {{"-platform"}, A::Usage, "-platform", {}},
        {{"-reverse=1"}, A::Usage, "-reverse=1", {}},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        const CommandLineResult r = parseCommandLine(c.args);
        EXPECT_EQ(r.action, c.action) << line;
        EXPECT_EQ(r.offending, c.offending) << line;
        if (r.action == A::Run) {
            EXPECT_EQ(r.files, c.files) << line;
        }
    }
    EXPECT_EQ(usageLine("tambrel"), "Usage: tambrel [--help] [--version] [Qt options] [FILE...]");
    EXPECT_EQ(helpText("tambrel").rfind(usageLine("tambrel"), 0), 0u);
}
