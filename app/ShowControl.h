#pragma once
// Show controllers in: the MIDI sequencer port and, where a port is given
// or kept, OSC over UDP. Every cue reaches the window's thread and presses
// the window's own button for it. A port that cannot be opened is said once
// in the log (tambrel.control, on standard error) and the program goes on.

#include <QtGlobal>
#include <memory>
#include <optional>
#include <string>

class TForm1;
namespace control {
class CueDispatch;
class OscListener;
class MidiSequencerPort;
} // namespace control

struct ShowControlOptions {
    std::optional<int> oscPort; // from --osc-port: kept in the settings; 0 is off
    std::string oscListen;      // from --osc-listen: this start only
};

class ShowControl {
public:
    // Window's thread, once the window exists; gone before the window is.
    ShowControl(TForm1& form, const ShowControlOptions& options);
    ~ShowControl();
    ShowControl(const ShowControl&) = delete;
    ShowControl& operator=(const ShowControl&) = delete;

    // The OSC port listened on, 0 for none.
    quint16 oscPort() const;
    control::OscListener* osc() const { return osc_.get(); }
    control::MidiSequencerPort& midi() const { return *midi_; }

private:
    std::unique_ptr<control::CueDispatch> dispatch_;
    std::unique_ptr<control::OscListener> osc_;
    std::unique_ptr<control::MidiSequencerPort> midi_;
};
