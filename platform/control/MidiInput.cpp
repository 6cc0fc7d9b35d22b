/*
 * Bytes pass through their sender's stream, each message that comes out is read as a cue, and cues
 * are posted to the dispatch.
 */
#include "platform/control/MidiInput.h"

#include "platform/control/ControlLog.h"
#include "platform/control/CueDispatch.h"
#include "platform/control/MidiCues.h"

namespace control {

void MidiInput::receive(int source, const std::uint8_t* bytes, std::size_t size)
{
    // A sender's first bytes create its stream, which then stays in the map.
    midi::Stream& stream = streams_[source];
    stream.feed(bytes, size, [&](const midi::Message& m) {
        const auto cue = readMidiMessage(m);
        if (!cue)
            return;
        // Counted before the post, so cues the dispatch refuses are included.
        ++cues_;
        qCDebug(lcControl).noquote() << "MIDI from" << (source >> 8) << ":" << (source & 0xFF)
                                     << "->" << describe(*cue).c_str();
        if (!dispatch_.post(*cue))
            qCDebug(lcControl) << "Dropped: too many cues wait for the window";
    });
}

} // namespace control
