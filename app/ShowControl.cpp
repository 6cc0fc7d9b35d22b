#include "app/ShowControl.h"

#include "deck/Unit1.h"
#include "platform/control/ControlLog.h"
#include "platform/control/CueDispatch.h"
#include "platform/control/MidiSequencerPort.h"
#include "platform/control/OscListener.h"
#include "platform/widgets/Application.h"
#include "settings/ControlStore.h"

#include <QHostAddress>

ShowControl::ShowControl(TForm1& form, const ShowControlOptions& options)
    : dispatch_(std::make_unique<control::CueDispatch>(
          [&form](const control::Cue& cue) { form.PressForCue(cue); }))
{
    midi_ = std::make_unique<control::MidiSequencerPort>(*dispatch_);
    QString error;
    if (midi_->open(&error))
        qCDebug(lcControl).noquote()
            << "MIDI: sequencer port" << midi_->client() << ":" << midi_->port() << "is open";
    else
        qCWarning(lcControl).noquote() << "No MIDI input:" << error;

    // The port given now is kept for the next starts; otherwise the kept one.
    std::optional<int> port = options.oscPort;
    if (port)
        TApplication::runHandler([&] { SaveOscPort(*port); });
    else
        TApplication::runHandler([&] { port = LoadOscPort(); });
    if (!port || *port == 0) {
        if (!options.oscListen.empty())
            qCWarning(lcControl) << "--osc-listen without an OSC port: no OSC input";
        return;
    }
    // The loopback unless the user widens it on purpose: whoever reaches the
    // port can fire the show.
    const QHostAddress address = options.oscListen.empty()
                                     ? QHostAddress(QHostAddress::LocalHost)
                                     : QHostAddress(QString::fromStdString(options.oscListen));
    osc_ = std::make_unique<control::OscListener>(*dispatch_);
    if (osc_->start(address, static_cast<quint16>(*port), &error)) {
        qCDebug(lcControl).noquote()
            << "OSC: listening on" << address.toString() << "port" << osc_->port();
    } else {
        qCWarning(lcControl).noquote()
            << "No OSC input on" << address.toString() << "port" << *port << ":" << error;
        osc_.reset();
    }
}

ShowControl::~ShowControl()
{
    // The inputs stop before the dispatch they post to goes.
    osc_.reset();
    midi_.reset();
}

quint16 ShowControl::oscPort() const
{
    return osc_ ? osc_->port() : 0;
}
