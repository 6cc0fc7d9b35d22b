// Nothing the program or its host does while tracks play may be heard: the
// process stopped for a moment, loads and volume changes on another track,
// a window thread kept busy. Every output must carry its ramp unbroken, each
// sample once, from the file's first.

#include "deck/Unit1.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRampPeriod = 30000; // ramp16 counts 1..30000 and wraps

int sampleAt(const std::vector<std::int16_t>& rec, std::int64_t frame, int ch)
{
    return static_cast<int>(rec[static_cast<std::size_t>(frame * test::kRigChannels + ch)]);
}

// Where the ramp breaks between `from` and `to`: each silence and jump,
// with how far the ramp went on from its last sample, so a failure says
// whether the server waited for us (late) or skipped ahead (samples lost).
std::string breaks(const std::vector<std::int16_t>& rec, int ch, std::int64_t from, std::int64_t to)
{
    std::string out;
    int shown = 0, count = 0;
    std::int64_t silent = 0;
    int prev = sampleAt(rec, from, ch);
    for (std::int64_t f = from + 1; f < to; ++f) {
        const int v = sampleAt(rec, f, ch);
        if (v == prev % kRampPeriod + 1) {
            prev = v;
            continue;
        }
        std::int64_t hole = 0;
        while (f + hole < to && sampleAt(rec, f + hole, ch) == 0)
            ++hole;
        if (f + hole >= to)
            break;
        const int next = sampleAt(rec, f + hole, ch);
        const int ahead = ((next - prev - 1) % kRampPeriod + kRampPeriod) % kRampPeriod;
        ++count;
        silent += hole;
        if (shown++ < 8) {
            // Past half the ramp's period it went back: samples heard twice.
            const bool back = ahead > kRampPeriod / 2;
            char line[160];
            std::snprintf(line, sizeof line,
                          "\n  at %.3f s: %lld frames (%.1f ms) silent, then %d samples %s",
                          static_cast<double>(f) / test::kRigRate, static_cast<long long>(hole),
                          1000.0 * static_cast<double>(hole) / test::kRigRate,
                          back ? kRampPeriod - ahead : ahead, back ? "repeated" : "skipped");
            out += line;
        }
        prev = next;
        f += hole;
    }
    char head[120];
    std::snprintf(head, sizeof head, "%d breaks, %.1f ms silent in all:", count,
                  1000.0 * static_cast<double>(silent) / test::kRigRate);
    return head + out;
}

// Channel `ch` carries one run of the ramp from the file's first sample: no
// hole, no sample skipped or repeated, cut by STOP's fade alone.
::testing::AssertionResult oneUnbrokenRun(const std::vector<std::int16_t>& rec, int ch)
{
    const auto parts = test::stretches(rec, ch, 2400, 0);
    if (parts.empty())
        return ::testing::AssertionFailure() << "output " << ch + 1 << " was silent";
    const test::RampRun run = test::rampRun(rec, ch, parts.front(), test::kRigFadeFrames);
    const bool whole = parts.size() == 1 && run.found && run.first == 1 &&
                       run.last == static_cast<int>((run.end - run.start - 1) % kRampPeriod) + 1;
    const double heard =
        static_cast<double>(parts.back().end - parts.front().start) / test::kRigRate;
    if (whole) {
        std::printf("output %d: one run of %.3f s\n", ch + 1, heard);
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "output " << ch + 1 << ": " << parts.size() << " stretch(es) over " << heard
           << " s, first value " << sampleAt(rec, parts.front().start, ch) << "; "
           << breaks(rec, ch, parts.front().start, parts.back().end - test::kRigFadeFrames);
}

class NoHoles : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::freshSettings();
        test::installRealEngine();
        form = std::make_unique<TForm1>();
        ramp = test::scratch() / "ramp.wav";
        test::writeWav16(ramp, 48000, 1, test::ramp16(20 * 48000));
    }
    void TearDown() override { form.reset(); }

    // Track k on Output k, through its Load button and the file dialog.
    void load(int k, const fs::path& file)
    {
        (*DeviceBoxList)[k - 1]->setItemIndex(k);
        dialogs.files.push_back(QString::fromStdString(file.string()));
        form->findChild<TButton*>(QStringLiteral("btLoad%1").arg(k))->click();
    }

    test::Dialogs dialogs;
    std::unique_ptr<TForm1> form;
    fs::path ramp;
    test::Recorder recorder;
};

void sleepMs(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

} // namespace

TEST_F(NoHoles, TheProcessStoppedFiveTimesFor80msIsNotHeard)
{
    for (int k = 1; k <= 8; ++k)
        load(k, ramp);
    ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->MediaPlayer1->setFocus();
    ASSERT_TRUE(test::waitUntil([&] { return form->MediaPlayer1->hasFocus(); }));
    ASSERT_TRUE(recorder.start());
    QTest::keyClick(form->windowHandle(), Qt::Key_Return);
    test::processEventsFor(500ms);

    // A process cannot stop and continue itself, so a child does it, as a
    // host that takes the processor away would. After fork only
    // async-signal-safe calls.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const pid_t parent = getppid();
        for (int i = 0; i < 5; ++i) {
            sleepMs(500);
            kill(parent, SIGSTOP);
            sleepMs(80);
            kill(parent, SIGCONT);
        }
        _exit(0);
    }
    test::processEventsFor(3500ms);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    test::processEventsFor(500ms);
    QTest::keyClick(form->windowHandle(), Qt::Key_Escape);
    test::processEventsFor(300ms);
    const auto rec = recorder.stop();

    for (int ch = 0; ch < 8; ++ch)
        EXPECT_TRUE(oneUnbrokenRun(rec, ch));
    const auto frames = static_cast<std::int64_t>(rec.size() / test::kRigChannels);
    for (int ch = 1; ch < 8; ++ch)
        for (std::int64_t f = 0; f < frames; ++f)
            ASSERT_EQ(sampleAt(rec, f, ch), sampleAt(rec, f, 0))
                << "frame " << f << ": output " << ch + 1 << " differs from output 1";
}

TEST_F(NoHoles, LoadsAndVolumeChangesOnOneOutputAreNotHeardOnTheOthers)
{
    const QString sink = QStringLiteral("rig_out1");
    test::pactl({"set-sink-volume", sink, "100%"});
    for (int k = 2; k <= 8; ++k)
        load(k, ramp);
    ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();

    const fs::path dir = test::scratch("loads");
    const fs::path toneA = dir / "tone-a.wav", toneB = dir / "tone-b.wav";
    test::writeWav16(toneA, 48000, 1, test::tone16(440, 3.0));
    test::writeWav16(toneB, 44100, 2, test::tone16(660, 3.0, 44100));
    const fs::path text = dir / "words.wav";
    std::ofstream(text) << "Not a sound at all, only words.\n";
    const fs::path truncated = dir / "truncated.wav";
    {
        test::writeWav16(truncated, 48000, 1, test::tone16(440, 1.0));
        fs::resize_file(truncated, 20); // half a header
    }
    const struct {
        const fs::path* file;
        bool good;
    } loads[] = {{&toneA, true},      {&text, false}, {&toneB, true}, {&truncated, false},
                 {&toneA, true},      {&toneB, true}, {&text, false}, {&toneA, true},
                 {&truncated, false}, {&toneB, true}};
    const char* volumes[] = {"40%", "100%", "10%", "70%", "100%"};

    ASSERT_TRUE(recorder.start());
    form->btGo->click();
    test::processEventsFor(400ms);
    int i = 0;
    for (const auto& l : loads) {
        SCOPED_TRACE(l.file->filename().string());
        const auto before = dialogs.errors.size();
        load(1, *l.file);
        if (l.good) {
            EXPECT_NE(form->MediaPlayer1->DeviceID(), 0u) << "a good file was refused";
            // Sounding on Output 1, so its volume has something to change.
            form->MediaPlayer1->Play();
        } else {
            EXPECT_EQ(dialogs.errors.size(), before + 1) << "a bad file was not refused";
        }
        test::processEventsFor(150ms);
        if (i % 2 == 1)
            test::pactl({"set-sink-volume", sink, volumes[i / 2]});
        test::processEventsFor(150ms);
        ++i;
    }
    test::processEventsFor(300ms);
    form->btStop->click();
    test::processEventsFor(300ms);
    const auto rec = recorder.stop();
    test::pactl({"set-sink-volume", sink, "100%"});
    std::printf("%zu loads, %lld refused with a message\n", std::size(loads),
                static_cast<long long>(dialogs.errors.size()));

    for (int ch = 1; ch < 8; ++ch)
        EXPECT_TRUE(oneUnbrokenRun(rec, ch));
}

TEST_F(NoHoles, AWindowThreadBusyFor300msIsNotHeard)
{
    for (int k = 1; k <= 8; ++k)
        load(k, ramp);
    ASSERT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    ASSERT_TRUE(recorder.start());
    form->btGo->click();
    bool spun = false;
    // A slot that does too much, as a slow disk or a long layout would.
    QTimer::singleShot(500ms, [&] {
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (std::chrono::steady_clock::now() < until) {
        }
        spun = true;
    });
    test::processEventsFor(1500ms);
    ASSERT_TRUE(spun);
    form->btStop->click();
    test::processEventsFor(300ms);
    const auto rec = recorder.stop();

    for (int ch = 0; ch < 8; ++ch)
        EXPECT_TRUE(oneUnbrokenRun(rec, ch));
}
