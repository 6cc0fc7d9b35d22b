// Outputs behind a tunnel: to a second private server (another machine, as
// far as the program can tell), and back into the rig's own server, where
// it is a card whose stream holds ten times what a local one holds. Each is
// listed, routable and plays where it leads; a GO ! starts it in step with
// a local output, cycle after cycle, by what its stream says it holds.

#include "deck/Unit1.h"
#include "platform/multimedia/mmsystem.h"
#include "support/DelayLine.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/TimedRecorder.h"
#include "support/Wav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Unaligned, a tunnel's output is heard some 135 ms late (what its far
// stream holds); aligned, within a few, but on a loaded machine the first
// GO ! after the tunnel opened lands up to about 35 ms off while its
// reports settle. The bound tells aligned from unaligned; how close they
// are is bench_latency's figure, not this test's.
constexpr double kInStepMs = 50.0;
constexpr int kCycles = 3;
constexpr std::chrono::milliseconds kLineDelay{5};

// A tunnel from the rig's server to `sink` on `server`, listed as
// `description`; unloaded when the handle goes.
class Tunnel {
public:
    Tunnel(const std::string& server, const char* sink, const char* description)
        : module_(test::pactl({"load-module", "module-tunnel-sink-new",
                               QStringLiteral("server=%1").arg(QString::fromStdString(server)),
                               QStringLiteral("sink=%1").arg(QLatin1String(sink)),
                               QStringLiteral("sink_name=tunnel_%1").arg(QLatin1String(sink)),
                               "rate=48000", "channels=1", "channel_map=mono",
                               QStringLiteral("sink_properties=device.description=%1")
                                   .arg(QLatin1String(description))})
                      .trimmed()),
          name_(QStringLiteral("tunnel_%1").arg(QLatin1String(sink)))
    {
    }
    ~Tunnel()
    {
        if (!module_.isEmpty())
            test::pactl({"unload-module", module_});
    }
    // Loaded, and its sink there: through a slow line the sink comes once
    // the far server has answered.
    bool ready() const
    {
        for (int i = 0; i < 100 && !module_.isEmpty(); ++i) {
            if (test::pactl({"list", "short", "sinks"}).contains(name_))
                return true;
            test::processEventsFor(100ms);
        }
        return false;
    }

private:
    QString module_;
    QString name_;
};

// Tracks 1 (Output 1, here) and 2 (`output`) with one click each.
void loadPair(TForm1& form, test::Dialogs& dialogs, int output)
{
    const fs::path click = test::scratch("remote") / "click.wav";
    test::writeWav16(click, 48000, 1, test::ramp16(4800));
    (*DeviceBoxList)[0]->setItemIndex(1);
    (*DeviceBoxList)[1]->setItemIndex(output);
    for (TButton* load : {form.btLoad1, form.btLoad2}) {
        dialogs.files.push_back(QString::fromStdString(click.string()));
        form.btLoad1Click(load);
    }
}

// GO !, a second of sound, STOP; the clicks have ended, so the next GO !
// plays them again from the start.
void goAndStop(TForm1& form)
{
    form.btGoClick(form.btGo);
    test::processEventsFor(1000ms);
    form.btStopClick(form.btStop);
}

} // namespace

TEST(RemoteOutput, AnOutputOnAnotherServerPlaysThereInStepWithALocalOne)
{
    test::OwnRig far("far-rig");
    ASSERT_TRUE(far.start());
    // The far server listens on the loopback, reached through a slow line.
    // A port another process holds is passed over for the next.
    int farPort = 0;
    {
        const std::string ours = std::getenv("PULSE_SERVER");
        setenv("PULSE_SERVER", far.server().c_str(), 1);
        for (int i = 0; i < 10 && !farPort; ++i) {
            const int port = 40000 + static_cast<int>((::getpid() + 997 * i) % 20000);
            if (!test::pactl({"load-module", "module-native-protocol-tcp",
                              QStringLiteral("port=%1").arg(port), "listen=127.0.0.1",
                              "auth-anonymous=1"})
                     .isEmpty())
                farPort = port;
        }
        setenv("PULSE_SERVER", ours.c_str(), 1);
        ASSERT_NE(farPort, 0) << "the far server listens on no port";
    }
    const test::DelayLine line(farPort, kLineDelay);
    ASSERT_NE(line.port(), 0);
    const Tunnel tunnel("tcp:127.0.0.1:" + std::to_string(line.port()), "rig_out1", "Remote");
    ASSERT_TRUE(tunnel.ready());
    test::freshSettings();
    test::installRealEngine();
    const int remote = test::outputNamed("Remote");
    ASSERT_GE(remote, 0) << "the tunnel is not listed";

    test::Dialogs dialogs;
    TForm1 form;
    loadPair(form, dialogs, remote);
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        // Both servers' cards run on the steady clock: so do the recorders.
        test::TimedRecorder here(std::getenv("PULSE_SERVER")), there(far.server());
        ASSERT_TRUE(here.start());
        ASSERT_TRUE(there.start());
        goAndStop(form);
        const auto hereRec = here.stop();
        const auto thereRec = there.stop();
        const auto local = test::analyse(hereRec, 0, 0, -1, 0);
        const auto distant = test::analyse(thereRec, 0, 0, -1, 0);
        ASSERT_GE(local.onset, 0) << "the local output was not heard";
        ASSERT_GE(distant.onset, 0) << "the far output was not heard";
        EXPECT_EQ(test::analyse(hereRec, 1, 0, -1, 0).onset, -1) << "the far track played here";
        const double late = there.renderedAtMs(distant.onset) - here.renderedAtMs(local.onset);
        std::printf("cycle %d: the far output was heard %.2f ms after the local one\n", cycle,
                    late);
        EXPECT_LT(std::abs(late), kInStepMs) << "cycle " << cycle;
    }
}

TEST(RemoteOutput, AnOutputOfUnequalLatencyStartsInStepOnOneRecording)
{
    const Tunnel tunnel(std::getenv("PULSE_SERVER"), "rig_out2", "Loop");
    ASSERT_TRUE(tunnel.ready());
    test::freshSettings();
    test::installRealEngine();
    const int loop = test::outputNamed("Loop");
    ASSERT_GE(loop, 0) << "the tunnel is not listed";

    test::Dialogs dialogs;
    TForm1 form;
    loadPair(form, dialogs, loop);
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        test::Recorder recorder;
        ASSERT_TRUE(recorder.start());
        goAndStop(form);
        const auto rec = recorder.stop();
        const auto direct = test::analyse(rec, 0, 0, -1, 0);
        const auto tunnelled = test::analyse(rec, 1, 0, -1, 0);
        ASSERT_GE(direct.onset, 0);
        ASSERT_GE(tunnelled.onset, 0) << "the tunnel did not reach Output 2";
        const double late =
            static_cast<double>(tunnelled.onset - direct.onset) * 1000.0 / test::kRigRate;
        std::printf("cycle %d: through the tunnel %.2f ms after the direct output\n", cycle, late);
        EXPECT_LT(std::abs(late), kInStepMs) << "cycle " << cycle;
    }
}
