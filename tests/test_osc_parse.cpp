// The OSC parser and what each message means, from tables, then 10,000
// random and mangled datagrams: a datagram is taken whole or dropped whole,
// and nothing crashes.

#include "platform/control/OscCues.h"
#include "platform/control/OscPacket.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace control;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Three tests feed datagrams to osc::parse through one small wrapper. Input comes from two sides:
// message() and nested() use the encoder, while raw() takes bytes spelled out by hand, NULs
// included, for layouts the encoder is not asked for. The first test compares fault and addresses,
// the second hands the parsed message on to readOscMessage() and compares meaning and cue, and the
// last checks only rules that must hold whatever a seeded generator produces.
Bytes raw(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Without arguments the encoded message still ends in a type tag string, a lone comma padded to
// four bytes: /tambrel/go takes 12 bytes with its NUL, plus 4, so 16.
Bytes message(const std::string& address, std::vector<osc::Argument> arguments = {})
{
    return osc::encode(osc::Message{address, std::move(arguments)});
}

// Integers and floats share the number field; the type letter alone tells them apart.
osc::Argument i32(int v)
{
    osc::Argument a;
    a.type = 'i';
    a.number = v;
    return a;
}

osc::Argument f32(float v)
{
    osc::Argument a;
    a.type = 'f';
    a.number = v;
    return a;
}

osc::Argument str(const std::string& s)
{
    osc::Argument a;
    a.type = 's';
    a.text = s;
    return a;
}

osc::Packet parse(const Bytes& b)
{
    return osc::parse(b.data(), b.size());
}

// Each pass wraps the previous result in one more bundle, so depth 0 is the bare message and
// nested(8) inside another bundle is 9 deep.
Bytes nested(int depth)
{
    Bytes b = message("/tambrel/go");
    for (int i = 0; i < depth; ++i)
        b = osc::encodeBundle({b});
    return b;
}

} // namespace

TEST(OscParse, TakesMessagesAndBundlesWholeAndDropsWhatIsNotOsc)
{
    using F = osc::Fault;
    // For a faulty datagram the expected addresses stay empty, which is how the table demands that
    // nothing of it is delivered.
    struct Case {
        const char* what;
        Bytes datagram;
        F fault;
        std::vector<std::string> addresses;
    };
    const Bytes go = message("/tambrel/go");
    const Bytes stop = message("/tambrel/stop", {i32(1), f32(0.5f), str("x")});
    Bytes badPadding = go;
    badPadding[13] = 'x'; // a type tag string's padding
    // Literals with NULs inside need the explicit length, or std::string would stop at the first
    // one. Here: address 4 bytes, tags 4, size 3 in 4, then xyz and one byte of padding, 16 in
    // all.
    Bytes blob = raw(std::string("/b\0\0,b\0\0\0\0\0\x03xyz\0", 16));
    // The size field claims 9 bytes where only 4 follow.
    Bytes shortBlob = raw(std::string("/b\0\0,b\0\0\0\0\0\x09xyz\0", 16));
    const Case cases[] = {
        {"a message", go, F::None, {"/tambrel/go"}},
        {"with arguments", stop, F::None, {"/tambrel/stop"}},
        {"no type tags (before OSC 1.0)",
         raw(std::string("/tambrel/go\0", 12)),
         F::None,
         {"/tambrel/go"}},
        {"every type",
         raw(std::string("/a\0\0,ihfdTFNIcrmt\0\0\0", 20) + std::string(44, '\0')),
         F::None,
         {"/a"}},
        {"an array",
         raw(std::string("/a\0\0,[ii]\0\0\0", 12) + std::string(8, '\0')),
         F::None,
         {"/a"}},
        {"a blob", blob, F::None, {"/b"}},
        {"a bundle", osc::encodeBundle({go, stop}), F::None, {"/tambrel/go", "/tambrel/stop"}},
        {"an empty bundle", osc::encodeBundle({}), F::None, {}},
        {"bundles 8 deep", nested(8), F::None, {"/tambrel/go"}},
        {"bundles 9 deep", nested(9), F::TooDeep, {}},
        {"a good message beside a deep one", osc::encodeBundle({go, nested(8)}), F::TooDeep, {}},
        {"4096 bytes",
         message("/" + std::string(4088, 'a')),
         F::None,
         {"/" + std::string(4088, 'a')}},
        {"4100 bytes", message("/" + std::string(4092, 'a')), F::TooLong, {}},
        {"empty", {}, F::NotOsc, {}},
        {"not a multiple of four", raw("/tambrel/go"), F::NotOsc, {}},
        {"no NUL", raw("/tambrel/goooooo"), F::NotOsc, {}},
        {"no leading slash", message("tambrel/go"), F::NotOsc, {}},
        {"a space in the address", message("/tambrel go"), F::NotOsc, {}},
        {"padding that is not NUL", badPadding, F::NotOsc, {}},
        {"type tags without a comma", raw(std::string("/a\0\0i\0\0\0\0\0\0\1", 12)), F::NotOsc, {}},
        {"an unknown type", raw(std::string("/a\0\0,q\0\0", 8)), F::NotOsc, {}},
        {"an argument cut short", raw(std::string("/a\0\0,ii\0\0\0\0\1", 12)), F::NotOsc, {}},
        {"bytes after the arguments", raw(std::string("/a\0\0,\0\0\0\0\0\0\0", 12)), F::NotOsc, {}},
        {"an array left open", raw(std::string("/a\0\0,[\0\0", 8)), F::NotOsc, {}},
        {"an array closed that was not open", raw(std::string("/a\0\0,]\0\0", 8)), F::NotOsc, {}},
        {"a blob longer than the datagram", shortBlob, F::NotOsc, {}},
        {"a bundle without a time tag", raw(std::string("#bundle\0", 8)), F::NotOsc, {}},
        {"a bundle element of size 0",
         raw(std::string("#bundle\0", 8) + std::string(8, '\0') + std::string(4, '\0')),
         F::NotOsc,
         {}},
        {"a bundle element past the end",
         raw(std::string("#bundle\0", 8) + std::string(8, '\0') + std::string("\0\0\0\x40", 4) +
             std::string("/a\0\0,\0\0\0", 8)),
         F::NotOsc,
         {}},
        {"a bundle element that is neither",
         osc::encodeBundle({raw(std::string("abc\0", 4))}),
         F::NotOsc,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const osc::Packet p = parse(c.datagram);
        EXPECT_EQ(p.fault, c.fault) << p.why;
        std::vector<std::string> addresses;
        for (const auto& m : p.messages)
            addresses.push_back(m.address);
        EXPECT_EQ(addresses, c.addresses);
        // A reason is given exactly when there is a fault.
        EXPECT_EQ(p.fault == F::None, p.why.empty());
    }
    // Plain auto copies the arguments out, as the packet is a temporary that is gone after this
    // statement.
    const auto args = parse(stop).messages.at(0).arguments;
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0].number, 1);
    // 0.5 has an exact binary form, so comparing for equality holds after the trip through a
    // 32-bit float.
    EXPECT_EQ(args[1].number, 0.5);
    EXPECT_EQ(args[2].text, "x");
}

TEST(OscParse, EachAddressIsOneCueAndNothingElseIsOne)
{
    // For Unknown the cue is only a filler and is not compared.
    struct Case {
        std::string address;
        std::vector<osc::Argument> arguments;
        OscMeaning meaning;
        Cue cue;
    };
    using A = CueAction;
    // Tracks run from 1 to 8, and addresses match exactly: other case, a trailing slash or a
    // wildcard is Unknown. A numeric zero, float or integer, turns a cue into a Release that still
    // names its action and track; the text "0" does not, so /tambrel/stop with it remains a cue.
    const Case cases[] = {
        {"/tambrel/go", {}, OscMeaning::Cue, {A::Go, 0}},
        {"/tambrel/stop", {}, OscMeaning::Cue, {A::Stop, 0}},
        {"/tambrel/track/1/play", {}, OscMeaning::Cue, {A::TrackPlay, 1}},
        {"/tambrel/track/8/pause", {}, OscMeaning::Cue, {A::TrackPause, 8}},
        {"/tambrel/track/4/stop", {}, OscMeaning::Cue, {A::TrackStop, 4}},
        // A control surface's button: 1 on press, 0 on release.
        {"/tambrel/go", {f32(1)}, OscMeaning::Cue, {A::Go, 0}},
        {"/tambrel/go", {f32(0)}, OscMeaning::Release, {A::Go, 0}},
        {"/tambrel/track/2/play", {i32(0)}, OscMeaning::Release, {A::TrackPlay, 2}},
        {"/tambrel/stop", {str("0")}, OscMeaning::Cue, {A::Stop, 0}},
        {"/tambrel/track/0/play", {}, OscMeaning::Unknown, {}},
        {"/tambrel/track/9/play", {}, OscMeaning::Unknown, {}},
        {"/tambrel/track/10/play", {}, OscMeaning::Unknown, {}},
        {"/tambrel/track/1/load", {}, OscMeaning::Unknown, {}},
        {"/tambrel/track/1/play/", {}, OscMeaning::Unknown, {}},
        {"/tambrel/track/1", {}, OscMeaning::Unknown, {}},
        {"/tambrel/output", {i32(1)}, OscMeaning::Unknown, {}},
        {"/tambrel/load", {str("/etc/passwd")}, OscMeaning::Unknown, {}},
        {"/tambrel/GO", {}, OscMeaning::Unknown, {}},
        {"/tambrel/go/", {}, OscMeaning::Unknown, {}},
        {"/tambrel/*", {}, OscMeaning::Unknown, {}},
        {"/go", {}, OscMeaning::Unknown, {}},
        {"/tambrelgo", {}, OscMeaning::Unknown, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const Bytes b = message(c.address, c.arguments);
        const osc::Packet p = parse(b);
        // Must stop the test here, because the next line takes the first message.
        ASSERT_EQ(p.fault, osc::Fault::None) << p.why;
        const OscReading r = readOscMessage(p.messages.at(0));
        EXPECT_EQ(r.meaning, c.meaning);
        if (c.meaning != OscMeaning::Unknown) {
            EXPECT_EQ(r.cue, c.cue) << describe(r.cue);
        }
    }
}

TEST(OscParse, TenThousandRandomAndMangledDatagramsAreTakenWholeOrDropped)
{
    // The fixed seed gives the same datagrams on every run, so a failure can be repeated. Adding
    // or removing a call to random() changes all that follow.
    std::mt19937 random(25);
    // The last seed is one level deeper than the parser accepts, so changes also start from a
    // datagram that is refused.
    const std::vector<Bytes> seeds = {
        message("/tambrel/go"), message("/tambrel/track/3/pause", {f32(1), str("abc")}),
        osc::encodeBundle({message("/tambrel/stop"), nested(3)}), nested(9)};
    int taken = 0, cues = 0;
    for (int n = 0; n < 10000; ++n) {
        Bytes b;
        if (n % 2 == 0) {
            // Random bytes of a random length, sometimes beyond the limit.
            b.resize(random() % (n % 10 == 0 ? 5000 : 200));
            for (auto& x : b)
                x = static_cast<std::uint8_t>(random());
        } else {
            // A good datagram with a few bytes changed, cut or grown.
            b = seeds[random() % seeds.size()];
            // Counts down to 0 inclusive, so one to four bytes are overwritten. This has to
            // precede the resize below, which may leave b empty and the modulo dividing by zero.
            for (int k = random() % 4; k >= 0; --k)
                b[random() % b.size()] = static_cast<std::uint8_t>(random());
            // The new length lies between 0 and the old size plus 7; growth appends zero bytes.
            if (random() % 4 == 0)
                b.resize(random() % (b.size() + 8));
        }
        const osc::Packet p = parse(b);
        if (p.fault != osc::Fault::None) {
            // A fault found late in a bundle must not leave the messages read before it.
            ASSERT_TRUE(p.messages.empty());
            continue;
        }
        ++taken;
        for (const auto& m : p.messages) {
            ASSERT_FALSE(m.address.empty());
            ASSERT_EQ(m.address[0], '/');
            // Adds 0 or 1 per message, so one bundle can add several cues while taken rises by
            // one.
            cues += readOscMessage(m).meaning == OscMeaning::Cue;
        }
    }
    // Printed for the reader only; neither count is checked.
    std::printf("random datagrams taken: %d of 10000, cues among them: %d\n", taken, cues);
}
