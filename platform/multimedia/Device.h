#pragma once
// One device the command face opened, as a typed handle for the player
// control: what it is doing, in one read, and the commands it takes. The
// face's commands for the device come here too, so a play's rewind, the
// notification a play waits to give and the output it plays on are kept
// in one place whichever way the device is driven.
//
// UI thread. Nothing is told from inside a command: notifications are
// posted to the event loop, as is `changed` for the face's commands, and a
// device closed meanwhile tells nothing.

#include "platform/multimedia/MediaEngine.h"
#include "platform/multimedia/mmsystem.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <string>

namespace mm {

class Device : public QObject {
    Q_OBJECT
public:
    // The device open as `id`; nullptr when there is none.
    static Device* of(MCIDEVICEID id);

    Device(MCIDEVICEID id, std::unique_ptr<MediaSession> session);
    ~Device() override;

    struct Status {
        PlayState state = PlayState::Stopped;
        std::int64_t positionMs = 0;
        std::int64_t lengthMs = 0; // 0 while not known yet
    };
    MCIDEVICEID id() const { return id_; }
    Status status() const;
    // The output it plays on, as it was routed; empty: the default output.
    const std::string& outputName() const { return outputName_; }
    // What our devices can do (an MCI_GETDEVCAPS item); false for anything
    // not asked of them.
    static bool can(DWORD capability);

    // Starts from the current position and returns at once; one played to
    // its end, or sent there, starts from the beginning unless
    // `fromStartIfEnded` is false. Reports MCI_NOTIFY_SUCCESSFUL to
    // `notify`, if any, when it plays to its end.
    Failure play(bool fromStartIfEnded = true, MciNotifyTarget* notify = nullptr);
    // The position stays; a waiting play is told it was cut short.
    void pause();
    void resume();
    void stop();
    Failure seekToStart();
    Failure seekToEnd();
    // nullptr routes to the sound server's default output.
    Failure setOutput(const OutputDevice* device);

    // The face: `result` of a command is told to `target` from the event loop.
    void post(MciNotifyTarget* target, UINT result);
    // The face: a command it passed on changed the device.
    void changedByFace() { tellChanged(); }
    // The face: a command it answered itself, for deviceCommands().
    static void countCommand();

Q_SIGNALS:
    // The device changed other than by a call on this handle: a command
    // through the face (posted, once for the commands before the event
    // loop next runs), its end or a failure while it played (as the
    // session tells it, from the event loop).
    void changed();

private:
    void finished(bool ended);
    void tellWaiting(UINT result);
    void tellChanged();

    const MCIDEVICEID id_;
    std::unique_ptr<MediaSession> session_;
    MciNotifyTarget* waiting_ = nullptr; // the play waiting to be reported
    std::string outputName_;
    bool changePosted_ = false;
};

} // namespace mm
