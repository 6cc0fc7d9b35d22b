/*
 * Maps one complete MIDI message to GO !, STOP or nothing, and keeps no state between calls.
 */
#include "platform/control/MidiCues.h"

namespace control {

std::optional<Cue> readMidiMessage(const midi::Message& message, std::uint8_t deviceId)
{
    switch (message.kind) {
    case midi::Kind::NoteOn:
        if (message.data1 == 60)
            return Cue{CueAction::Go, 0};
        if (message.data1 == 62)
            return Cue{CueAction::Stop, 0};
        return std::nullopt;
    case midi::Kind::SysEx:
        break;
    default:
        return std::nullopt;
    }
    // The bytes run from F0 to the closing F7, so six is the least that makes s[3] to s[5]
    // readable.
    const auto& s = message.sysex;
    // Universal real time: F0 7F <device> <sub-id> ...
    if (s.size() < 6 || s[1] != 0x7F || (s[2] != 0x7F && s[2] != deviceId))
        return std::nullopt;
    // F0 7F 7F 02 10 01 F7 has seven bytes and gives GO !; the length ensures that s[5] comes
    // before the F7.
    if (s[3] == 0x02 && s.size() >= 7 && (s[4] == 0x10 || s[4] == 0x7F)) {
        if (s[5] == 0x01)
            return Cue{CueAction::Go, 0};
        if (s[5] == 0x02)
            return Cue{CueAction::Stop, 0};
        return std::nullopt;
    }
    if (s[3] == 0x06 && s.size() == 6) {
        if (s[4] == 0x02 || s[4] == 0x03)
            return Cue{CueAction::Go, 0};
        if (s[4] == 0x01)
            return Cue{CueAction::Stop, 0};
    }
    return std::nullopt;
}

} // namespace control
