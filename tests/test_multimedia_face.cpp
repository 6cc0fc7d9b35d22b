// The multimedia face over the fake engine: commands, modes, notifications
// and error answers, as the player control and the deck rely on them.

#include "platform/multimedia/Device.h"
#include "platform/multimedia/DeviceName.h"
#include "platform/multimedia/mmsystem.h"
#include "support/FakeEngine.h"
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cstring>

namespace {

// Keeps the results in the order they arrive and ignores which device sent them, so a test can
// compare the whole vector and catch a missing or an extra notification.
struct Notes : MciNotifyTarget {
    std::vector<UINT> results;
    void mciNotify(UINT result, MCIDEVICEID) override { results.push_back(result); }
};

// Takes the block by reference so that the command writes its answers, such as wDeviceID or
// dwReturn, into the caller's own variable.
template <typename T> DWORD_PTR ptr(T& p)
{
    return reinterpret_cast<DWORD_PTR>(&p);
}

class Face : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Three outputs, so the valid catalogue indices are 0 to 2. The fixture only borrows the
        // engine through this pointer.
        engine = &test::installFakeEngine(3);
        // The path is just a key with a length of 5000 ms; no such file needs to exist on disk.
        engine->files["/music/a.wav"] = 5000;
    }
    // Returns 0 for a failed open, whatever the block holds by then. Tests that expect a failure
    // pass `error` to get the code.
    MCIDEVICEID open(const char* path, MCIERROR* error = nullptr)
    {
        MCI_OPEN_PARMSA p{};
        p.lpstrElementName = path;
        const MCIERROR e = mciSendCommandA(0, MCI_OPEN, MCI_OPEN_ELEMENT | MCI_WAIT, ptr(p));
        if (error)
            *error = e;
        return e ? 0 : p.wDeviceID;
    }
    DWORD status(MCIDEVICEID id, DWORD item)
    {
        MCI_STATUS_PARMS p{};
        p.dwItem = item;
        // An EXPECT rather than an ASSERT, because this method returns a value. After a failed
        // command the test goes on with whatever dwReturn holds, which starts at 0.
        EXPECT_EQ(mciSendCommandA(id, MCI_STATUS, MCI_STATUS_ITEM | MCI_WAIT, ptr(p)), 0u);
        return static_cast<DWORD>(p.dwReturn);
    }
    MCIERROR send(MCIDEVICEID id, UINT command, DWORD flags = MCI_WAIT)
    {
        MCI_GENERIC_PARMS p{};
        // The cast to the base comes first because the address travels as a plain integer. Whoever
        // turns it back into a MciNotifyTarget pointer needs the address of that base, not of the
        // derived object.
        p.dwCallback = reinterpret_cast<DWORD_PTR>(static_cast<MciNotifyTarget*>(&notes));
        return mciSendCommandA(id, command, flags, ptr(p));
    }
    // What the face posted has been told.
    static void delivered() { QCoreApplication::processEvents(); }
    std::string errorText(MCIERROR e)
    {
        char text[128];
        // The marker keeps a refused code apart from a text that is merely empty.
        return mciGetErrorStringA(e, text, sizeof text) ? text : "<none>";
    }

    mm::FakeEngine* engine = nullptr;
    Notes notes;
};

} // namespace

TEST_F(Face, OpenAnswersADeviceOrAnErrorWithAText)
{
    MCIERROR error = 0;
    const MCIDEVICEID a = open("/music/a.wav", &error);
    EXPECT_EQ(error, 0u);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(status(a, MCI_STATUS_MODE), MCI_MODE_STOP);
    EXPECT_EQ(status(a, MCI_STATUS_LENGTH), 5000u);
    EXPECT_EQ(status(a, MCI_STATUS_READY), 1u);

    // The path is in neither `files` nor `failures`, and the fake engine answers that as a missing
    // file.
    EXPECT_EQ(open("/music/missing.wav", &error), 0u);
    EXPECT_EQ(error, MCIERR_FILE_NOT_FOUND);
    EXPECT_NE(errorText(error).find("cannot be found"), std::string::npos);
    // An entry in `failures` decides the answer even though this path is not in `files` either:
    // the code is MCIERR_INVALID_FILE, not MCIERR_FILE_NOT_FOUND.
    engine->failures["/music/notes.txt"] = mm::Failure::InvalidFile;
    open("/music/notes.txt", &error);
    EXPECT_EQ(error, MCIERR_INVALID_FILE);
    EXPECT_EQ(errorText(error), "This file is not a sound file that this system can play");
    char text[8];
    EXPECT_FALSE(mciGetErrorStringA(9999, text, sizeof text));
}

TEST_F(Face, ModesFollowPlayPauseResumeStopAndTheEnd)
{
    const MCIDEVICEID id = open("/music/a.wav");
    // Fetched after the open, which is what creates the session. The test uses it to move time by
    // hand, so no position depends on a real clock.
    mm::FakeSession* s = engine->session("/music/a.wav");
    ASSERT_NE(s, nullptr);

    EXPECT_EQ(send(id, MCI_PLAY, MCI_NOTIFY), 0u);
    EXPECT_EQ(status(id, MCI_STATUS_MODE), MCI_MODE_PLAY);
    // Moves the position to 1200 ms. The pause, resume and stop that follow must leave it there,
    // which the position check after the stop confirms.
    s->advance(1200);
    EXPECT_EQ(send(id, MCI_PAUSE), 0u);
    EXPECT_EQ(status(id, MCI_STATUS_MODE), MCI_MODE_PAUSE);
    EXPECT_EQ(send(id, MCI_RESUME), 0u);
    EXPECT_EQ(status(id, MCI_STATUS_MODE), MCI_MODE_PLAY);
    EXPECT_EQ(send(id, MCI_STOP), 0u);
    EXPECT_EQ(status(id, MCI_STATUS_MODE), MCI_MODE_STOP);
    EXPECT_EQ(status(id, MCI_STATUS_POSITION), 1200u) << "stop keeps the position";
    // The play's notification was cut short by the pause; it is told from
    // the event loop, never from inside a command.
    EXPECT_TRUE(notes.results.empty()) << "told inside the command";
    delivered();
    // Exactly one result for four commands: only the play asked for MCI_NOTIFY, and the others
    // were sent with MCI_WAIT alone.
    EXPECT_EQ(notes.results, std::vector<UINT>{MCI_NOTIFY_ABORTED});

    notes.results.clear();
    send(id, MCI_PLAY, MCI_NOTIFY);
    // Plays to the end of the medium, so the position becomes the full 5000 ms and the pending
    // notification is a success, not an abort.
    s->finish();
    delivered();
    EXPECT_EQ(notes.results, std::vector<UINT>{MCI_NOTIFY_SUCCESSFUL});
    EXPECT_EQ(status(id, MCI_STATUS_MODE), MCI_MODE_STOP);
    EXPECT_EQ(status(id, MCI_STATUS_POSITION), 5000u);

    // Play at the end starts again from the start.
    engine->log.clear();
    send(id, MCI_PLAY, MCI_NOTIFY);
    // The position equals the length here, so a rewind has to come before the play. Comparing the
    // whole log checks the order and that nothing else was asked of the session.
    EXPECT_EQ(engine->log, (std::vector<std::string>{"rewind /music/a.wav", "play /music/a.wav"}));
    EXPECT_EQ(status(id, MCI_STATUS_POSITION), 0u);

    // A second play with notify supersedes the first one's.
    notes.results.clear();
    send(id, MCI_PLAY, MCI_NOTIFY);
    delivered();
    // The one result belongs to the earlier play. The later one is still running, so its own
    // notification stays pending.
    EXPECT_EQ(notes.results, std::vector<UINT>{MCI_NOTIFY_SUPERSEDED});

    // Seeking to the end and to the start.
    MCI_SEEK_PARMS seek{};
    // The flags alone choose the target, so the block can stay zeroed.
    EXPECT_EQ(mciSendCommandA(id, MCI_SEEK, MCI_SEEK_TO_END | MCI_WAIT, ptr(seek)), 0u);
    EXPECT_EQ(status(id, MCI_STATUS_POSITION), 5000u);
    EXPECT_EQ(mciSendCommandA(id, MCI_SEEK, MCI_SEEK_TO_START | MCI_WAIT, ptr(seek)), 0u);
    EXPECT_EQ(status(id, MCI_STATUS_POSITION), 0u);
}

TEST_F(Face, WaveOutputRoutesToACatalogueDeviceOrTheDefaultAndRefusesTheRest)
{
    const MCIDEVICEID id = open("/music/a.wav");
    mm::FakeSession* s = engine->session("/music/a.wav");
    // Returns the raw answer without checking it, since half of the cases below expect a refusal.
    auto route = [&](UINT output) {
        MCI_WAVE_SET_PARMS p{};
        p.wOutput = output;
        return mciSendCommandA(id, MCI_SET, MCI_WAVE_OUTPUT, ptr(p));
    };
    // The device says where it plays, for the player: a refused route
    // leaves it where it was.
    const mm::Device* d = mm::Device::of(id);
    ASSERT_NE(d, nullptr);
    const struct {
        UINT output;
        MCIERROR answer;
        const char* routedTo;
        const char* said; // empty: the default output
    } cases[] = {
        {2, 0, "out3", "Output 3"},
        {0, 0, "out1", "Output 1"},
        {3, MCIERR_OUTOFRANGE, "out1", "Output 1"},
        {WAVE_MAPPER, 0, "default", ""},
        {3, MCIERR_OUTOFRANGE, "default", ""},
        {0x7FFFFFFF, MCIERR_OUTOFRANGE, "default", ""},
    };
    // The rows share one device and depend on their order. Output 3 is refused twice: the first
    // time the track stays on "out1", where the row before put it, and the second time on
    // "default", after WAVE_MAPPER. Indices count from 0, so 2 is "Output 3" and 3 is the first
    // one out of range.
    for (const auto& c : cases) {
        EXPECT_EQ(route(c.output), c.answer) << c.output;
        EXPECT_EQ(s->output(), c.routedTo) << c.output;
        EXPECT_EQ(d->outputName(), c.said) << c.output;
    }
}

// Two ways of driving a device are told apart here: commands sent by id, which the handle reports
// through `changed`, and calls on the handle itself, which it does not report.
TEST_F(Face, ADevicesHandleHearsOnceFromTheEventLoopOfWhatOthersDidToIt)
{
    const MCIDEVICEID id = open("/music/a.wav");
    mm::Device* d = mm::Device::of(id);
    ASSERT_NE(d, nullptr);
    int changes = 0;
    QObject::connect(d, &mm::Device::changed, [&] { ++changes; });

    send(id, MCI_PLAY);
    send(id, MCI_PAUSE);
    EXPECT_EQ(changes, 0) << "told inside a command";
    delivered();
    // Play and pause both came before the event loop ran, so they count as one change. The
    // listener reads the state afterwards and finds the latest, Paused.
    EXPECT_EQ(changes, 1) << "commands before the event loop runs are told once";
    EXPECT_EQ(d->status().state, mm::PlayState::Paused);

    // Its own calls are its owner's: they are not told back. Its end is.
    d->resume();
    delivered();
    EXPECT_EQ(changes, 1);
    // Reaching the end is nobody's call, so it is reported even though the handle's own resume
    // started this stretch of play. The count goes from 1 to 2.
    engine->session("/music/a.wav")->finish();
    delivered();
    EXPECT_EQ(changes, 2);
    const mm::Device::Status end = d->status();
    EXPECT_EQ(end.state, mm::PlayState::Stopped);
    EXPECT_EQ(end.positionMs, 5000);
    EXPECT_EQ(end.lengthMs, 5000);

    // A play at the end starts from the beginning, however it is asked,
    // unless its owner says otherwise.
    engine->log.clear();
    // Passing false plays from the end without rewinding, so the log gets "play" alone. The stop
    // leaves the position at the end, and the plain play after it therefore logs "rewind" and then
    // "play".
    d->play(false);
    d->stop();
    d->play();
    EXPECT_EQ(engine->log, (std::vector<std::string>{"play /music/a.wav", "stop /music/a.wav",
                                                     "rewind /music/a.wav", "play /music/a.wav"}));

    // What was posted for a device closed meanwhile is not told.
    send(id, MCI_STOP, MCI_NOTIFY | MCI_WAIT);
    // Closed before the event loop has run, so the stop's notification is still waiting when its
    // device goes away.
    EXPECT_EQ(send(id, MCI_CLOSE), 0u);
    EXPECT_EQ(mm::Device::of(id), nullptr);
    // Cleared just before the loop runs, so the check below sees only what that one pass delivers.
    notes.results.clear();
    delivered();
    EXPECT_TRUE(notes.results.empty());
}

TEST_F(Face, CapabilitiesAndUnknownDevices)
{
    const MCIDEVICEID id = open("/music/a.wav");
    auto cap = [&](DWORD item) {
        MCI_GETDEVCAPS_PARMS p{};
        p.dwItem = item;
        EXPECT_EQ(mciSendCommandA(id, MCI_GETDEVCAPS, MCI_GETDEVCAPS_ITEM, ptr(p)), 0u);
        return p.dwReturn;
    };
    EXPECT_EQ(cap(MCI_GETDEVCAPS_CAN_PLAY), 1u);
    EXPECT_EQ(cap(MCI_GETDEVCAPS_CAN_RECORD), 0u);
    EXPECT_EQ(cap(MCI_GETDEVCAPS_CAN_EJECT), 0u);
    EXPECT_EQ(cap(MCI_GETDEVCAPS_CAN_STEP), 0u);

    EXPECT_EQ(send(id, MCI_CLOSE), 0u);
    // A closed id is refused whatever the command, and a second close counts as an error too, not
    // as a harmless repeat.
    for (UINT command : {MCI_PLAY, MCI_STOP, MCI_STATUS, MCI_SET, MCI_CLOSE})
        EXPECT_EQ(send(id, command), MCIERR_INVALID_DEVICE_ID) << command;
    // An id that no open here handed out gets the same answer as a closed one.
    EXPECT_EQ(send(12345, MCI_PLAY), MCIERR_INVALID_DEVICE_ID);
}

TEST_F(Face, TheCatalogueIsTakenOnceAndNamesAreCutOnCharacterBoundaries)
{
    // Replaced before the first query, because the catalogue is read from the engine then and
    // kept.
    engine->devices = {{"Line Out", "a"},
                       {std::string(40, 'x'), "b"},
                       {std::string(30, 'y') + "\xC3\xA9" + "z", "c"}};
    mm::FakeEngine& f = *engine;

    EXPECT_EQ(waveOutGetNumDevs(), 3u);
    f.devices.push_back({"Late", "d"}); // appears after the first look
    EXPECT_EQ(waveOutGetNumDevs(), 3u);
    // Both counts above came from a single look at the engine, which is why "Late" does not show
    // up in the second.
    EXPECT_EQ(f.outputQueries, 1);

    WAVEOUTCAPSA caps{};
    ASSERT_EQ(waveOutGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "Line Out");
    ASSERT_EQ(waveOutGetDevCapsA(1, &caps, sizeof caps), MMSYSERR_NOERROR);
    // The name field keeps 31 bytes and a terminating zero, so 40 characters lose their last 9.
    EXPECT_EQ(std::string(caps.szPname), std::string(31, 'x'));
    ASSERT_EQ(waveOutGetDevCapsA(2, &caps, sizeof caps), MMSYSERR_NOERROR);
    // 30 bytes and the two of the accented letter make 32, one too many. Cutting at 31 would leave
    // half a character and so invalid UTF-8, so the letter is dropped whole, and the "z" after it
    // does not move up into the gap.
    EXPECT_EQ(std::string(caps.szPname), std::string(30, 'y'))
        << "the two-byte character does not fit";
    // Index 3 is one past the catalogue that was taken, although the engine itself now has a
    // fourth device.
    EXPECT_EQ(waveOutGetDevCapsA(3, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
}

TEST_F(Face, AFailuresDetailIsToldWithItsOwnAnswerOnly)
{
    engine->failures["/music/a.mid"] = mm::Failure::MissingDecoder;
    engine->failureDetails["/music/a.mid"] = "MIDI decoder";
    // This file gets no entry in `failureDetails`, so its text has to come without brackets.
    engine->failures["/music/b.ogg"] = mm::Failure::MissingDecoder;
    MCIERROR error = 0;
    open("/music/a.mid", &error);
    // mciGetErrorStringA is given only the code, which cannot carry the decoder's name. The text
    // therefore depends on the latest open, and it has to be read before another file is tried.
    EXPECT_EQ(errorText(error),
              "This system has no decoder installed for this kind of file (MIDI decoder)");
    // Another file failing the same way does not borrow the first one's name.
    open("/music/b.ogg", &error);
    EXPECT_EQ(errorText(error), "This system has no decoder installed for this kind of file");
}
