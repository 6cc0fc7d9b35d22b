#pragma once
// What the command line asks for. Pure logic: Qt's own options (-platform,
// -style, -display ...) are recognised so they still reach Qt, and nothing
// here needs a display.

#include <string>
#include <vector>

enum class CommandLineAction { Run, Help, Version, Usage };

struct CommandLineResult {
    CommandLineAction action = CommandLineAction::Run;
    std::string offending; // the argument that made it a usage error
};

CommandLineResult parseCommandLine(const std::vector<std::string>& arguments);

// The texts printed for --help and a usage error; `program` is argv[0]'s name.
std::string helpText(const std::string& program);
std::string usageLine(const std::string& program);
