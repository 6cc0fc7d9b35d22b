/*
 * Maps a parsed message to a cue by exact match on its address, then looks at the first argument
 * to tell a press from a release; every early return leaves the meaning at Unknown.
 */
#include "platform/control/OscCues.h"

#include <string_view>

namespace control {

OscReading readOscMessage(const osc::Message& message)
{
    OscReading reading;
    std::string_view a = message.address;
    constexpr std::string_view kRoot = "/tambrel/";
    constexpr std::string_view kTrack = "track/";
    if (a.substr(0, kRoot.size()) != kRoot)
        return reading;
    a.remove_prefix(kRoot.size());
    if (a == "go") {
        reading.cue = {CueAction::Go, 0};
    } else if (a == "stop") {
        reading.cue = {CueAction::Stop, 0};
    } else if (a.substr(0, kTrack.size()) == kTrack && a.size() > kTrack.size() + 2 &&
               a[kTrack.size()] >= '1' && a[kTrack.size()] <= '8' && a[kTrack.size() + 1] == '/') {
        // In track/3/play the digit is at index 6 and the button starts at 8; track/10/play fails
        // the test above, as no slash follows the 1.
        const int track = a[kTrack.size()] - '0';
        const std::string_view button = a.substr(kTrack.size() + 2);
        if (button == "play")
            reading.cue = {CueAction::TrackPlay, track};
        else if (button == "pause")
            reading.cue = {CueAction::TrackPause, track};
        else if (button == "stop")
            reading.cue = {CueAction::TrackStop, track};
        else
            return reading;
    } else {
        return reading;
    }
    // No argument, or a first one that is not a number, counts as a press.
    const bool released = !message.arguments.empty() && message.arguments.front().numeric &&
                          message.arguments.front().number == 0;
    reading.meaning = released ? OscMeaning::Release : OscMeaning::Cue;
    return reading;
}

} // namespace control
