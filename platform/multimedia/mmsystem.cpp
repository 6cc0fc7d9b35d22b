/*
 * Presents a Windows-style multimedia command interface on top of whichever MediaEngine is
 * installed. One Face object holds the engine, its list of outputs, the open devices by id and the
 * detail of the last failed open; nothing here locks it, so the calls belong on one thread.
 * MCI_OPEN turns a file name into an engine session wrapped in a Device, and later commands find
 * that Device by the id they were given. Engine failures come back as MCIERR codes, which
 * mciGetErrorStringA turns into sentences. The waveOut calls read the same output list that
 * MCI_SET picks from, so a number means the same output in both.
 */
#include "platform/multimedia/mmsystem.h"

#include "platform/multimedia/Device.h"
#include "platform/multimedia/DeviceName.h"
#include "platform/multimedia/MediaEngine.h"
#include "platform/multimedia/Words.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>

namespace mm {
namespace {

struct Face {
    // Declared before the devices so that it is destroyed after them: their sessions came from
    // this engine.
    std::unique_ptr<MediaEngine> engine;
    // Empty until first asked for. A list with no outputs still counts as taken and is not asked
    // for again.
    std::optional<std::vector<OutputDevice>> catalogue;
    std::map<MCIDEVICEID, std::unique_ptr<Device>> devices;
    MCIDEVICEID nextId = 1;
    // The detail of the failure the last command answered (a missing
    // decoder's name, the server's reason), kept with that answer only.
    MCIERROR lastError = 0;
    // Set only by an open that the engine refused; the next command of whatever kind clears it, so
    // the error text must be fetched before another command is sent.
    std::string lastDetail;
};

Face& face()
{
    static Face f;
    return f;
}

// The reference, and pointers to its entries, hold until installEngine drops the list. An output
// that appears after the first call gets no number until then.
const std::vector<OutputDevice>& catalogue()
{
    Face& f = face();
    // Taken once, so that device numbers never drift during a run.
    if (!f.catalogue)
        f.catalogue = engine().outputDevices();
    return *f.catalogue;
}

// No default label, so a compiler can warn when a state is added; a value outside the enum answers
// as stopped.
DWORD modeOf(PlayState state)
{
    switch (state) {
    case PlayState::Playing:
        return MCI_MODE_PLAY;
    case PlayState::Paused:
        return MCI_MODE_PAUSE;
    case PlayState::Stopped:
        break;
    }
    return MCI_MODE_STOP;
}

// The engine's reasons in the face's codes.
MCIERROR mciError(Failure failure)
{
    switch (failure) {
    case Failure::None:
        return 0;
    case Failure::NotFound:
        return MCIERR_FILE_NOT_FOUND;
    case Failure::AccessDenied:
        return MCIERR_ACCESS_DENIED;
    case Failure::NotAFile:
        return MCIERR_NOT_A_FILE;
    case Failure::MissingDecoder:
        return MCIERR_MISSING_DECODER;
    case Failure::NoOutput:
        return MCIERR_NO_OUTPUT_DEVICE;
    case Failure::TimedOut:
        return MCIERR_TIMED_OUT;
    case Failure::Hardware:
        return MCIERR_HARDWARE;
    case Failure::ReadError:
        return MCIERR_FILE_READ;
    case Failure::RateTooLow:
        return MCIERR_RATE_TOO_LOW;
    case Failure::InvalidFile:
        break;
    }
    return MCIERR_INVALID_FILE;
}

// The cast checks nothing: the caller picks the record type from the message, and a zero parameter
// becomes a null pointer, which each handler tests for itself.
template <typename T> T* params(DWORD_PTR p)
{
    return reinterpret_cast<T*>(p);
}

MCIERROR open(DWORD flags, MCI_OPEN_PARMSA* p)
{
    // Only the file name is used; a device type or alias in the record is ignored. This refusal
    // comes before the engine is asked, so it carries no detail.
    if (!p || !(flags & MCI_OPEN_ELEMENT) || !p->lpstrElementName)
        return MCIERR_MISSING_PARAMETER;
    Face& f = face();
    OpenResult r = engine().open(p->lpstrElementName);
    if (!r.session) {
        // An engine that gives no session always says why; if not, the file
        // is taken to be the fault.
        f.lastError = r.failure == Failure::None ? MCIERR_INVALID_FILE : mciError(r.failure);
        f.lastDetail = r.detail;
        return f.lastError;
    }
    // Ids are not reused after a close, so a stale id is refused rather than reaching a newer
    // device. When the counter wraps from 4294967295 to 0 it moves on to 1, so 0 is never handed
    // out.
    const MCIDEVICEID id = f.nextId++;
    if (f.nextId == 0)
        f.nextId = 1;
    f.devices[id] = std::make_unique<Device>(id, std::move(r.session));
    p->wDeviceID = id;
    return 0;
}

MCIERROR status(const Device& d, MCI_STATUS_PARMS* p)
{
    if (!p)
        return MCIERR_MISSING_PARAMETER;
    switch (p->dwItem) {
    case MCI_STATUS_MODE:
        p->dwReturn = modeOf(d.status().state);
        return 0;
    case MCI_STATUS_POSITION:
        p->dwReturn = static_cast<DWORD_PTR>(d.status().positionMs);
        return 0;
    case MCI_STATUS_LENGTH:
        p->dwReturn = static_cast<DWORD_PTR>(d.status().lengthMs);
        return 0;
    // A Device enters the map only once its session has opened, so one that can be found is ready.
    case MCI_STATUS_READY:
        p->dwReturn = 1;
        return 0;
    default:
        return MCIERR_UNSUPPORTED_FUNCTION;
    }
}

// Takes no device: the answers come from a static function and are the same for each one, though
// mciSendCommandA still demands a valid id first.
MCIERROR devcaps(MCI_GETDEVCAPS_PARMS* p)
{
    if (!p)
        return MCIERR_MISSING_PARAMETER;
    Device::countCommand();
    switch (p->dwItem) {
    case MCI_GETDEVCAPS_CAN_PLAY:
    case MCI_GETDEVCAPS_HAS_AUDIO:
    case MCI_GETDEVCAPS_CAN_RECORD:
    case MCI_GETDEVCAPS_CAN_EJECT:
    case MCI_GETDEVCAPS_CAN_STEP:
        p->dwReturn = Device::can(p->dwItem) ? 1 : 0;
        return 0;
    default:
        return MCIERR_UNSUPPORTED_FUNCTION;
    }
}

MCIERROR setOutput(Device& s, DWORD flags, MCI_WAVE_SET_PARMS* p)
{
    if (!(flags & MCI_WAVE_OUTPUT))
        return MCIERR_UNSUPPORTED_FUNCTION;
    if (!p)
        return MCIERR_MISSING_PARAMETER;
    // Must come before the range check: WAVE_MAPPER is the largest UINT and would otherwise be
    // refused as out of range. A null output stands for it.
    if (p->wOutput == WAVE_MAPPER)
        return mciError(s.setOutput(nullptr));
    const auto& devices = catalogue();
    if (p->wOutput >= devices.size())
        return MCIERR_OUTOFRANGE;
    return mciError(s.setOutput(&devices[p->wOutput]));
}

} // namespace

// The order matters: open devices go first, while the engine that made their sessions still
// exists. The list is dropped too, so the next query numbers the new engine's outputs; ids of
// devices open until now become invalid.
void installEngine(std::unique_ptr<MediaEngine> e)
{
    Face& f = face();
    f.devices.clear();
    f.catalogue.reset();
    f.engine = std::move(e);
}

namespace {
// Until the application installs one: no outputs, nothing opens.
class NoEngine : public MediaEngine {
public:
    std::vector<OutputDevice> outputDevices() override { return {}; }
    OpenResult open(const std::string&) override
    {
        OpenResult r;
        r.failure = Failure::NoOutput;
        return r;
    }
};
} // namespace

// The pointer is borrowed: it dies when the device is closed or another engine is installed. An
// unknown id gives null.
Device* Device::of(MCIDEVICEID id)
{
    auto& devices = face().devices;
    const auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second.get();
}

bool hasEngine()
{
    return face().engine != nullptr;
}

MediaEngine& engine()
{
    Face& f = face();
    if (!f.engine) {
        static NoEngine none;
        return none;
    }
    return *f.engine;
}

} // namespace mm

using namespace mm;

UINT waveOutGetNumDevs()
{
    return static_cast<UINT>(catalogue().size());
}

MMRESULT waveOutGetDevCapsA(UINT deviceNumber, WAVEOUTCAPSA* caps, UINT capsSize)
{
    const auto& devices = catalogue();
    if (deviceNumber >= devices.size())
        return MMSYSERR_BADDEVICEID;
    if (!caps || capsSize < sizeof(WAVEOUTCAPSA))
        return MMSYSERR_INVALPARAM;
    // Fields not filled below read as 0. Only this record's size is written, even if capsSize is
    // larger.
    std::memset(caps, 0, sizeof(WAVEOUTCAPSA));
    caps->wChannels = 2;
    copyDeviceName(devices[deviceNumber].name, caps->szPname, sizeof caps->szPname);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutMessage(HWAVEOUT device, UINT message, DWORD_PTR param1, DWORD_PTR param2)
{
    const auto& devices = catalogue();
    // The handle is not a pointer but the output's number, so a null handle means output 0.
    const auto number = reinterpret_cast<std::uintptr_t>(device);
    if (number >= devices.size())
        return MMSYSERR_BADDEVICEID;
    const bool wantsId =
        message == DRV_QUERYFUNCTIONINSTANCEID || message == DRV_QUERYFUNCTIONINSTANCEIDSIZE;
    if (!wantsId && message != DRV_QUERYDESCRIPTION && message != DRV_QUERYDESCRIPTIONSIZE)
        return MMSYSERR_NOTSUPPORTED;
    const std::string& text = wantsId ? devices[number].id : devices[number].name;
    if (!param1)
        return MMSYSERR_INVALPARAM;
    // Sizes count the terminator: a 4-byte name answers 5, and a buffer of 4 then gets
    // MMSYSERR_MOREDATA with nothing written.
    if (message == DRV_QUERYFUNCTIONINSTANCEIDSIZE || message == DRV_QUERYDESCRIPTIONSIZE) {
        *reinterpret_cast<DWORD*>(param1) = static_cast<DWORD>(text.size() + 1);
        return MMSYSERR_NOERROR;
    }
    if (param2 < text.size() + 1)
        return MMSYSERR_MOREDATA;
    std::memcpy(reinterpret_cast<char*>(param1), text.c_str(), text.size() + 1);
    return MMSYSERR_NOERROR;
}

MCIERROR mciSendCommandA(MCIDEVICEID id, UINT message, DWORD_PTR flags, DWORD_PTR p)
{
    const auto f = static_cast<DWORD>(flags);
    Face& fc = face();
    fc.lastError = 0; // a detail belongs to the answer it came with
    fc.lastDetail.clear();
    // Handled before the lookup, since no device exists yet and the id passed in means nothing.
    if (message == MCI_OPEN)
        return open(f, params<MCI_OPEN_PARMSA>(p));

    auto it = fc.devices.find(id);
    if (it == fc.devices.end())
        return MCIERR_INVALID_DEVICE_ID;
    Device& device = *it->second;
    // Reads the record through its first field, which is dwCallback in each of the parameter
    // records. It must hold a pointer converted to MciNotifyTarget itself, as a derived object's
    // address may differ.
    auto* target =
        p ? reinterpret_cast<MciNotifyTarget*>(params<MCI_GENERIC_PARMS>(p)->dwCallback) : nullptr;

    MCIERROR result = 0;
    switch (message) {
    case MCI_CLOSE:
        // The owner is closing; nobody is left to tell.
        Device::countCommand();
        // This destroys the device, so neither the reference nor the iterator may be used after
        // it; hence the return here.
        fc.devices.erase(it);
        return 0;
    case MCI_PLAY:
        // The device takes the target along with the play request, so this returns before the
        // immediate success notice below.
        result = mciError(device.play(true, (f & MCI_NOTIFY) ? target : nullptr));
        device.changedByFace();
        return result;
    case MCI_STOP:
        device.stop();
        break;
    case MCI_PAUSE:
        device.pause();
        break;
    case MCI_RESUME:
        device.resume();
        break;
    case MCI_SEEK:
        // Only the two ends can be reached; a seek with just MCI_TO is unsupported. With both
        // flags set, the start wins.
        if (f & MCI_SEEK_TO_START)
            result = mciError(device.seekToStart());
        else if (f & MCI_SEEK_TO_END)
            result = mciError(device.seekToEnd());
        else
            result = MCIERR_UNSUPPORTED_FUNCTION;
        break;
    case MCI_STATUS:
        return status(device, params<MCI_STATUS_PARMS>(p));
    case MCI_GETDEVCAPS:
        return devcaps(params<MCI_GETDEVCAPS_PARMS>(p));
    case MCI_SET:
        result = setOutput(device, f, params<MCI_WAVE_SET_PARMS>(p));
        device.changedByFace();
        return result;
    default:
        return MCIERR_UNRECOGNIZED_COMMAND;
    }
    // Reached by stop, pause, resume and seek. A refused seek still reports the change but posts
    // no notice: the caller has the returned code.
    device.changedByFace();
    if (result == 0 && (f & MCI_NOTIFY))
        device.post(target, MCI_NOTIFY_SUCCESSFUL);
    return result;
}

namespace {

// What each error says; the detail of the last failure, where there is
// one, follows the sentence in brackets.
struct ErrorText {
    MCIERROR error;
    const char* english; // in the context "mciGetErrorString"
};
// The macro only marks the text for translation; words() looks it up when the message is built.
// MCIERR_RATE_TOO_LOW is absent because its sentence is built separately, and a code without a row
// here gets no text.
constexpr ErrorText kErrorTexts[] = {
    {MCIERR_INVALID_DEVICE_ID,
     QT_TRANSLATE_NOOP("mciGetErrorString",
                       "The device identifier is not valid; the device may have been closed")},
    {MCIERR_UNRECOGNIZED_COMMAND,
     QT_TRANSLATE_NOOP("mciGetErrorString", "The device does not recognise this command")},
    {MCIERR_HARDWARE,
     QT_TRANSLATE_NOOP("mciGetErrorString", "The sound output reported a problem")},
    {MCIERR_UNSUPPORTED_FUNCTION,
     QT_TRANSLATE_NOOP("mciGetErrorString", "The device cannot do this")},
    {MCIERR_FILE_NOT_FOUND,
     QT_TRANSLATE_NOOP(
         "mciGetErrorString",
         "The file cannot be found. Check that it still exists and that the path is right")},
    {MCIERR_OUTOFRANGE,
     QT_TRANSLATE_NOOP("mciGetErrorString", "The output number is out of range")},
    {MCIERR_MISSING_PARAMETER,
     QT_TRANSLATE_NOOP("mciGetErrorString", "The command is missing a parameter")},
    {MCIERR_INVALID_FILE,
     QT_TRANSLATE_NOOP("mciGetErrorString",
                       "This file is not a sound file that this system can play")},
    {MCIERR_FILE_READ, QT_TRANSLATE_NOOP("mciGetErrorString", "The file could not be read")},
    {MCIERR_ACCESS_DENIED,
     QT_TRANSLATE_NOOP("mciGetErrorString", "You do not have permission to read this file")},
    {MCIERR_NOT_A_FILE,
     QT_TRANSLATE_NOOP("mciGetErrorString", "This is not a regular file, so it cannot be played")},
    {MCIERR_MISSING_DECODER,
     QT_TRANSLATE_NOOP("mciGetErrorString",
                       "This system has no decoder installed for this kind of file")},
    {MCIERR_NO_OUTPUT_DEVICE,
     QT_TRANSLATE_NOOP("mciGetErrorString", "There is no sound output to play this file on")},
    {MCIERR_TIMED_OUT,
     QT_TRANSLATE_NOOP("mciGetErrorString", "The file did not get ready to play in time")},
};

} // namespace

// Returns 0 for an unknown code or when there is no room to write, else 1.
BOOL mciGetErrorStringA(MCIERROR error, char* text, UINT textSize)
{
    std::string message;
    bool withDetail = true; // the detail follows the sentence, in brackets
    if (error == MCIERR_RATE_TOO_LOW) {
        // The detail is the rate, and it belongs inside the sentence.
        if (error == face().lastError && !face().lastDetail.empty())
            message = words("mciGetErrorString",
                            QT_TRANSLATE_NOOP("mciGetErrorString",
                                              "This file cannot be played: its sample rate, %1 Hz, "
                                              "is below the 1000 Hz that can be played"),
                            face().lastDetail);
        else
            message = words("mciGetErrorString",
                            QT_TRANSLATE_NOOP("mciGetErrorString",
                                              "This file cannot be played: its sample rate is "
                                              "below the 1000 Hz that can be played"));
        withDetail = false;
    } else {
        const auto* e = std::find_if(std::begin(kErrorTexts), std::end(kErrorTexts),
                                     [&](const ErrorText& t) { return t.error == error; });
        if (e == std::end(kErrorTexts))
            return 0;
        message = words("mciGetErrorString", e->english);
    }
    // Added only when the code asked about is the one that last failed. A missing decoder with
    // detail "X" reads "This system has no decoder installed for this kind of file (X)".
    if (withDetail && error == face().lastError && !face().lastDetail.empty())
        message += " (" + face().lastDetail + ")";
    if (!text || textSize == 0)
        return 0;
    // One byte is kept for the terminator: 200 bytes into a buffer of 128 copies 127 and ends at
    // index 127.
    const std::size_t n = std::min<std::size_t>(message.size(), textSize - 1);
    std::memcpy(text, message.data(), n);
    text[n] = '\0';
    return 1;
}
