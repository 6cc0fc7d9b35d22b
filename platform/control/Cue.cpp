/*
 * Puts a cue into words, adding the track number only for the three track actions.
 */
#include "platform/control/Cue.h"

namespace control {

std::string describe(const Cue& cue)
{
    switch (cue.action) {
    case CueAction::Go:
        return "GO !";
    case CueAction::Stop:
        return "STOP";
    case CueAction::TrackPlay:
        return "track " + std::to_string(cue.track) + " play";
    case CueAction::TrackPause:
        return "track " + std::to_string(cue.track) + " pause";
    case CueAction::TrackStop:
        return "track " + std::to_string(cue.track) + " stop";
    }
    // Reached only when the action holds a value outside the enumeration.
    return "?";
}

} // namespace control
