#pragma once
// MIDI bytes as they come from a port, made into messages: running status,
// real-time bytes anywhere (even inside System Exclusive), System Exclusive
// bounded in length. Pure logic: no ALSA, no Qt; tested from tables and
// fuzzed. One stream a sender: running status belongs to its sender.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace control::midi {

// The longest System Exclusive message taken, F0 and F7 included (a MIDI
// Show Control message is at most 128 bytes); longer ones are dropped whole.
constexpr std::size_t kMaxSysEx = 128;

enum class Kind { NoteOn, NoteOff, SysEx, Other };

struct Message {
    Kind kind = Kind::Other;
    std::uint8_t status = 0; // with its channel; F0 for System Exclusive
    std::uint8_t data1 = 0, data2 = 0;
    std::vector<std::uint8_t> sysex; // F0 ... F7, for Kind::SysEx
};

class Stream {
public:
    using Sink = std::function<void(const Message&)>;
    // Calls `out` for each message the bytes complete, in order.
    void feed(const std::uint8_t* bytes, std::size_t size, const Sink& out);
    // Bytes and System Exclusive messages thrown away: data with no status,
    // System Exclusive cut short by a status byte, or too long.
    std::uint64_t dropped() const { return dropped_; }

private:
    void endSysEx(bool complete, const Sink& out);

    std::uint8_t status_ = 0; // the running status; 0 for none
    bool common_ = false;     // status_ is a system common one: it does not run on
    std::uint8_t data_[2]{};
    int have_ = 0;
    bool inSysEx_ = false;
    bool overlong_ = false;
    std::vector<std::uint8_t> sysex_;
    std::uint64_t dropped_ = 0;
};

} // namespace control::midi
