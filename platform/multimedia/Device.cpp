#include "platform/multimedia/Device.h"

#include <utility>

namespace mm {
namespace {
std::uint64_t g_commands = 0; // UI thread
} // namespace

void Device::countCommand()
{
    ++g_commands;
}

std::uint64_t deviceCommands()
{
    return g_commands;
}

Device::Device(MCIDEVICEID id, std::unique_ptr<MediaSession> session)
    : id_(id), session_(std::move(session))
{
    // The session may call this after the device is closed (its call is
    // posted): the device is found again by its id.
    session_->onFinished = [id](bool ended) {
        if (Device* d = Device::of(id))
            d->finished(ended);
    };
}

Device::~Device() = default;

Device::Status Device::status() const
{
    countCommand();
    return {session_->state(), session_->positionMs(), session_->lengthMs()};
}

bool Device::can(DWORD capability)
{
    return capability == MCI_GETDEVCAPS_CAN_PLAY || capability == MCI_GETDEVCAPS_HAS_AUDIO;
}

Failure Device::play(bool fromStartIfEnded, MciNotifyTarget* notify)
{
    countCommand();
    tellWaiting(MCI_NOTIFY_SUPERSEDED);
    // At its end means played to the end or sent there; a length still
    // unknown (0) is not an end.
    if (fromStartIfEnded) {
        const std::int64_t length = session_->lengthMs();
        const bool ended = session_->atEnd() || (session_->state() == PlayState::Stopped &&
                                                 length > 0 && session_->positionMs() >= length);
        if (ended)
            if (const Failure f = session_->seekToStart(); f != Failure::None)
                return f;
    }
    session_->play();
    waiting_ = notify;
    return Failure::None;
}

void Device::pause()
{
    countCommand();
    session_->pause();
    tellWaiting(MCI_NOTIFY_ABORTED);
}

void Device::resume()
{
    countCommand();
    if (session_->state() == PlayState::Paused)
        session_->play();
}

void Device::stop()
{
    countCommand();
    session_->stop();
    tellWaiting(MCI_NOTIFY_ABORTED);
}

Failure Device::seekToStart()
{
    countCommand();
    tellWaiting(MCI_NOTIFY_ABORTED);
    return session_->seekToStart();
}

Failure Device::seekToEnd()
{
    countCommand();
    tellWaiting(MCI_NOTIFY_ABORTED);
    return session_->seekToEnd();
}

Failure Device::setOutput(const OutputDevice* device)
{
    countCommand();
    const Failure f = session_->setOutput(device);
    // A track that could not be routed stays where it was.
    if (f == Failure::None)
        outputName_ = device ? device->name : std::string();
    return f;
}

void Device::post(MciNotifyTarget* target, UINT result)
{
    if (!target)
        return;
    const MCIDEVICEID id = id_;
    QMetaObject::invokeMethod(
        this, [target, result, id] { target->mciNotify(result, id); }, Qt::QueuedConnection);
}

// From the event loop (the session posts its end), never inside a
// command: the owner hears at once, so its buttons follow the state the
// session has just taken.
void Device::finished(bool ended)
{
    tellWaiting(ended ? MCI_NOTIFY_SUCCESSFUL : MCI_NOTIFY_FAILURE);
    Q_EMIT changed();
}

void Device::tellWaiting(UINT result)
{
    post(std::exchange(waiting_, nullptr), result);
}

void Device::tellChanged()
{
    if (std::exchange(changePosted_, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            changePosted_ = false;
            Q_EMIT changed();
        },
        Qt::QueuedConnection);
}

} // namespace mm
