#pragma once
// What a show controller asks for: GO !, STOP, or one track's play, pause or
// stop button. Pure: the parsers make these, the window presses the button.

#include <string>

namespace control {

enum class CueAction { Go, Stop, TrackPlay, TrackPause, TrackStop };

struct Cue {
    CueAction action = CueAction::Go;
    int track = 0; // 1 to 8 for the track's own buttons, 0 otherwise

    bool operator==(const Cue&) const = default;
};

// "GO !", "STOP", "track 3 play" ...: for the log and the tests.
std::string describe(const Cue& cue);

} // namespace control
