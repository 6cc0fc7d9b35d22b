// What each command line asks for, that Qt's own options pass, and that
// the other arguments that are not options are files to load.

#include "app/CommandLine.h"
#include "platform/widgets/FileNames.h"

#include <gtest/gtest.h>

// Each row goes through parseCommandLine on its own, and the outcome is compared field by field,
// so a new rule for arguments needs only a new row.
TEST(CommandLine, AnswersHelpAndVersionPassesQtOptionsTakesFilesAndRefusesTheRest)
{
    using A = CommandLineAction;
    using Files = std::vector<std::string>;
    // An option that takes a value uses up the next argument: in "-platform offscreen cue.mid"
    // only cue.mid is left as a file. The same option with nothing after it is refused, and so is
    // a value given to a plain switch, as in "-reverse=1". After "--" everything is a file, even
    // "--help".
    const struct {
        std::vector<std::string> args;
        A action;
        // The argument to blame, as it was typed; empty unless the action is Usage.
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
        // The arguments joined again, so that a failure shows which row it came from.
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        const CommandLineResult r = parseCommandLine(c.args);
        EXPECT_EQ(r.action, c.action) << line;
        EXPECT_EQ(r.offending, c.offending) << line;
        // A row that does not run makes no claim about files: "song.wav --frobnicate" lists none,
        // though a file came before the bad option.
        if (r.action == A::Run) {
            EXPECT_EQ(r.files, c.files) << line;
        }
    }
    EXPECT_EQ(usageLine("tambrel"), "Usage: tambrel [--help] [--version] [--osc-port N] "
                                    "[--osc-listen ADDRESS] [Qt options] [FILE...]");
    // Searching backwards from position 0 can match only there, so this holds only if the help
    // begins with the usage line.
    EXPECT_EQ(helpText("tambrel").rfind(usageLine("tambrel"), 0), 0u);
}

TEST(CommandLine, TakesTheOscPortAndAddressAndRefusesBadOnes)
{
    // The rows take both ends of the port range, 0 and 65535, and refuse 65536 just past it. A
    // listen address has to be numeric, IPv4 or IPv6: a host name is refused.
    const struct {
        std::vector<std::string> args;
        bool run;
        // Empty when no port was given, which is not the same as port 0. Refused rows leave this
        // and the fields below at their defaults, and these are not compared.
        std::optional<int> port;
        std::string listen;
        std::vector<std::string> files;
    } cases[] = {
        {{"--osc-port", "9000"}, true, 9000, "", {}},
        {{"--osc-port=53000", "a.wav"}, true, 53000, "", {"a.wav"}},
        {{"--osc-port", "0"}, true, 0, "", {}},
        {{"--osc-port", "65535", "--osc-listen", "192.168.1.20"}, true, 65535, "192.168.1.20", {}},
        {{"--osc-listen=::1"}, true, std::nullopt, "::1", {}},
        {{"--osc-listen", "0.0.0.0", "b.wav"}, true, std::nullopt, "0.0.0.0", {"b.wav"}},
        {{"--", "--osc-port", "9000"}, true, std::nullopt, "", {"--osc-port", "9000"}},
        {{"--osc-port"}, false, {}, "", {}},
        {{"--osc-port", "65536"}, false, {}, "", {}},
        {{"--osc-port", "-1"}, false, {}, "", {}},
        {{"--osc-port", "9k"}, false, {}, "", {}},
        {{"--osc-port="}, false, {}, "", {}},
        {{"-osc-port", "9000"}, false, {}, "", {}}, // ours take two dashes
        {{"--osc-listen", "stage.local"}, false, {}, "", {}},
        {{"--osc-listen", "300.1.1.1"}, false, {}, "", {}},
        {{"--osc-listen"}, false, {}, "", {}},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        const CommandLineResult r = parseCommandLine(c.args);
        EXPECT_EQ(r.action == CommandLineAction::Run, c.run) << line;
        if (c.run) {
            EXPECT_EQ(r.oscPort, c.port) << line;
            EXPECT_EQ(r.oscListen, c.listen) << line;
            EXPECT_EQ(r.files, c.files) << line;
        } else if (c.args[0].rfind("--osc", 0) == 0) {
            // A known option with a bad or absent value needs a message of its own. The row with
            // "-osc-port" is left out by the prefix test, since with one dash it may well be
            // unknown.
            EXPECT_NE(r.problem, "unknown argument") << line << "says what is wrong";
        }
    }
}

// A byte that is not part of valid UTF-8 is held as the lone surrogate 0xDC00 plus the byte, so
// 0xE9 becomes 0xDCE9. Valid text never decodes to a lone surrogate, so the way back is
// unambiguous.
TEST(CommandLine, AFileNameThatIsNotUtf8IsKeptByteForByte)
{
    // In a malformed sequence each byte is escaped separately: the three bytes ED A0 80 give three
    // characters, not one.
    const struct {
        std::string bytes;
        QString name; // as the program holds it
    } cases[] = {
        {"/music/plain.wav", QStringLiteral("/music/plain.wav")},
        {"/music/caf\xc3\xa9.wav", QStringLiteral("/music/caf\u00e9.wav")},
        {"/music/\xf0\x9f\x8e\xb5.wav", QString::fromUcs4(U"/music/\U0001F3B5.wav")},
        {"/music/caf\xe9.wav",
         QStringLiteral("/music/caf") + QChar(0xDCE9) + QStringLiteral(".wav")},
        {"\xc3", QString(QChar(0xDCC3))},                                         // cut short
        {"\xc0\xaf", QString(QChar(0xDCC0)) + QChar(0xDCAF)},                     // overlong
        {"\xed\xa0\x80", QString(QChar(0xDCED)) + QChar(0xDCA0) + QChar(0xDC80)}, // a surrogate
        {"\x80x", QString(QChar(0xDC80)) + QLatin1Char('x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(fileNameFromBytes(c.bytes), c.name);
        // The way back has to give the very same bytes, or the file could not be opened under its
        // name.
        EXPECT_EQ(bytesOfFileName(fileNameFromBytes(c.bytes)), c.bytes);
    }
}
