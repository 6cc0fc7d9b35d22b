#pragma once
// The ALSA sequencer's input port "Tambrel" (client "Tambrel"), which any
// patchbay or `aconnect` can connect a controller to; none is connected by
// us. A thread of its own waits for events, turns each back into MIDI bytes
// and hands them to MidiInput: nothing else is done here.

#include "platform/control/MidiInput.h"

#include <QString>
#include <atomic>
#include <memory>
#include <thread>

namespace control {

class MidiSequencerPort {
public:
    explicit MidiSequencerPort(CueDispatch& dispatch);
    ~MidiSequencerPort(); // stops the thread, closes the port
    MidiSequencerPort(const MidiSequencerPort&) = delete;
    MidiSequencerPort& operator=(const MidiSequencerPort&) = delete;

    // Window's thread: opens the port. False, with the reason in `error`,
    // where there is no sequencer (no /dev/snd/seq) or it refuses.
    bool open(QString* error);
    int client() const { return client_; }
    int port() const { return port_; }

    // The boundary the port's thread feeds (and a test or benchmark, where
    // no port is open).
    MidiInput& input() { return input_; }

private:
    void run(); // the sequencer's thread

    MidiInput input_;
    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::thread thread_;
    int client_ = -1;
    int port_ = -1;
};

} // namespace control
