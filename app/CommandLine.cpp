#include "app/CommandLine.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

// Qt's own options, with or without a second dash; those in the first list
// take a value (as the next argument or after '=').
// clang-format off
constexpr std::array<std::string_view, 24> kQtWithValue{
    "platform", "platformpluginpath", "platformtheme", "plugin",     "qmljsdebugger",
    "qwindowgeometry", "qwindowtitle", "qwindowicon", "style",       "stylesheet",
    "session",  "display",           "geometry",     "font",         "fn",
    "background", "bg",              "foreground",   "fg",           "button",
    "btn",      "name",              "title",        "visual"};
constexpr std::array<std::string_view, 7> kQtFlags{"reverse", "widgetcount", "nograb", "dograb",
                                                   "sync",    "cmap",        "testability"};
// clang-format on

template <std::size_t N> bool in(const std::array<std::string_view, N>& list, std::string_view s)
{
    return std::find(list.begin(), list.end(), s) != list.end();
}

} // namespace

CommandLineResult parseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLineResult result;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // A file manager passes paths; after "--" even one that starts with
        // a dash is a file.
        if (optionsEnded || a.empty() || a[0] != '-') {
            result.files.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        if (a == "--help" || a == "-h" || a == "-?")
            return CommandLineResult{CommandLineAction::Help, {}, {}};
        if (a == "--version" || a == "-v")
            return CommandLineResult{CommandLineAction::Version, {}, {}};
        std::string_view name = a;
        name.remove_prefix(name.rfind("--", 0) == 0 ? 2 : 1);
        const auto eq = name.find('=');
        const std::string_view key = name.substr(0, eq);
        if (in(kQtWithValue, key)) {
            if (eq == std::string_view::npos && ++i >= arguments.size())
                return CommandLineResult{CommandLineAction::Usage, a, {}};
            continue;
        }
        if (eq == std::string_view::npos && in(kQtFlags, key))
            continue;
        return CommandLineResult{CommandLineAction::Usage, a, {}};
    }
    return result;
}

std::string usageLine(const std::string& program)
{
    return "Usage: " + program + " [--help] [--version] [Qt options] [FILE...]";
}

std::string helpText(const std::string& program)
{
    return usageLine(program) +
           "\n\n"
           "Plays up to eight sound files at once, each on the sound output chosen for it,\n"
           "started together with GO ! (Enter) and stopped with STOP (Escape).\n"
           "Each FILE is loaded into the next track, from track 1, on the output its\n"
           "selector shows; at most eight.\n\n"
           "Options:\n"
           "  -h, --help     show this help and exit\n"
           "  -v, --version  show the version and exit\n"
           "  Qt's own options (-platform, -style, -display ...) are passed to Qt.\n\n"
           "The chosen outputs are kept in ${XDG_CONFIG_HOME:-~/.config}/tambrel/user.reg.\n"
           "See tambrel(1).\n";
}
