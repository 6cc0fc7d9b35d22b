// Every kind of bad or odd file, loaded through the main window as a user
// would while another track plays: each ends in sound or in a clear message
// and an empty track, within the open bound, and the playing track goes on.
// The corpus is made here, so no binary fixtures are kept.

#include "deck/Unit1.h"
#include "platform/multimedia/gst/GstEngine.h"
#include "support/Encoded.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The two flags give three kinds of file: must be refused, must play, or either outcome is fine as
// long as it ends properly.
struct Case {
    fs::path path;
    bool mayPlay;          // false: it must be refused
    bool mustPlay = false; // it must not be refused
};

void put32(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A 44-byte header for mono 16-bit sound at 48 kHz. The size is taken on trust, so a caller can
// claim more data than it appends. For 0xFFFFFFF0 the RIFF size wraps round to 20.
std::string wavHeader(std::uint32_t dataBytes)
{
    std::string h = "RIFF";
    put32(h, 36 + dataBytes);
    h += "WAVEfmt ";
    put32(h, 16);
    // The explicit length keeps the zero bytes; without it the string would end after the first
    // byte.
    h += std::string("\x01\x00\x01\x00", 4);
    put32(h, 48000);
    put32(h, 96000);
    h += std::string("\x02\x00\x10\x00", 4);
    h += "data";
    put32(h, dataBytes);
    return h;
}

void write(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

// Rebuilds the folder from nothing and lists each file with the outcome it is allowed. The huge
// files are only extended, not filled, so they need little disk where sparse files are supported.
// The fifo has no writer, so a plain blocking open for reading would hang on it.
std::vector<Case> makeCorpus(const fs::path& dir)
{
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<Case> c;
    // Only records the case and returns its path; the caller still has to create the file.
    auto add = [&](const std::string& name, bool mayPlay) {
        c.push_back({dir / name, mayPlay});
        return dir / name;
    };
    write(add("empty.wav", false), "");
    // A fixed seed makes the same noise on each run, so a failure can be repeated.
    std::mt19937 rng(42);
    std::string noise(64 * 1024, '\0');
    for (char& b : noise)
        b = static_cast<char>(rng());
    write(add("noise.wav", false), noise);
    // Twenty bytes end right after the format chunk's length, before any of the format itself.
    write(add("truncated-header.wav", false), wavHeader(96000).substr(0, 20));
    {
        std::string s = wavHeader(0xFFFFFFF0u); // claims 4 GB
        const auto tone = test::tone16(440, 0.2);
        s.append(reinterpret_cast<const char*>(tone.data()), tone.size() * 2);
        write(add("claims-4gb.wav", true), s);
    }
    write(add("zero-length-data.wav", true), wavHeader(0));
    const auto sound = test::tone(440, 0.2, 48000, 0.3);
    for (const auto& [bits, isFloat] : {std::pair{8, false}, {16, false}, {24, false}, {32, true}})
        test::writeWav(add("pcm" + std::to_string(bits) + (isFloat ? "f" : "") + ".wav", true),
                       48000, 1, bits, isFloat, sound);
    for (int ch : {1, 2, 6})
        test::writeWav(add("channels" + std::to_string(ch) + ".wav", true), 48000, ch, 16, false,
                       sound);
    test::writeWav(add("rate8k.wav", true), 8000, 1, 16, false, test::tone(440, 0.2, 8000, 0.3));
    test::writeWav(add("rate96k.wav", true), 96000, 1, 16, false, test::tone(440, 0.2, 96000, 0.3));
    {
        const fs::path full = dir / "full.mid";
        test::writeMidi(full, 0.5);
        std::ifstream in(full, std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(in)), {});
        fs::remove(full);
        // Dropping 6 bytes cuts the end-of-track event and the note-off's data, so the file stops
        // right after the 0x80 status byte while the track length still counts all of it.
        write(add("truncated.mid", true), s.substr(0, s.size() - 6));
    }
    write(add("text.mid", false), "MThd? no, just words.\n");
    {
        const fs::path sparse = add("sparse-2gb.wav", false);
        std::ofstream(sparse, std::ios::binary);
        // 2 GB that read as zeros, with no header to recognise.
        fs::resize_file(sparse, 2ull << 30);
    }
    ::mkfifo(add("fifo.wav", false).c_str(), 0600);
    {
        // Claims 4 GB of samples in a 5 GB file that holds almost none.
        const fs::path sparse = add("sparse-5gb-unsized.wav", true);
        std::string s = wavHeader(0xFFFFFFFFu);
        // Puts the largest value in the RIFF size as well, which the header's sum had wrapped
        // round to 35.
        s.replace(4, 4, std::string(4, '\xFF'));
        write(sparse, s);
        fs::resize_file(sparse, 5ull << 30);
    }
    {
        // One sample a second: every buffer would grow 48,000 times.
        std::string s = wavHeader(64 * 1024);
        // Offset 24 holds the sample rate and then the bytes a second: 1 and 2 here. The 64 KB
        // that follow are 32768 samples, over nine hours of sound.
        s.replace(24, 8, std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8));
        s.append(64 * 1024, '\x10');
        write(add("rate1hz.wav", true), s);
    }
    for (int ch : {9, 12})
        test::writeWav(add("channels" + std::to_string(ch) + ".wav", true), 48000, ch, 16, false,
                       sound);
    // Marks the two files just added, 9 and 12 channels, so nothing may be added between the loop
    // and this line.
    c.back().mustPlay = c[c.size() - 2].mustPlay = true;
    // Sound with pictures plays its sound; pictures alone are refused.
    const std::string picture = "videotestsrc num-buffers=15 ! video/x-raw,width=64,height=48,"
                                "framerate=15/1";
    const std::string voice = "audiotestsrc num-buffers=20 freq=440 ! audioconvert";
    const struct {
        const char* name;
        std::string pipeline;
        bool sound;
    } videos[] = {
        {"vp8-vorbis.webm",
         "webmmux name=m " + picture + " ! vp8enc ! m. " + voice + " ! vorbisenc ! m. m.", true},
        {"theora-vorbis.ogg",
         "oggmux name=m " + picture + " ! theoraenc ! m. " + voice + " ! vorbisenc ! m. m.", true},
        {"mjpeg-pcm.avi", "avimux name=m " + picture + " ! jpegenc ! m. " + voice + " ! m. m.",
         true},
        {"vp8-only.webm", "webmmux name=m " + picture + " ! vp8enc ! m. m.", false},
    };
    for (const auto& v : videos) {
        const fs::path p = add(v.name, v.sound);
        // Both flags follow sound, so these files have one right outcome each, unlike most of the
        // corpus.
        c.back().mustPlay = v.sound;
        EXPECT_TRUE(test::encode(p, v.pipeline)) << v.name;
    }
    // Names that break if a path is turned into a URI without escaping: # starts a fragment, ? a
    // query, and %41 would decode to A and so name another file.
    for (const char* odd : {"hash#1.wav", "per%41cent.wav", "what?.wav", "it's \"quoted\".wav",
                            "blank name.wav", "\xC3\xA9t\xC3\xA9 \xE2\x99\xAA.wav"})
        test::writeWav16(add(odd, true), 48000, 1, test::tone16(440, 0.2));
    return c;
}

// What the process holds now, from the kernel's own count.
long residentMb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6)) / 1024;
    return 0;
}

} // namespace

// Track 1 plays a steady tone while each corpus file in turn is loaded into track 2. After each
// load the test checks the time taken, the outcome, the memory if it loaded, and that track 1
// still plays. The recording made meanwhile shows at the end whether the tone was ever broken.
TEST(BadFiles, EachEndsInSoundOrAClearMessageAndTheOtherTrackPlaysOn)
{
    test::freshSettings();
    test::installRealEngine();
    // Declared before the form so that it is destroyed after it: the dialog hooks stay in place
    // for the form's whole life.
    test::Dialogs dialogs;
    TForm1 form;
    const fs::path steady = test::scratch() / "steady.wav";
    test::writeWav16(steady, 48000, 1, test::tone16(440, 20.0));
    form.cbDev1->setItemIndex(1);
    dialogs.files.push_back(QString::fromStdString(steady.string()));
    form.btLoad1->click();
    ASSERT_TRUE(dialogs.errors.isEmpty());

    const auto corpus = makeCorpus(test::scratch("corpus"));
    test::Recorder recorder;
    // Started before the tone, so that its beginning is recorded too.
    ASSERT_TRUE(recorder.start());
    form.btGo->click();
    const auto bound = mm::GstEngine::openTimeout() + 3s;

    int played = 0, refused = 0;
    for (const Case& c : corpus) {
        SCOPED_TRACE(c.path.filename().string());
        // Cleared for each file, so that the single message expected below belongs to this one.
        dialogs.errors.clear();
        form.cbDev2->setItemIndex(2);
        dialogs.files.push_back(QString::fromStdString(c.path.string()));
        // Measured afresh for each file, so memory kept from earlier ones is not charged to it.
        const long before = residentMb();
        QElapsedTimer t;
        t.start();
        form.btLoad2->click();
        EXPECT_LT(t.elapsed(), bound.count()) << "the window stayed blocked too long";
        // The load must be over when click returns, since its outcome is read straight away. A
        // device ID other than 0 means the file was accepted.
        if (form.MediaPlayer2->DeviceID() != 0) {
            EXPECT_TRUE(c.mayPlay) << "a bad file was accepted";
            EXPECT_LT(residentMb() - before, 200) << "holding this file takes too much memory";
            EXPECT_TRUE(dialogs.errors.isEmpty());
            EXPECT_EQ(form.lbFile2->text().toStdString(), c.path.string());
            form.MediaPlayer2->Play();
            test::processEventsFor(100ms);
            form.MediaPlayer2->Stop();
            // Checked again because playing may fill buffers that opening did not. The 1 Hz file
            // shows the scale: 32768 samples stretched to 48 kHz in 16 bits would be about 3 GB.
            EXPECT_LT(residentMb() - before, 200) << "playing this file takes too much memory";
            ++played;
        } else {
            EXPECT_FALSE(c.mustPlay) << "a file with sound was refused";
            // An assertion that ends the test, because the next lines read the first message.
            ASSERT_EQ(dialogs.errors.size(), 1);
            EXPECT_FALSE(dialogs.errors[0].isEmpty());
            EXPECT_EQ(form.lbFile2->text(), QStringLiteral("[EMPTY]"));
            std::printf("  %-28s -> %s\n", c.path.filename().c_str(),
                        dialogs.errors[0].toUtf8().constData());
            ++refused;
        }
        // Checked after accepted and refused files alike, so a failure names the file that caused
        // it.
        EXPECT_EQ(form.MediaPlayer1->Mode(), TMPModes::mpPlaying) << "track 1 was disturbed";
    }
    test::processEventsFor(300ms);
    form.btStop->click();
    const auto rec = recorder.stop();
    std::printf("%zu files: %d played, %d refused with a message\n", corpus.size(), played,
                refused);

    // Track 1 sounded throughout, without a gap.
    const auto parts = test::stretches(rec, 0, 240);
    // Exactly one stretch is asked for, so a recording with none fails just as one broken in two
    // does.
    ASSERT_EQ(parts.size(), 1u) << "track 1 had a gap";
}
