#pragma once
// What a MIDI message asks of the program. Pure logic, tested from tables.
//   MIDI Show Control, F0 7F <device> 02 <format> <command> ... F7: GO (01)
//     and STOP (02), in the command formats "sound" (10) and "all" (7F);
//   MIDI Machine Control, F0 7F <device> 06 <command> F7: PLAY (02) and
//     DEFERRED PLAY (03) are GO !, STOP (01) is STOP;
//   Note On of note 60 (middle C) on any channel is GO !, of note 62 STOP.
// System Exclusive is answered for the device id 7F (all) and our own.

#include "platform/control/Cue.h"
#include "platform/control/MidiStream.h"

#include <optional>

namespace control {

constexpr std::uint8_t kOwnMidiDeviceId = 0x01;

std::optional<Cue> readMidiMessage(const midi::Message& message,
                                   std::uint8_t deviceId = kOwnMidiDeviceId);

} // namespace control
