// Benchmarks of the master transport on the sound rig: how close together
// eight tracks start, how soon GO ! sounds, what GO ! costs the UI thread,
// and how long a load takes. Each figure with a reference is measured beside
// it in the same run.

#include "BenchSupport.h"
#include "Presses.h"
#include "deck/Unit1.h"
#include "platform/multimedia/MediaEngine.h"
#include "platform/multimedia/mmsystem.h"
#include "platform/widgets/Application.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/TimedRecorder.h"
#include "support/Wav.h"

#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fs = std::filesystem;
using bench::Clock;
using bench::kClickFrames;
using bench::kSlotMs;
using bench::Press;

namespace {

constexpr int kRigOutputIndex0 = 1; // catalogue 0 is the card itself
// Eight outputs that are cards of their own to the program, each a filter
// sink in front of one rig output: separate streams, recorded on the rig
// card's one clock.
constexpr int kSeparateIndex0 = 9;

std::vector<QString> loadSeparateCards()
{
    std::vector<QString> modules;
    for (int k = 1; k <= 8; ++k) {
        modules.push_back(
            test::pactl(
                {"load-module", "module-virtual-sink", QStringLiteral("sink_name=sep%1").arg(k),
                 QStringLiteral("master=rig_out%1").arg(k), "channels=1", "channel_map=mono",
                 QStringLiteral("sink_properties=device.description=Separate%1").arg(k)})
                .trimmed());
        // Each made at its own moment, so their timing differs.
        QThread::msleep(static_cast<unsigned long>(3 + 7 * k % 11));
    }
    return modules;
}

// The reference: the plain players set playing in turn, then rewound.
std::vector<Press> pressPlain(std::vector<std::unique_ptr<bench::NaivePlayer>>& players,
                              int presses)
{
    std::vector<Press> out;
    for (int i = 0; i < presses; ++i) {
        Press p;
        p.go = Clock::now();
        for (auto& n : players)
            n->play();
        p.uiCostMs = bench::sinceStart(Clock::now(), p.go);
        out.push_back(p);
        test::processEventsFor(std::chrono::milliseconds(kSlotMs));
        for (auto& n : players)
            n->rewind();
    }
    return out;
}

// A tunnel from the rig back into its own output 8: to the program, an
// output on another machine, whose stream holds 150 ms.
QString loadLoop()
{
    const QString server = QString::fromLocal8Bit(qgetenv("PULSE_SERVER"));
    const QString module =
        test::pactl({"load-module", "module-tunnel-sink-new", "server=" + server, "sink=rig_out8",
                     "sink_name=loop8", "rate=48000", "channels=1", "channel_map=mono",
                     "sink_properties=device.description=Loop8"})
            .trimmed();
    for (int i = 0; i < 50 && !test::pactl({"list", "short", "sinks"}).contains("loop8"); ++i)
        QThread::msleep(100);
    return module;
}

struct Output {
    int index;        // in the window's selectors
    std::string sink; // for the reference players
};

// Eight tracks on `outputs`, one GO ! at a time, beside prerolled playbins
// on the same sinks set playing in turn; all recorded on the rig card.
void acrossCards(TForm1& form, test::Dialogs& dialogs, const fs::path& click, int presses,
                 const std::vector<Output>& outputs, const char* title)
{
    for (int k = 1; k <= 8; ++k) {
        (*DeviceBoxList)[k - 1]->setItemIndex(outputs[static_cast<std::size_t>(k - 1)].index);
        dialogs.files.push_back(QString::fromStdString(click.string()));
        form.btLoad1Click(form.findChild<TButton*>(QStringLiteral("btLoad%1").arg(k)));
    }
    test::TimedRecorder recorder(std::getenv("PULSE_SERVER"));
    recorder.start();
    const std::vector<Press> ours = bench::pressGo(form, presses);
    std::vector<std::unique_ptr<bench::NaivePlayer>> plain;
    for (const Output& o : outputs)
        plain.push_back(std::make_unique<bench::NaivePlayer>(click.string(), o.sink));
    const std::vector<Press> reference = pressPlain(plain, presses);
    test::processEventsFor(std::chrono::milliseconds(300));
    const auto r = recorder.stop();
    const auto parts = bench::bursts(r);
    const bench::Onsets x = bench::analyse(r, recorder, parts, 0, ours);
    const bench::Onsets y = bench::analyse(r, recorder, parts, ours.size(), reference);
    auto ms = [](double frames) { return frames / 48.0; };
    std::printf("%s\n", title);
    bench::row("median", ms(bench::median(x.skewFrames)), ms(bench::median(y.skewFrames)), "ms");
    bench::row("p95", ms(bench::percentile(x.skewFrames, 0.95)),
               ms(bench::percentile(y.skewFrames, 0.95)), "ms");
    bench::row("worst", ms(bench::percentile(x.skewFrames, 1.0)),
               ms(bench::percentile(y.skewFrames, 1.0)), "ms");
    bench::row("GO to sound, median", bench::median(x.goToSoundMs), bench::median(y.goToSoundMs),
               "ms");
    std::printf("   exactness: %d of %d starts began on the file's first sample; %zu of %d "
                "presses heard (reference %zu)\n",
                x.exactStarts, x.starts, x.skewFrames.size(), presses, y.skewFrames.size());
}

} // namespace

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    app.setTitle(QStringLiteral("Tambrel"));
    const int presses = argc > 1 ? std::atoi(argv[1]) : 20;
    test::freshSettings();
    const std::vector<QString> separate = loadSeparateCards();
    const QString loopModule = loadLoop();
    test::installRealEngine();

    const fs::path click = test::scratch("bench") / "click.wav";
    test::writeWav16(click, 48000, 1, test::ramp16(kClickFrames));

    std::printf("Start of eight tracks, one per rig output, %d presses each\n", presses);
    auto form = std::make_unique<TForm1>();
    test::Dialogs dialogs;
    for (int k = 1; k <= 8; ++k) {
        (*DeviceBoxList)[k - 1]->setItemIndex(kRigOutputIndex0 + k - 1);
        dialogs.files.push_back(QString::fromStdString(click.string()));
        form->btLoad1Click(form->findChild<TButton*>(QStringLiteral("btLoad%1").arg(k)));
    }

    test::TimedRecorder recorder(std::getenv("PULSE_SERVER"));
    if (!recorder.start()) {
        std::fprintf(stderr, "the rig's recorder did not start\n");
        return 1;
    }

    const std::vector<Press> ours = bench::pressGo(*form, presses);
    // The reference is made ready just before its presses: a pipeline left
    // prerolled on a quiet output for seconds may not sound for seconds.
    std::vector<std::unique_ptr<bench::NaivePlayer>> naive;
    for (int k = 1; k <= 8; ++k)
        naive.push_back(
            std::make_unique<bench::NaivePlayer>(click.string(), "rig_out" + std::to_string(k)));
    const std::vector<Press> reference = pressPlain(naive, presses);
    test::processEventsFor(std::chrono::milliseconds(300));
    const auto rec = recorder.stop();
    const auto found = bench::bursts(rec);
    // A naive pipeline left prerolled on a quiet output may not sound for
    // seconds after it is set playing; such presses leave no burst.
    const std::size_t referenceSounded =
        found.size() > ours.size() ? std::min(found.size() - ours.size(), reference.size()) : 0;
    const bench::Onsets a = bench::analyse(rec, recorder, found, 0, ours);
    const bench::Onsets b = bench::analyse(rec, recorder, found, ours.size(), reference);

    std::vector<double> costOurs, costRef;
    for (auto& p : ours)
        costOurs.push_back(p.uiCostMs);
    for (auto& p : reference)
        costRef.push_back(p.uiCostMs);

    auto ms = [](double frames) { return frames / 48.0; };
    std::printf("1. start skew (latest onset minus earliest, 8 outputs)\n");
    bench::row("median, frames", bench::median(a.skewFrames), bench::median(b.skewFrames), "smp");
    bench::row("p95, frames", bench::percentile(a.skewFrames, 0.95),
               bench::percentile(b.skewFrames, 0.95), "smp");
    bench::row("median", ms(bench::median(a.skewFrames)), ms(bench::median(b.skewFrames)), "ms");
    bench::row("p95", ms(bench::percentile(a.skewFrames, 0.95)),
               ms(bench::percentile(b.skewFrames, 0.95)), "ms");
    std::printf(
        "   exactness: %d of %d starts began on the file's first sample (reference %d of %d)\n",
        a.exactStarts, a.starts, b.exactStarts, b.starts);
    std::printf("   reference: %zu of %zu presses sounded within %d ms of being set playing\n",
                referenceSounded, reference.size(), kSlotMs);
    std::printf("2. GO to sound (the recorder puts each frame on the clock within 0.1 ms)\n");
    bench::row("median", bench::median(a.goToSoundMs), bench::median(b.goToSoundMs), "ms");
    bench::row("p95", bench::percentile(a.goToSoundMs, 0.95),
               bench::percentile(b.goToSoundMs, 0.95), "ms");
    std::printf("3. UI thread cost of GO ! with eight loaded tracks\n");
    bench::row("median", bench::median(costOurs), bench::median(costRef), "ms");
    bench::row("p95", bench::percentile(costOurs, 0.95), bench::percentile(costRef, 0.95), "ms");
    {
        // What one GO ! asks of the devices, the player's own updates and
        // what the event loop then runs of it included.
        form->btStopClick(form->btStop);
        test::processEventsFor(std::chrono::milliseconds(100));
        const std::uint64_t before = mm::deviceCommands();
        form->btGoClick(form->btGo);
        test::processEventsFor(std::chrono::milliseconds(100));
        std::printf("   commands to the devices per GO ! and track: %.1f\n",
                    static_cast<double>(mm::deviceCommands() - before) / 8);
        form->btStopClick(form->btStop);
    }

    // Continuation: STOP, then GO !, should go on from the very sample
    // after the last one heard. Ramps tell where each track is.
    {
        const fs::path ramp = test::scratch("bench") / "ramp3s.wav";
        test::writeWav16(ramp, 48000, 1, test::ramp16(3 * 48000));
        for (int k = 1; k <= 8; ++k) {
            dialogs.files.push_back(QString::fromStdString(ramp.string()));
            form->btLoad1Click(form->findChild<TButton*>(QStringLiteral("btLoad%1").arg(k)));
        }
        test::Recorder again;
        again.start();
        std::vector<double> errors, signedErrors;
        int exact = 0;
        for (int round = 0; round < 3; ++round) {
            form->btGoClick(form->btGo);
            test::processEventsFor(std::chrono::milliseconds(300));
            form->btStopClick(form->btStop);
            test::processEventsFor(std::chrono::milliseconds(200));
        }
        const auto r = again.stop();
        for (int ch = 0; ch < test::kRigChannels; ++ch) {
            const auto parts = test::stretches(r, ch, 2400, 0);
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                // The samples either side of the stop, its fades read out.
                const auto out = test::rampRun(r, ch, parts[i], test::kRigFadeFrames);
                const auto in = test::rampRun(r, ch, parts[i + 1], test::kRigFadeFrames);
                if (!out.found || !in.found)
                    continue;
                const int before = out.last;
                const int after = in.first;
                int error = (after - before - 1) % 30000; // the ramp wraps at 30000
                if (error > 15000)
                    error -= 30000;
                if (error < -15000)
                    error += 30000;
                errors.push_back(std::abs(error));
                signedErrors.push_back(error);
                exact += error == 0;
            }
        }
        std::printf("   continuation after STOP / GO !: %d of %zu resumes exact; |error| median "
                    "%.0f, p95 %.0f samples\n",
                    exact, errors.size(), bench::median(errors), bench::percentile(errors, 0.95));
        std::printf("   (signed median %.0f: above 0 skips ahead, below 0 repeats)\n",
                    bench::median(signedErrors));
    }

    // Cycles: a show is GO !, STOP, GO !, STOP... The eight tracks play one
    // ramp, so each recorded sample says where in the file its output is;
    // after each cycle the outputs should be at one place. The reference:
    // eight plain playbins paused and set playing in turn.
    {
        const int cycles = argc > 2 ? std::atoi(argv[2]) : 8;
        const fs::path ramp = test::scratch("bench") / "ramp20s.wav";
        test::writeWav16(ramp, 48000, 1, test::ramp16(20 * 48000));
        for (int k = 1; k <= 8; ++k) {
            dialogs.files.push_back(QString::fromStdString(ramp.string()));
            form->btLoad1Click(form->findChild<TButton*>(QStringLiteral("btLoad%1").arg(k)));
        }
        std::vector<std::unique_ptr<bench::NaivePlayer>> plain;
        for (int k = 1; k <= 8; ++k)
            plain.push_back(
                std::make_unique<bench::NaivePlayer>(ramp.string(), "rig_out" + std::to_string(k)));
        const int lengthsMs[] = {700, 260, 530, 90, 410, 330, 610, 150};
        auto worstOffsets = [&](const std::vector<std::int16_t>& r) {
            // After the first and after the last cycle: how far apart in the
            // file the outputs stopped.
            std::vector<double> worst;
            for (bool last : {false, true}) {
                int lo = INT32_MAX, hi = INT32_MIN;
                for (int ch = 0; ch < test::kRigChannels; ++ch) {
                    const auto parts = test::stretches(r, ch, 2400, 0);
                    if (parts.empty())
                        return std::vector<double>{};
                    const auto& part = last ? parts.back() : parts.front();
                    const int v = r[static_cast<std::size_t>((part.end - 1) * 8 + ch)];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                worst.push_back(hi - lo);
            }
            return worst;
        };
        std::vector<double> stopMs;
        test::Recorder ourRec;
        ourRec.start();
        for (int c = 0; c < cycles; ++c) {
            form->btGoClick(form->btGo);
            test::processEventsFor(std::chrono::milliseconds(lengthsMs[c % 8]));
            const auto t0 = Clock::now();
            form->btStopClick(form->btStop);
            stopMs.push_back(bench::sinceStart(Clock::now(), t0));
            test::processEventsFor(std::chrono::milliseconds(250));
        }
        const auto ourOffsets = worstOffsets(ourRec.stop());
        std::vector<double> plainStopMs;
        test::Recorder plainRec;
        plainRec.start();
        for (int c = 0; c < cycles; ++c) {
            for (auto& n : plain)
                n->play();
            test::processEventsFor(std::chrono::milliseconds(lengthsMs[c % 8]));
            const auto t0 = Clock::now();
            for (auto& n : plain)
                n->preroll();
            plainStopMs.push_back(bench::sinceStart(Clock::now(), t0));
            test::processEventsFor(std::chrono::milliseconds(250));
        }
        const auto plainOffsets = worstOffsets(plainRec.stop());
        std::printf("   %d STOP / GO ! cycles, 8 outputs of one file: where they stopped, "
                    "latest minus earliest\n",
                    cycles);
        auto at = [](const std::vector<double>& v, std::size_t i) { return v.empty() ? -1 : v[i]; };
        std::printf("  %-44s %9.0f smp   reference %9.0f smp\n", "after the first cycle",
                    at(ourOffsets, 0), at(plainOffsets, 0));
        std::printf("  %-44s %9.0f smp   reference %9.0f smp\n", "after the last cycle",
                    at(ourOffsets, 1), at(plainOffsets, 1));
        bench::row("STOP of eight tracks, median", bench::median(stopMs),
                   bench::median(plainStopMs), "ms");
        bench::row("STOP of eight tracks, worst", bench::percentile(stopMs, 1.0),
                   bench::percentile(plainStopMs, 1.0), "ms");
        if (ourOffsets.empty() || plainOffsets.empty())
            std::printf("   (-1: an output was not heard at all)\n");
    }

    // 4. Separate cards: one stream each, started by one GO !. The
    // reference: eight prerolled playbins on the same outputs, set playing
    // in turn.
    {
        std::vector<Output> outputs;
        for (int k = 1; k <= 8; ++k)
            outputs.push_back({kSeparateIndex0 + k - 1, "sep" + std::to_string(k)});
        acrossCards(*form, dialogs, click, presses, outputs,
                    "4. separate cards: eight streams, one GO ! (start skew, 8 outputs)");
    }
    // 5. A card of unequal latency: output 8 reached through a tunnel back
    // into the rig, which holds ten times what a local card holds.
    if (const int loop = test::outputNamed("Loop8"); loop >= 0) {
        std::vector<Output> outputs;
        for (int k = 1; k <= 7; ++k)
            outputs.push_back({kRigOutputIndex0 + k - 1, "rig_out" + std::to_string(k)});
        outputs.push_back({loop, "loop8"});
        acrossCards(*form, dialogs, click, presses, outputs,
                    "5. unequal latency: seven outputs of the card and one tunnel (start skew)");
    } else {
        std::printf("5. unequal latency: the tunnel is not listed\n");
    }
    for (int k = 1; k <= 8; ++k)
        (*DeviceBoxList)[k - 1]->setItemIndex(kRigOutputIndex0 + k - 1);

    // 6. Open plus routing.
    std::printf("6. open plus routing (median of 5)\n");
    const fs::path longWav = test::scratch("bench") / "ten-minutes.wav";
    test::writeWav(longWav, 48000, 2, 16, false, test::tone(440, 600, 48000, 0.2));
    const fs::path midi = test::scratch("bench") / "tune.mid";
    test::writeMidi(midi, 5.0);
    const fs::path cd = test::scratch("bench") / "cd-rate.wav";
    test::writeWav(cd, 44100, 2, 16, false, test::tone(440, 5, 44100, 0.2));
    for (const auto& [name, path] :
         {std::pair{"10-minute 48 kHz stereo WAV", longWav}, std::pair{"MIDI file", midi},
          std::pair{"44.1 kHz WAV on a 48 kHz output", cd}}) {
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            const auto t0 = Clock::now();
            form->MPLoader(form->MediaPlayer1, kRigOutputIndex0,
                           QString::fromStdString(path.string()));
            times.push_back(bench::sinceStart(Clock::now(), t0));
        }
        bench::row(name, bench::median(times), 0, "ms");
    }
    form.reset();
    for (const QString& m : separate)
        test::pactl({"unload-module", m});
    test::pactl({"unload-module", loopModule});
    return 0;
}
