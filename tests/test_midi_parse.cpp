// The MIDI stream and what each message means, from tables: MIDI Show
// Control, MIDI Machine Control, notes, running status, real-time bytes,
// System Exclusive cut short or too long; then 10,000 random messages.

#include "platform/control/MidiCues.h"
#include "platform/control/MidiStream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace control;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The cues the bytes give, fed in pieces of `piece` bytes.
std::vector<std::string> cuesOf(const Bytes& bytes, std::size_t piece = 0,
                                std::uint64_t* dropped = nullptr)
{
    // A new stream for each call, so running status, half-read messages and the dropped count
    // cannot leak from one table row or piece size into the next.
    midi::Stream stream;
    std::vector<std::string> cues;
    auto sink = [&](const midi::Message& m) {
        if (const auto c = readMidiMessage(m))
            cues.push_back(describe(*c));
    };
    // Zero means all at once. The added 1 keeps the step above zero even for empty input, where
    // the loop below then feeds nothing.
    if (piece == 0)
        piece = bytes.size() + 1;
    // The last piece is cut to what is left: 7 bytes in pieces of 3 go in as 3, 3 and 1.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        stream.feed(bytes.data() + at, std::min(piece, bytes.size() - at), sink);
    if (dropped)
        *dropped = stream.dropped();
    return cues;
}

// Joins literal bytes and runs such as Bytes(121, '1') into one message, so a table row can state
// a length without spelling it out.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace

TEST(MidiParse, ShowControlMachineControlAndNotesAreGoAndStop)
{
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<std::string> cues;
        // Rows that leave this out still check it: they expect that nothing was dropped.
        std::uint64_t dropped = 0;
    };
    // After the two opening bytes come the device (0x7F is all), 0x02 for Show Control, the format
    // (0x10 is sound), the command (1 is GO) and the end byte.
    const Bytes mscGo = {0xF0, 0x7F, 0x7F, 0x02, 0x10, 0x01, 0xF7};
    const std::vector<std::string> go{"GO !"}, stop{"STOP"}, none{};
    // What dropped counts depends on the case. Data bytes with no status in force count one each:
    // after 0xF3 has taken its 4, the 62 and 1 left over make 2. A System Exclusive cut short or
    // too long counts once, whatever its length. The limit includes both framing bytes: 6 + 121 +
    // 1 = 128 is read, 6 + 122 + 1 = 129 is dropped whole.
    const Case cases[] = {
        {"MSC GO, all devices, sound", mscGo, go},
        {"MSC STOP, our device, all formats", {0xF0, 0x7F, 0x01, 0x02, 0x7F, 0x02, 0xF7}, stop},
        {"MSC GO with a cue number and list",
         {0xF0, 0x7F, 0x01, 0x02, 0x10, 0x01, '1', '2', '.', '5', 0x00, '3', 0xF7},
         go},
        {"MSC GO to another device", {0xF0, 0x7F, 0x05, 0x02, 0x10, 0x01, 0xF7}, none},
        {"MSC GO to a group", {0xF0, 0x7F, 0x70, 0x02, 0x10, 0x01, 0xF7}, none},
        {"MSC GO for lighting", {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x01, 0xF7}, none},
        {"MSC RESUME", {0xF0, 0x7F, 0x7F, 0x02, 0x10, 0x03, 0xF7}, none},
        {"MSC without a command", {0xF0, 0x7F, 0x7F, 0x02, 0x10, 0xF7}, none},
        {"MMC PLAY", {0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7}, go},
        {"MMC DEFERRED PLAY, our device", {0xF0, 0x7F, 0x01, 0x06, 0x03, 0xF7}, go},
        {"MMC STOP", {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7}, stop},
        {"MMC PLAY to another device", {0xF0, 0x7F, 0x00, 0x06, 0x02, 0xF7}, none},
        {"MMC RECORD STROBE", {0xF0, 0x7F, 0x7F, 0x06, 0x06, 0xF7}, none},
        {"MMC PLAY with more after it", {0xF0, 0x7F, 0x7F, 0x06, 0x02, 0x01, 0xF7}, none},
        {"non-real-time universal", {0xF0, 0x7E, 0x7F, 0x06, 0x02, 0xF7}, none},
        {"a maker's own", {0xF0, 0x41, 0x10, 0x02, 0x10, 0x01, 0xF7}, none},
        {"note 60", {0x90, 60, 100}, go},
        {"note 62 on channel 16", {0x9F, 62, 1}, stop},
        {"note 61", {0x90, 61, 100}, none},
        {"note 60 of velocity 0 (a note off)", {0x90, 60, 0}, none},
        {"note off 60", {0x80, 60, 64}, none},
        {"controller 60", {0xB0, 60, 127}, none},
        {"running status", {0x90, 60, 100, 60, 0, 62, 100}, {"GO !", "STOP"}},
        {"running status after a program change", {0xC0, 5, 0x90, 60, 1, 62, 1}, {"GO !", "STOP"}},
        {"clock between a note's bytes", {0x90, 0xF8, 60, 0xFE, 100}, go},
        {"real time inside MSC", {0xF0, 0x7F, 0xF8, 0x7F, 0x02, 0x10, 0xFA, 0x01, 0xF7}, go},
        {"real time keeps running status", {0x90, 60, 1, 0xF8, 62, 1}, {"GO !", "STOP"}},
        {"System Exclusive ends running status",
         cat({{0x90, 60, 1}, mscGo, {62, 1}}),
         {"GO !", "GO !"},
         2},
        {"system common ends running status", {0x90, 60, 1, 0xF3, 4, 62, 1}, go, 2},
        {"System Exclusive cut short by a note",
         {0xF0, 0x7F, 0x7F, 0x02, 0x10, 0x01, 0x90, 62, 1},
         stop,
         1},
        {"System Exclusive cut short by another", cat({{0xF0, 0x7F, 0x7F}, mscGo}), go, 1},
        {"an end without a beginning", {0xF7, 0x90, 60, 1}, go, 1},
        {"data without a status", {60, 100, 0x90, 62, 5}, stop, 2},
        {"System Exclusive of 128 bytes",
         cat({{0xF0, 0x7F, 0x7F, 0x02, 0x10, 0x01}, Bytes(121, '1'), {0xF7}}), go},
        {"System Exclusive of 129 bytes, then a note",
         cat({{0xF0, 0x7F, 0x7F, 0x02, 0x10, 0x01}, Bytes(122, '1'), {0xF7, 0x90, 62, 1}}), stop,
         1},
        {"System Exclusive of 100,000 bytes",
         cat({{0xF0, 0x7F, 0x7F, 0x02, 0x10, 0x01}, Bytes(100000, 0), {0xF7}}), none, 1},
    };
    for (const Case& c : cases) {
        // Whole, byte by byte, and in threes that split most messages: cues and dropped count must
        // not depend on where a read happens to end.
        for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
            SCOPED_TRACE(std::string(c.what) + ", in pieces of " + std::to_string(piece));
            std::uint64_t dropped = 0;
            // This call also fills dropped, so it has to come before the check below.
            EXPECT_EQ(cuesOf(c.bytes, piece, &dropped), c.cues);
            EXPECT_EQ(dropped, c.dropped);
        }
    }
}

// Random input has no expected cues, so this checks only what must hold for whatever comes out:
// the bounds and framing of each System Exclusive, and that the stream still reads a note at the
// end.
TEST(MidiParse, TenThousandRandomMessagesAreReadWithoutACrash)
{
    // A fixed seed gives the same bytes on every run, so a failure can be repeated. Adding or
    // removing a draw changes everything after it.
    std::mt19937 random(25);
    const Bytes good[] = {{0xF0, 0x7F, 0x7F, 0x02, 0x10, 0x01, 0xF7},
                          {0xF0, 0x7F, 0x01, 0x06, 0x01, 0xF7},
                          {0x90, 60, 64},
                          {0x99, 62, 1}};
    midi::Stream stream; // one stream throughout, as from one sender
    std::size_t messages = 0, cues = 0;
    for (int n = 0; n < 10000; ++n) {
        Bytes b;
        switch (n % 3) {
        case 0: // random bytes
            // 0 to 63 bytes, so an empty feed is among the cases.
            b.resize(random() % 64);
            for (auto& x : b)
                x = static_cast<std::uint8_t>(random());
            break;
        case 1: // a good message with a byte changed or cut
            b = good[random() % std::size(good)];
            b[random() % b.size()] = static_cast<std::uint8_t>(random());
            // Keeps 1 to all of the bytes, so the changed byte may itself be cut off, and some
            // messages stay at full length.
            b.resize(1 + random() % b.size());
            break;
        default: // a System Exclusive of random length and content
            b.assign(1, 0xF0);
            // 1 to 400 bytes with 0xF0 kept in front, so lengths fall on both sides of the limit.
            b.resize(1 + random() % 400);
            // Values stay below 0x80, since a status byte inside would end the message before its
            // length could matter.
            for (std::size_t i = 1; i < b.size(); ++i)
                b[i] = static_cast<std::uint8_t>(random() % 0x80);
            // Without the end byte the message stays open in the stream, and the next round's
            // random bytes have to finish it or cut it short.
            if (random() % 2)
                b.push_back(0xF7);
        }
        // A message handed over here may have begun in an earlier round, so the checks look at the
        // message and not at b.
        stream.feed(b.data(), b.size(), [&](const midi::Message& m) {
            ++messages;
            if (m.kind == midi::Kind::SysEx) {
                // A failed ASSERT leaves only this lambda: the failure is recorded and the
                // remaining rounds still run.
                ASSERT_LE(m.sysex.size(), midi::kMaxSysEx);
                ASSERT_EQ(m.sysex.front(), 0xF0);
                ASSERT_EQ(m.sysex.back(), 0xF7);
            }
            cues += readMidiMessage(m).has_value();
        });
    }
    // Still in step after all that: a note is a note.
    std::size_t after = 0;
    // It carries its own status byte, so whatever the last round left unfinished is cut off and
    // adds no cue: exactly one is expected.
    const Bytes note = {0x90, 60, 1};
    stream.feed(note.data(), note.size(),
                [&](const midi::Message& m) { after += readMidiMessage(m).has_value(); });
    EXPECT_EQ(after, 1u);
    // These totals are for the reader of the log; nothing checks them.
    std::printf("random MIDI: %zu messages, %zu cues, %llu dropped\n", messages, cues,
                static_cast<unsigned long long>(stream.dropped()));
}
