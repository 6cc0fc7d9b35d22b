#pragma once
// What an OSC message asks of the program. Pure logic, tested from tables.
// Only cues are understood: nothing sent over OSC can load a file, choose
// an output or touch the settings.
//   /tambrel/go   /tambrel/stop
//   /tambrel/track/<1-8>/play   .../pause   .../stop
// A message whose first argument is 0 or False is a button let go (as a
// control surface sends one on press and one on release) and does nothing.

#include "platform/control/Cue.h"
#include "platform/control/OscPacket.h"

namespace control {

enum class OscMeaning { Cue, Release, Unknown };

struct OscReading {
    OscMeaning meaning = OscMeaning::Unknown;
    Cue cue;
};

OscReading readOscMessage(const osc::Message& message);

} // namespace control
