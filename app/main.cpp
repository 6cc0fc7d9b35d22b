/*
 * Settles what the command line asks for and either answers at once or starts the program. Help
 * and version go to standard output with exit code 0, a usage error to standard error with 2;
 * otherwise runTambrel() gives the exit code.
 */
#include "Version.h"
#include "app/CommandLine.h"
#include "app/Startup.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // Answered before anything needs a display.
    const std::string program =
        argc > 0 ? std::string(argv[0]).substr(std::string(argv[0]).find_last_of('/') + 1)
                 : "tambrel";
    const CommandLineResult asked =
        parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (asked.action) {
    case CommandLineAction::Help:
        std::fputs(helpText(program).c_str(), stdout);
        return 0;
    case CommandLineAction::Version:
        std::printf("Tambrel %s (product %s)\n", kTambrelVersion, kTambrelProductVersion);
        return 0;
    case CommandLineAction::Usage:
        std::fprintf(stderr, "%s: %s '%s'\n%s\n", program.c_str(), asked.problem.c_str(),
                     asked.offending.c_str(), usageLine(program).c_str());
        return 2;
    case CommandLineAction::Run:
        break;
    }
    // argc and argv go on unchanged, because the parser skips Qt's options without keeping them.
    return runTambrel(argc, argv, {}, asked.files,
                      ShowControlOptions{asked.oscPort, asked.oscListen});
}
