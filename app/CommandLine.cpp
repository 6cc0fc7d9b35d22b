/*
 * Turns the argument list into one CommandLineResult in a single pass from left to right. File
 * names and our own options gather in the result, while Qt's options are only recognised and
 * stepped over, so the caller must still hand the original arguments to Qt. The first request for
 * help or the version, or the first error, ends the pass and drops what was gathered before it.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <string_view>

namespace {

CommandLineResult answer(CommandLineAction action, const std::string& offending = {},
                         const char* problem = nullptr)
{
    CommandLineResult r;
    r.action = action;
    r.offending = offending;
    // Without a text of its own the result keeps the default, "unknown argument".
    if (problem)
        r.problem = problem;
    return r;
}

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

// A port number, 0 to 65535, in decimal digits only.
std::optional<int> portNumber(std::string_view s)
{
    // Five digits at most keep n within 99999, so the sum cannot overflow an int. "65536" gets
    // through the loop and fails the last check; "000080" is refused for its length although its
    // value would fit.
    if (s.empty() || s.size() > 5)
        return std::nullopt;
    int n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n <= 65535 ? std::optional<int>(n) : std::nullopt;
}

bool ipAddress(const std::string& s)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two. Only numeric addresses pass:
    // inet_pton looks up no host names and refuses an empty string.
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, s.c_str(), bytes) == 1 ||
           ::inet_pton(AF_INET6, s.c_str(), bytes) == 1;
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
            return answer(CommandLineAction::Help);
        if (a == "--version" || a == "-v")
            return answer(CommandLineAction::Version);
        std::string_view name = a;
        // One or two dashes go, then the name is cut at the first '='. "--osc-port=9000" gives the
        // key "osc-port" with eq at 8; without '=' eq is npos and the key is the whole name. A
        // lone "-" leaves an empty key, which no list holds, and so ends as a usage error.
        name.remove_prefix(name.rfind("--", 0) == 0 ? 2 : 1);
        const auto eq = name.find('=');
        const std::string_view key = name.substr(0, eq);
        // Ours that take a value, as the next argument or after '='.
        if (a.rfind("--", 0) == 0 && (key == "osc-port" || key == "osc-listen")) {
            std::string value;
            if (eq != std::string_view::npos)
                value = std::string(name.substr(eq + 1));
            else if (++i < arguments.size())
                value = arguments[i];
            else
                return answer(CommandLineAction::Usage, a, "a value is missing after");
            if (key == "osc-port") {
                // An option given twice keeps its last value. A port of 0 is a value like any
                // other here, distinct from the empty optional that means the option was not
                // given.
                result.oscPort = portNumber(value);
                if (!result.oscPort)
                    return answer(CommandLineAction::Usage, a,
                                  "a port number (0 to 65535) is wanted in");
            } else {
                if (!ipAddress(value))
                    return answer(CommandLineAction::Usage, a,
                                  "an IPv4 or IPv6 address is wanted in");
                result.oscListen = value;
            }
            continue;
        }
        if (in(kQtWithValue, key)) {
            // The index moves only when there is no '=': "-style fusion" steps over both
            // arguments, so "fusion" is not taken for a file, while "-style=fusion" steps over
            // one. As the last argument, "-style" alone is a usage error.
            if (eq == std::string_view::npos && ++i >= arguments.size())
                return answer(CommandLineAction::Usage, a);
            continue;
        }
        // A flag takes no value, so "-sync=1" is not accepted here and falls through to the usage
        // error.
        if (eq == std::string_view::npos && in(kQtFlags, key))
            continue;
        return answer(CommandLineAction::Usage, a);
    }
    return result;
}

std::string usageLine(const std::string& program)
{
    // There is no newline at the end: helpText() and the usage message in main() each add their
    // own. An option added to the parser needs its place both here and in the list in helpText().
    return "Usage: " + program +
           " [--help] [--version] [--osc-port N] [--osc-listen ADDRESS] [Qt options] [FILE...]";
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
           "  --osc-port N   take GO !, STOP and the tracks' buttons as OSC over UDP on\n"
           "                 port N (kept for the next starts; 0 turns it off again)\n"
           "  --osc-listen ADDRESS\n"
           "                 listen on ADDRESS instead of 127.0.0.1 (this start only);\n"
           "                 any machine that reaches it can fire cues\n"
           "  Qt's own options (-platform, -style, -display ...) are passed to Qt.\n\n"
           "MIDI: the ALSA sequencer port \"Tambrel\" takes MIDI Show Control GO and\n"
           "STOP, MIDI Machine Control PLAY and STOP, and notes 60 (GO !) and 62 (STOP).\n\n"
           "The chosen outputs are kept in ${XDG_CONFIG_HOME:-~/.config}/tambrel/user.reg.\n"
           "See tambrel(1).\n";
}
