#pragma once
// The MIDI side's boundary: bytes from a sender go through the pure stream
// and cue readers, and the cues to the dispatch. The sequencer port hands
// everything it receives to this, and nothing else.

#include "platform/control/MidiStream.h"

#include <cstddef>
#include <cstdint>
#include <map>

namespace control {

class CueDispatch;

class MidiInput {
public:
    explicit MidiInput(CueDispatch& dispatch) : dispatch_(dispatch) {}
    // One thread at a time (the sequencer's). `source` names the sender, so
    // running status and an open System Exclusive stay with their sender.
    void receive(int source, const std::uint8_t* bytes, std::size_t size);
    std::uint64_t cues() const { return cues_; }

private:
    CueDispatch& dispatch_;
    std::map<int, midi::Stream> streams_;
    std::uint64_t cues_ = 0;
};

} // namespace control
