// An output on another machine: a tunnel from the rig's server to a second
// private server. It is listed and routable, and it plays there, not here.
// How long after a local output started by the same GO ! it is heard is
// printed: it is not lined up yet.

#include "deck/Unit1.h"
#include "platform/multimedia/mmsystem.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/Wav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// When the recording's frame was heard, on the steady clock: from its end,
// taken when the recorder was stopped (within the recorder's own delay).
double heardAtMs(const std::vector<std::int16_t>& rec, std::int64_t frame, Clock::time_point end)
{
    const auto frames = static_cast<double>(rec.size() / test::kRigChannels);
    return std::chrono::duration<double, std::milli>(end.time_since_epoch()).count() -
           (frames - static_cast<double>(frame)) / 48.0;
}

} // namespace

TEST(RemoteOutput, ATunnelledOutputIsListedAndPlaysOnTheFarServer)
{
    test::OwnRig far("far-rig");
    ASSERT_TRUE(far.start());
    const QString module =
        test::pactl({"load-module", "module-tunnel-sink-new",
                     QStringLiteral("server=%1").arg(QString::fromStdString(far.server())),
                     "sink=rig_out1", "sink_name=remote1", "rate=48000", "channels=1",
                     "channel_map=mono", "sink_properties=device.description=Remote"})
            .trimmed();
    ASSERT_FALSE(module.isEmpty());
    // Unloaded however the test ends, before the far server goes.
    const std::unique_ptr<const QString, void (*)(const QString*)> unload(
        &module, [](const QString* m) {
            test::pactl({"unload-module", *m});
        });
    test::freshSettings();
    test::installRealEngine();

    int remote = -1;
    for (UINT n = 0; n < waveOutGetNumDevs(); ++n) {
        WAVEOUTCAPSA caps{};
        waveOutGetDevCapsA(n, &caps, sizeof caps);
        if (std::strcmp(caps.szPname, "Remote") == 0)
            remote = static_cast<int>(n);
    }
    ASSERT_GE(remote, 0) << "the tunnel is not listed";

    test::Dialogs dialogs;
    TForm1 form;
    const fs::path click = test::scratch("remote") / "click.wav";
    test::writeWav16(click, 48000, 1, test::ramp16(4800));
    (*DeviceBoxList)[0]->setItemIndex(1); // Output 1, here
    (*DeviceBoxList)[1]->setItemIndex(remote);
    for (TButton* load : {form.btLoad1, form.btLoad2}) {
        dialogs.files.push_back(QString::fromStdString(click.string()));
        form.btLoad1Click(load);
    }

    test::Recorder here, there;
    ASSERT_TRUE(here.start());
    {
        // The far recorder is started with the far server in its
        // environment; our engine stays on the rig's.
        const std::string ours = std::getenv("PULSE_SERVER");
        setenv("PULSE_SERVER", far.server().c_str(), 1);
        const bool started = there.start();
        setenv("PULSE_SERVER", ours.c_str(), 1);
        ASSERT_TRUE(started);
    }
    form.btGoClick(form.btGo);
    test::processEventsFor(1500ms);
    const auto hereRec = here.stop();
    const auto hereEnd = Clock::now();
    const auto thereRec = there.stop();
    const auto thereEnd = Clock::now();

    const auto a = test::analyse(hereRec, 0, 0, -1, 0);
    const auto b = test::analyse(thereRec, 0, 0, -1, 0);
    ASSERT_GE(a.onset, 0) << "the local output was not heard";
    ASSERT_GE(b.onset, 0) << "the far output was not heard";
    EXPECT_EQ(test::analyse(hereRec, 1, 0, -1, 0).onset, -1) << "the far track played here";
    std::printf("far output heard %.1f ms after the local one (each recording +-5 ms)\n",
                heardAtMs(thereRec, b.onset, thereEnd) - heardAtMs(hereRec, a.onset, hereEnd));
}
