// Opening files on the real engine: every failure gets its own code and
// words, and nothing blocks for long. Also: no sound server at all.

#include "platform/multimedia/gst/GstEngine.h"
#include "platform/multimedia/mmsystem.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Hands back the code of a waited-for MCI_OPEN by element name, 0 meaning the file opened. A
// device that did open is closed at once, so one case leaves nothing playing or held for the next.
MCIERROR openFile(const fs::path& path)
{
    MCI_OPEN_PARMSA p{};
    // The parameter block keeps only a pointer to these characters, so the string has to live in
    // its own variable until the send returns.
    const std::string s = path.string();
    p.lpstrElementName = s.c_str();
    const MCIERROR e =
        mciSendCommandA(0, MCI_OPEN, MCI_OPEN_ELEMENT | MCI_WAIT, reinterpret_cast<DWORD_PTR>(&p));
    if (e == 0)
        mciSendCommandA(p.wDeviceID, MCI_CLOSE, MCI_WAIT, 0);
    return e;
}

// A code that has no text comes back as an empty string. Searching that for the expected words
// finds nothing, so the caller's check fails.
std::string text(MCIERROR e)
{
    char buf[256];
    return mciGetErrorStringA(e, buf, sizeof buf) ? buf : "";
}

void writeText(const fs::path& p, const std::string& s)
{
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the engine looks at it. An empty string still creates a file, of length zero.
    std::ofstream(p, std::ios::binary) << s;
}

class Errors : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::installRealEngine();
        dir = test::scratch("errors");
    }
    // The timeout is set through a static call and outlives the test, so the 1 ms of the slow-open
    // test has to be undone here. TearDown also runs after a failed ASSERT.
    void TearDown() override { mm::GstEngine::setOpenTimeout(std::chrono::seconds(10)); }
    fs::path dir;
};

} // namespace

TEST_F(Errors, EachBadFileGetsItsOwnCodeAndAPlainText)
{
    fs::create_directories(dir / "a folder.wav");
    writeText(dir / "notes.wav", "These are not sounds.\n");
    writeText(dir / "empty.wav", "");
    // The fixed seed gives the same 4096 bytes on each run.
    std::mt19937 rng(7);
    std::string noise(4096, '\0');
    for (char& c : noise)
        c = static_cast<char>(rng());
    writeText(dir / "noise.wav", noise);
    // Real sound, but slower than any output takes.
    test::writeWav(dir / "rate800.wav", 800, 1, 16, false, test::tone(100, 0.5, 800));
    // 999 Hz is the highest whole rate below the limit of 1000, so this case holds the boundary
    // itself.
    test::writeWav(dir / "rate999.wav", 999, 2, 16, false, test::tone(100, 0.5, 999));
    const fs::path fifo = dir / "pipe.wav";
    // mkfifo fails if the path already exists, so a pipe left by an earlier run has to go first.
    // Removing a missing path is no error.
    fs::remove(fifo);
    // Opening a pipe for reading normally waits until somebody writes to it. Nobody does here, so
    // the answer has to come from the file's type, and the time limit below would show a wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const struct {
        fs::path path;
        MCIERROR code;
        const char* words;
    } cases[] = {
        {dir / "missing.wav", MCIERR_FILE_NOT_FOUND, "cannot be found"},
        {dir / "nofolder" / "x.wav", MCIERR_FILE_NOT_FOUND, "cannot be found"},
        {dir / "a folder.wav", MCIERR_NOT_A_FILE, "not a regular file"},
        {fifo, MCIERR_NOT_A_FILE, "not a regular file"},
        {dir / "notes.wav", MCIERR_INVALID_FILE, "not a sound file"},
        {dir / "empty.wav", MCIERR_INVALID_FILE, "not a sound file"},
        {dir / "noise.wav", MCIERR_INVALID_FILE, "not a sound file"},
        {dir / "rate800.wav", MCIERR_RATE_TOO_LOW,
         "its sample rate, 800 Hz, is below the 1000 Hz that can be played"},
        {dir / "rate999.wav", MCIERR_RATE_TOO_LOW, "its sample rate, 999 Hz, is below"},
    };
    for (const auto& c : cases) {
        QElapsedTimer t;
        t.start();
        const MCIERROR e = openFile(c.path);
        EXPECT_EQ(e, c.code) << c.path;
        EXPECT_NE(text(e).find(c.words), std::string::npos) << text(e);
        EXPECT_LT(t.elapsed(), 5000) << c.path;
    }
}

TEST_F(Errors, AFileYouMayNotReadSaysSo)
{
    const fs::path locked = dir / "locked.wav";
    test::writeWav16(locked, 48000, 1, test::tone16(440, 0.1));
    fs::permissions(locked, fs::perms::none);
    // Clearing the mode bits does not stop a privileged user. The open would then succeed and the
    // test would fail for a reason that has nothing to do with the engine.
    if (::access(locked.c_str(), R_OK) == 0)
        GTEST_SKIP() << "running as root: every file is readable";
    const MCIERROR e = openFile(locked);
    EXPECT_EQ(e, MCIERR_ACCESS_DENIED);
    EXPECT_NE(text(e).find("permission"), std::string::npos);
}

TEST_F(Errors, WithoutASoundServerThereAreNoOutputsAndAGoodFileSaysSo)
{
    // Copied into a string because the setenv below may invalidate the buffer that getenv points
    // to.
    const std::string rig = std::getenv("PULSE_SERVER");
    ::setenv("PULSE_SERVER", "unix:/nonexistent/tambrel-no-sound", 1);
    // SetUp installed its engine while the variable still named the rig's server, so another is
    // installed after the change.
    test::installRealEngine();
    EXPECT_EQ(waveOutGetNumDevs(), 0u);
    // Odd characters reach the file itself: it is found and decoded, and
    // only the missing output stops it.
    for (const char* name : {"plain.wav", "hash#1.wav", "per%20cent.wav", "what?.wav",
                             "it's \"quoted\".wav", "blank name.wav", "caf\xC3\xA9.wav"}) {
        const fs::path p = dir / name;
        test::writeWav16(p, 48000, 1, test::tone16(440, 0.1));
        const MCIERROR e = openFile(p);
        // In a URI built without escaping, "hash#1.wav" would end at "hash" and "per%20cent.wav"
        // would turn into "per cent.wav". Such a file would not be found, and the code would
        // differ from this one.
        EXPECT_EQ(e, MCIERR_NO_OUTPUT_DEVICE) << name;
        EXPECT_NE(text(e).find("no sound output"), std::string::npos) << text(e);
    }
    ::setenv("PULSE_SERVER", rig.c_str(), 1);
}

TEST_F(Errors, AnOpenThatTakesTooLongTimesOutWithinItsBound)
{
    const fs::path p = dir / "slow.wav";
    test::writeWav16(p, 48000, 1, test::tone16(440, 0.1));
    // The file itself is good, so the 1 ms bound is the only thing that can make this open fail.
    mm::GstEngine::setOpenTimeout(std::chrono::milliseconds(1));
    QElapsedTimer t;
    t.start();
    const MCIERROR e = openFile(p);
    EXPECT_EQ(e, MCIERR_TIMED_OUT);
    EXPECT_NE(text(e).find("in time"), std::string::npos);
    EXPECT_LT(t.elapsed(), 4000);
}
