// Cue to sound: GO ! fired over OSC (a real datagram to the window's port)
// and over MIDI (a Note On of note 60 handed to the sequencer port's
// boundary from a thread of its own, as the port's thread hands it over:
// these machines have no sequencer), beside GO ! clicked in the window with
// the mouse. The three take turns on one recording, so they share the
// machine's state; median and p95 of each, in ms, and what a cue from
// outside costs over the click.
//   bench_control [PRESSES]   (each of the three, default 20)

#include "BenchSupport.h"
#include "app/ShowControl.h"
#include "deck/Unit1.h"
#include "platform/control/MidiSequencerPort.h"
#include "platform/widgets/Application.h"
#include "support/Datagram.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/TimedRecorder.h"
#include "support/Wav.h"

#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kOnMs = 250;  // playing, between the cue and STOP
constexpr int kOffMs = 350; // quiet, between STOP and the next cue
constexpr int kThreshold = 64;
constexpr double kLeadMs = 30; // the recorder may place a frame a little early

double nowMs()
{
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

enum Way { Click, Osc, Midi };
const char* const kWays[] = {"GO ! clicked", "OSC /tambrel/go", "MIDI note 60"};

struct Press {
    Way way;
    double atMs;
};

// The first loud frame on output 1 after a quiet stretch, from just before
// the press to the next one; -1 for none.
double heardAfter(const std::vector<std::int16_t>& rec, const test::TimedRecorder& timing,
                  const Press& p, double untilMs)
{
    const auto frames = static_cast<std::int64_t>(rec.size() / test::kRigChannels);
    const double frame0 = timing.renderedAtMs(0);
    const auto from =
        std::max<std::int64_t>(0, static_cast<std::int64_t>((p.atMs - kLeadMs - frame0) * 48));
    const auto until =
        std::min<std::int64_t>(frames, static_cast<std::int64_t>((untilMs - frame0) * 48));
    int quiet = 0;
    bool armed = false;
    for (std::int64_t f = from; f < until; ++f) {
        const bool loud =
            std::abs(rec[static_cast<std::size_t>(f * test::kRigChannels)]) > kThreshold;
        quiet = loud ? 0 : quiet + 1;
        armed = armed || quiet >= 4;
        if (armed && loud)
            return timing.renderedAtMs(f) - p.atMs;
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    app.setTitle(QStringLiteral("Tambrel"));
    const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    test::freshSettings();
    test::installRealEngine();

    const fs::path tone = test::scratch("bench") / "tone.wav";
    test::writeWav16(tone, 48000, 1,
                     test::tone16(400, 3.0 * presses * kOnMs / 1000 + 30, 48000, 0.5));
    TForm1 form;
    test::Dialogs dialogs;
    for (int k = 1; k <= 8; ++k) {
        (*DeviceBoxList)[k - 1]->setItemIndex(k);
        dialogs.files.push_back(QString::fromStdString(tone.string()));
        form.btLoad1Click(form.findChild<TButton*>(QStringLiteral("btLoad%1").arg(k)));
    }
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        std::printf("   (the window was not shown)\n");
    ShowControl control(form, ShowControlOptions{test::freeUdpPort(), {}});
    if (control.oscPort() == 0) {
        std::printf("bench_control: no OSC port could be opened\n");
        return 1;
    }
    test::DatagramSender sender;
    // The MIDI side's thread, woken for each note as the sequencer's would be.
    std::binary_semaphore noteDue(0);
    std::atomic<bool> done{false};
    std::thread midi([&] {
        const std::uint8_t note[] = {0x90, 60, 100};
        for (;;) {
            noteDue.acquire();
            if (done)
                return;
            control.midi().input().receive(0x1800, note, sizeof note);
        }
    });

    test::TimedRecorder recorder(std::getenv("PULSE_SERVER"));
    if (!recorder.start()) {
        std::printf("bench_control: the rig's recorder did not start\n");
        done = true;
        noteDue.release();
        midi.join();
        return 1;
    }
    const QPoint goCentre = form.btGo->rect().center();
    std::vector<Press> pressed;
    for (int i = 0; i < 3 * presses; ++i) {
        const Way way = static_cast<Way>(i % 3);
        const double at = nowMs();
        switch (way) {
        case Click:
            QTest::mouseClick(form.btGo, Qt::LeftButton, {}, goCentre);
            break;
        case Osc:
            sender.sendOsc(control.oscPort(), "/tambrel/go");
            break;
        case Midi:
            noteDue.release();
            break;
        }
        pressed.push_back({way, at});
        test::processEventsFor(std::chrono::milliseconds(kOnMs));
        form.btStop->click();
        test::processEventsFor(std::chrono::milliseconds(kOffMs));
    }
    const auto rec = recorder.stop();
    done = true;
    noteDue.release();
    midi.join();

    std::vector<double> heard[3];
    int missed[3] = {};
    for (std::size_t i = 0; i < pressed.size(); ++i) {
        const double until = pressed[i].atMs + kOnMs + kOffMs / 2;
        const double ms = heardAfter(rec, recorder, pressed[i], until);
        if (ms < 0)
            ++missed[pressed[i].way];
        else
            heard[pressed[i].way].push_back(ms);
    }
    std::printf("Cue to sound, 8 tracks on 8 outputs, %d presses each, taking turns on one "
                "recording (ms):\n",
                presses);
    for (int w = 0; w < 3; ++w)
        std::printf("  %-16s median %6.2f  p95 %6.2f%s\n", kWays[w], bench::median(heard[w]),
                    bench::percentile(heard[w], 0.95),
                    missed[w] ? ("  (" + std::to_string(missed[w]) + " not heard)").c_str() : "");
    for (int w = 1; w < 3; ++w)
        std::printf("  %s over the click: median %+.2f, p95 %+.2f\n", kWays[w],
                    bench::median(heard[w]) - bench::median(heard[Click]),
                    bench::percentile(heard[w], 0.95) - bench::percentile(heard[Click], 0.95));
    std::printf("  (MIDI enters where the sequencer port's thread hands over its bytes: these "
                "machines have no /dev/snd/seq)\n");
    return 0;
}
