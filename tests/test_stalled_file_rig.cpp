// A track whose file sits on a mount that stalls or fails, beside one that
// plays a local file: the window answers Close, STOP and GO ! at once, a
// failed or stalled read stops its track where it was with a message that
// names the file, and the next play reads the file again and goes on from
// there. The mount is a small FUSE file system of the tests' own (stallfs)
// whose reads block or fail on demand.

#include "platform/multimedia/mmsystem.h"
#include "platform/widgets/MediaPlayer.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The test's own mount, served from a scratch folder; unmounted when it goes,
// within a bound, whatever its reads were doing.
class StallFs {
public:
    StallFs() : folder_(test::scratch("stallfs-files")), mount_(test::scratch("stallfs-mount"))
    {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(TAMBREL_STALLFS), {QString::fromStdString(folder_.string()),
                                                         QString::fromStdString(mount_.string())});
        struct stat outer {
        }, inner{};
        ::stat(folder_.parent_path().c_str(), &outer);
        mounted_ =
            process_.waitForStarted(5000) &&
            test::waitUntil(
                [&] { return ::stat(mount_.c_str(), &inner) == 0 && inner.st_dev != outer.st_dev; },
                5s);
    }
    ~StallFs()
    {
        if (mounted_)
            set("ok"); // what waits in a read goes on
        QProcess::execute(
            QStringLiteral("fusermount3"),
            {QStringLiteral("-u"), QStringLiteral("-z"), QString::fromStdString(mount_.string())});
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill(); // its connection goes with it: every read waiting fails
        process_.waitForFinished(5000);
    }
    bool mounted() const { return mounted_; }
    // `file` in the folder, seen through the mount.
    fs::path put(const std::string& name, const std::vector<std::int16_t>& samples)
    {
        test::writeWav16(folder_ / name, 48000, 1, samples);
        return mount_ / name;
    }
    // "ok", "block N" (N seconds at most) or "eio".
    void set(const std::string& mode) { std::ofstream(mount_ / ".mode") << mode << '\n'; }

private:
    fs::path folder_, mount_;
    QProcess process_;
    bool mounted_ = false;
};

void route(TMediaPlayer& player, UINT output)
{
    MCI_WAVE_SET_PARMS p{};
    p.wOutput = output;
    ASSERT_EQ(mciSendCommandA(player.DeviceID(), MCI_SET, MCI_WAVE_OUTPUT,
                              reinterpret_cast<DWORD_PTR>(&p)),
              0u);
}

void openOn(TMediaPlayer& player, const fs::path& file, UINT output)
{
    player.setFileName(QString::fromStdString(file.string()));
    player.Open();
    route(player, output);
}

std::int64_t positionMs(const TMediaPlayer& player)
{
    MCI_STATUS_PARMS p{};
    p.dwItem = MCI_STATUS_POSITION;
    mciSendCommandA(player.DeviceID(), MCI_STATUS, MCI_STATUS_ITEM,
                    reinterpret_cast<DWORD_PTR>(&p));
    return static_cast<std::int64_t>(p.dwReturn);
}

class StalledFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::installRealEngine();
        if (!fs_.mounted())
            GTEST_SKIP() << "no FUSE here (/dev/fuse and fusermount3 are needed)";
        remote_ = fs_.put("remote.wav", test::tone16(test::trackTone(1), 20.0));
        local_ = test::scratch() / "local.wav";
        test::writeWav16(local_, 48000, 1, test::tone16(test::trackTone(2), 20.0));
        openOn(p1_, remote_, 1); // Output 1
        openOn(p2_, local_, 2);
    }
    void TearDown() override
    {
        fs_.set("ok");
        test::installRealEngine();
    }

    StallFs fs_;
    fs::path remote_, local_;
    test::Dialogs dialogs_;
    QWidget parent_;
    TMediaPlayer p1_{&parent_}, p2_{&parent_};
};

} // namespace

// Close on the stalled track, then STOP and GO ! on the other: each answers
// at once (the close used to wait for the read, as long as the mount held
// it), and the closed track is out of the mix at once.
TEST_F(StalledFile, CloseStopAndGoAnswerWhileTheMountHoldsARead)
{
    p1_.Play();
    p2_.Play();
    test::processEventsFor(500ms);
    fs_.set("block 8");
    // The decoder reads ahead of what is heard: it meets the stall within
    // its ring's second or so.
    test::processEventsFor(2500ms);

    QElapsedTimer took;
    took.start();
    p1_.Close();
    const qint64 closeMs = took.restart();
    EXPECT_LT(closeMs, 1000) << "Close waited for the stalled read";
    EXPECT_EQ(p1_.DeviceID(), 0u);
    EXPECT_TRUE(test::responsive());
    p2_.Stop();
    EXPECT_EQ(p2_.Mode(), TMPModes::mpStopped);
    p2_.Play();
    EXPECT_EQ(p2_.Mode(), TMPModes::mpPlaying);
    p2_.Stop();
    EXPECT_LT(took.elapsed(), 1000) << "STOP and GO ! waited";

    // A load into the same track, from the mount still stalled, is bounded
    // by the open's own wait; the window answers meanwhile.
    fs_.set("ok");
    openOn(p1_, remote_, 1);
    p1_.Play();
    EXPECT_TRUE(test::waitUntil([&] { return positionMs(p1_) > 300; }, 5s));
    p1_.Stop();
}

// Reads that fail (EIO) for a while: the track stops where it was, the
// message names the file, and the next play, once the mount reads again,
// goes on from there to the end, however many plays follow.
TEST_F(StalledFile, AReadErrorStopsTheTrackAtItsPlaceAndTheNextPlayGoesOn)
{
    p1_.Play();
    p2_.Play();
    test::processEventsFor(800ms);
    fs_.set("eio");
    ASSERT_TRUE(test::waitUntil([&] { return p1_.Mode() == TMPModes::mpStopped; }, 5s));
    const std::int64_t stoppedAt = positionMs(p1_);
    EXPECT_GT(stoppedAt, 500);
    ASSERT_TRUE(test::waitUntil([&] { return !dialogs_.errors.isEmpty(); }, 3s));
    const QString said = dialogs_.errors.join('\n');
    EXPECT_TRUE(said.contains(QString::fromStdString(remote_.string()))) << said.toStdString();
    EXPECT_EQ(p2_.Mode(), TMPModes::mpPlaying) << "the other track plays on";
    test::processEventsFor(500ms);
    EXPECT_EQ(positionMs(p1_), stoppedAt);

    fs_.set("ok");
    dialogs_.errors.clear();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("play " + std::to_string(round + 1));
        // Heard on: its output keeps sounding, and its place moves on. (The
        // recording starts first: a client that joins the rig's card makes
        // it take a long stretch of what is queued at once; and it begins
        // with what the card played just before.)
        test::Recorder recorder;
        ASSERT_TRUE(recorder.start());
        const std::int64_t from = positionMs(p1_);
        p1_.Play();
        EXPECT_EQ(p1_.Mode(), TMPModes::mpPlaying);
        test::processEventsFor(2500ms);
        const auto rec = recorder.stop();
        EXPECT_EQ(p1_.Mode(), TMPModes::mpPlaying);
        EXPECT_GT(positionMs(p1_), from + 2000);
        EXPECT_LT(positionMs(p1_), from + 3500) << "it went on from its place";
        const auto parts = test::stretches(rec, 0);
        ASSERT_FALSE(parts.empty()) << "not heard";
        EXPECT_GT(parts.back().end - parts.back().start, 48000 * 2) << "it sounds without a gap";
        EXPECT_NEAR(test::analyse(rec, 0, parts.back().start).frequency, test::trackTone(1), 10);
        p1_.Stop();
    }
    EXPECT_TRUE(dialogs_.errors.isEmpty()) << dialogs_.errors.join('\n').toStdString();
}

// A read that blocks is reported after a bound the same way, and the track
// goes on from its place once the mount answers.
TEST_F(StalledFile, AReadThatBlocksIsReportedAndTheTrackGoesOnOnceItAnswers)
{
    p1_.Play();
    p2_.Play();
    test::processEventsFor(800ms);
    fs_.set("block 60");
    ASSERT_TRUE(test::waitUntil([&] { return p1_.Mode() == TMPModes::mpStopped; }, 15s));
    const std::int64_t stoppedAt = positionMs(p1_);
    ASSERT_TRUE(test::waitUntil([&] { return !dialogs_.errors.isEmpty(); }, 3s));
    const QString said = dialogs_.errors.join('\n');
    EXPECT_TRUE(said.contains(QString::fromStdString(remote_.string()))) << said.toStdString();
    EXPECT_EQ(p2_.Mode(), TMPModes::mpPlaying);

    fs_.set("ok");
    dialogs_.errors.clear();
    test::processEventsFor(300ms);
    p1_.Play();
    EXPECT_EQ(p1_.Mode(), TMPModes::mpPlaying);
    test::processEventsFor(2000ms);
    EXPECT_EQ(p1_.Mode(), TMPModes::mpPlaying);
    EXPECT_GT(positionMs(p1_), stoppedAt + 1500);
    EXPECT_LT(positionMs(p1_), stoppedAt + 3000) << "it went on from its place";
    EXPECT_TRUE(dialogs_.errors.isEmpty()) << dialogs_.errors.join('\n').toStdString();
    p1_.Stop();
    p2_.Stop();
}
