#pragma once
// What the command line asks for. Pure logic: Qt's own options (-platform,
// -style, -display ...) are recognised so they still reach Qt, every other
// argument that is not an option is a file to load, and nothing here needs
// a display.

#include <optional>
#include <string>
#include <vector>

enum class CommandLineAction { Run, Help, Version, Usage };

struct CommandLineResult {
    CommandLineAction action = CommandLineAction::Run;
    std::string offending;                    // the argument that made it a usage error
    std::string problem = "unknown argument"; // what is wrong with it
    std::vector<std::string> files;           // to load into tracks 1, 2, ... in order
    std::optional<int> oscPort;               // --osc-port: 0 turns OSC off
    std::string oscListen;                    // --osc-listen: an IPv4 or IPv6 address
};

CommandLineResult parseCommandLine(const std::vector<std::string>& arguments);

// The texts printed for --help and a usage error; `program` is argv[0]'s name.
std::string helpText(const std::string& program);
std::string usageLine(const std::string& program);
