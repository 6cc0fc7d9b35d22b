// How soon what the user does is heard: GO ! to sound, STOP to silence, and
// a change of an output's volume in the server to the recorded level
// following it. Beside prerolled playbins and gst-play-1.0, each holding a
// short and a long buffer in the server, all in the same run and on the
// recorder's own clock.
//   bench_latency [PRESSES (20)] [VOLUME_CHANGES (20)]

#include "BenchSupport.h"
#include "GstPlay.h"
#include "Presses.h"
#include "deck/Unit1.h"
#include "platform/widgets/Application.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/TimedRecorder.h"
#include "support/Wav.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bench::Clock;

namespace {

constexpr int kOnMs = 300;                // playing, between GO ! and STOP
constexpr int kOffMs = 400;               // quiet, between STOP and the next GO !
constexpr int kVolumeEveryMs = 400;       // between volume changes
constexpr int kVolumeOutput = 3;          // the output whose volume is changed
constexpr int kThreshold = 64;            // the tone's amplitude is 16384
constexpr std::int64_t kQuietFrames = 48; // 1 ms below it on every output is silence
constexpr int kToneHz = 400;
// The recorder can place a frame a few milliseconds before the moment it
// was made (the rig's card renders ahead of its clock); what follows a
// press is looked for from this long before it.
constexpr double kLeadMs = 30;
constexpr std::int64_t kPeriod = 48000 / kToneHz;

double nowMs()
{
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

struct Event {
    double atMs; // on the steady clock
    bool go;     // GO ! (or a louder volume), else STOP (or a softer one)
};

struct Latencies {
    std::vector<double> go, stop;
};

int sampleAt(const std::vector<std::int16_t>& rec, std::int64_t f, int ch)
{
    return std::abs(rec[static_cast<std::size_t>(f * test::kRigChannels + ch)]);
}

// For each GO !, the first sound on any output that was silent just before;
// for each STOP, when the last output that still sounded fell silent.
// Neither counts past the next press.
Latencies transport(const std::vector<std::int16_t>& rec, const test::TimedRecorder& timing,
                    const std::vector<Event>& events)
{
    Latencies out;
    const auto frames = static_cast<std::int64_t>(rec.size() / test::kRigChannels);
    const double frame0 = timing.renderedAtMs(0);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        const double untilMs = i + 1 < events.size() ? events[i + 1].atMs : e.atMs + kOnMs;
        const auto from =
            std::max<std::int64_t>(0, static_cast<std::int64_t>((e.atMs - kLeadMs - frame0) * 48));
        const auto until =
            std::min<std::int64_t>(frames, static_cast<std::int64_t>((untilMs - frame0) * 48));
        std::int64_t found = -1;
        for (int ch = 0; ch < test::kRigChannels; ++ch) {
            std::int64_t quiet = 0, at = -1;
            // The state before the change seen first: 4 quiet frames (the
            // tone never has them), or one loud.
            bool armed = false;
            for (std::int64_t f = from; f < until && at < 0; ++f) {
                const bool loud = sampleAt(rec, f, ch) > kThreshold;
                quiet = loud ? 0 : quiet + 1;
                if (e.go) {
                    armed = armed || quiet >= 4;
                    if (armed && loud)
                        at = f;
                } else {
                    armed = armed || loud;
                    if (armed && quiet == kQuietFrames)
                        at = f - kQuietFrames + 1;
                }
            }
            if (at >= 0)
                found = found < 0 ? at : e.go ? std::min(found, at) : std::max(found, at);
        }
        if (std::getenv("BENCH_VERBOSE"))
            std::printf("   %s at %.1f ms: %.1f ms\n", e.go ? "GO" : "STOP", e.atMs - frame0,
                        found < 0 ? -1.0 : timing.renderedAtMs(found) - e.atMs);
        if (found >= 0)
            (e.go ? out.go : out.stop).push_back(timing.renderedAtMs(found) - e.atMs);
    }
    return out;
}

// For each volume change, when the level of `ch` had gone a tenth of the
// way to its new one: louder, the first sample above that; softer, the
// first of a whole period below it.
std::vector<double> volumeHeard(const std::vector<std::int16_t>& rec,
                                const test::TimedRecorder& timing, const std::vector<Event>& events,
                                int ch)
{
    std::vector<double> out;
    const auto frames = static_cast<std::int64_t>(rec.size() / test::kRigChannels);
    const double frame0 = timing.renderedAtMs(0);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        const double untilMs = i + 1 < events.size() ? events[i + 1].atMs : e.atMs + kVolumeEveryMs;
        const auto at = static_cast<std::int64_t>((e.atMs - kLeadMs - frame0) * 48);
        const auto until =
            std::min<std::int64_t>(frames, static_cast<std::int64_t>((untilMs - frame0) * 48));
        if (at < 20 * 48 || at >= frames)
            continue;
        int before = 0; // the level over the 20 ms before the window
        for (std::int64_t f = at - 20 * 48; f < at; ++f)
            before = std::max(before, sampleAt(rec, f, ch));
        if (before < 4 * kThreshold)
            continue; // not sounding
        // The server's volume is cubic: 50 % is an eighth of full.
        const double after = e.go ? before * 8.0 : before / 8.0;
        const double mark = before + 0.1 * (after - before);
        std::int64_t found = -1;
        for (std::int64_t f = at; f + kPeriod < until && found < 0; ++f) {
            if (e.go) {
                if (sampleAt(rec, f, ch) > mark)
                    found = f;
            } else {
                int most = 0;
                for (std::int64_t g = f; g < f + kPeriod; ++g)
                    most = std::max(most, sampleAt(rec, g, ch));
                if (most < mark)
                    found = f;
            }
        }
        if (std::getenv("BENCH_VERBOSE"))
            std::printf("   volume %s at %.1f ms: %.1f ms\n", e.go ? "up" : "down", e.atMs - frame0,
                        found < 0 ? -1.0 : timing.renderedAtMs(found) - e.atMs);
        if (found < 0)
            continue;
        out.push_back(timing.renderedAtMs(found) - e.atMs);
    }
    return out;
}

// The server's volume of one sink, set on a connection held open, so what
// is timed is the change and not a pactl starting up.
class Volume {
public:
    Volume()
    {
        loop_ = pa_threaded_mainloop_new();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "bench volume");
        pa_context_set_state_callback(
            context_,
            [](pa_context*, void* loop) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
            },
            loop_);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
        pa_threaded_mainloop_start(loop_);
        pa_threaded_mainloop_lock(loop_);
        for (;;) {
            const pa_context_state_t s = pa_context_get_state(context_);
            if (s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s))
                break;
            pa_threaded_mainloop_wait(loop_);
        }
        ready_ = pa_context_get_state(context_) == PA_CONTEXT_READY;
        pa_threaded_mainloop_unlock(loop_);
    }
    ~Volume()
    {
        pa_threaded_mainloop_stop(loop_);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;
    bool ready() const { return ready_; }

    // Sets the sink to `percent` and returns when the change was sent.
    double set(const std::string& sink, int percent)
    {
        pa_cvolume v;
        pa_cvolume_set(&v, 1, static_cast<pa_volume_t>(PA_VOLUME_NORM * percent / 100));
        pa_threaded_mainloop_lock(loop_);
        const double sent = nowMs();
        pa_operation* op =
            pa_context_set_sink_volume_by_name(context_, sink.c_str(), &v, nullptr, nullptr);
        pa_threaded_mainloop_unlock(loop_);
        if (op)
            pa_operation_unref(op);
        return sent;
    }

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool ready_ = false;
};

// GO ! and STOP `presses` times by `go` and `stop`, each timed as it began.
std::vector<Event> cycle(int presses, const std::function<void()>& go,
                         const std::function<void()>& stop)
{
    std::vector<Event> events;
    for (int i = 0; i < presses; ++i) {
        events.push_back({nowMs(), true});
        go();
        test::processEventsFor(std::chrono::milliseconds(kOnMs));
        events.push_back({nowMs(), false});
        stop();
        test::processEventsFor(std::chrono::milliseconds(kOffMs));
    }
    return events;
}

// The output's volume set to 50 % and back to 100 %, `changes` times.
std::vector<Event> changeVolume(Volume& volume, int changes)
{
    const std::string sink = "rig_out" + std::to_string(kVolumeOutput);
    std::vector<Event> events;
    for (int i = 0; i < changes; ++i) {
        const bool louder = i % 2 == 1;
        events.push_back({volume.set(sink, louder ? 100 : 50), louder});
        test::processEventsFor(std::chrono::milliseconds(kVolumeEveryMs));
    }
    volume.set(sink, 100);
    test::processEventsFor(std::chrono::milliseconds(kVolumeEveryMs));
    return events;
}

struct Column {
    std::string name;
    Latencies transport;
    std::vector<double> volume;
    bool hasVolume = false;
};

void printRow(const char* what, const std::vector<Column>& columns,
              const std::function<const std::vector<double>*(const Column&)>& pick, double p)
{
    std::printf("  %-26s", what);
    for (const Column& c : columns) {
        const std::vector<double>* v = pick(c);
        if (!v || v->empty())
            std::printf(" %12s", "-");
        else
            std::printf(" %12.1f", bench::percentile(*v, p));
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    app.setTitle(QStringLiteral("Tambrel"));
    const int presses = argc > 1 ? std::atoi(argv[1]) : 20;
    const int changes = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::vector<int> holds = bench::referenceHolds();
    test::freshSettings();
    test::installRealEngine();
    test::pactl({"set-sink-volume", QStringLiteral("rig_out%1").arg(kVolumeOutput), "100%"});

    // Long enough for every side's playing, which goes on from where it stopped.
    const int toneSeconds = (presses * kOnMs + changes * kVolumeEveryMs) / 1000 + 30;
    const fs::path tone = test::scratch("bench") / "tone.wav";
    test::writeWav16(tone, 48000, 1, test::tone16(kToneHz, toneSeconds, 48000, 0.5));

    TForm1 form;
    test::Dialogs dialogs;
    for (int k = 1; k <= 8; ++k) {
        (*DeviceBoxList)[k - 1]->setItemIndex(k);
        dialogs.files.push_back(QString::fromStdString(tone.string()));
        form.btLoad1Click(form.findChild<TButton*>(QStringLiteral("btLoad%1").arg(k)));
    }
    Volume volume;
    if (!volume.ready())
        std::printf("   (no connection to the server: volume changes are not measured)\n");

    // Each side on a recording of its own: the recorder places frames by
    // the earliest reading of the whole recording, and one side's streams
    // would move every other side's frames too.
    std::vector<Column> columns;
    struct Side {
        std::vector<Event> transport, volume;
    };
    auto measure = [&](const std::string& name, const std::function<Side()>& run) {
        test::TimedRecorder recorder(std::getenv("PULSE_SERVER"));
        if (!recorder.start()) {
            std::printf("   (the rig's recorder did not start: %s is not measured)\n",
                        name.c_str());
            return;
        }
        const Side side = run();
        test::processEventsFor(std::chrono::milliseconds(300));
        const auto rec = recorder.stop();
        if (std::getenv("BENCH_VERBOSE"))
            std::printf("  %s\n", name.c_str());
        Column c{name, transport(rec, recorder, side.transport), {}, !side.volume.empty()};
        if (c.hasVolume)
            c.volume = volumeHeard(rec, recorder, side.volume, kVolumeOutput - 1);
        columns.push_back(std::move(c));
    };

    measure("ours", [&] {
        Side ours;
        ours.transport = cycle(
            presses, [&] { form.btGoClick(form.btGo); }, [&] { form.btStopClick(form.btStop); });
        form.btGoClick(form.btGo);
        test::processEventsFor(std::chrono::milliseconds(kVolumeEveryMs));
        if (volume.ready())
            ours.volume = changeVolume(volume, changes);
        form.btStopClick(form.btStop);
        test::processEventsFor(std::chrono::milliseconds(kOffMs));
        return ours;
    });
    for (int hold : holds)
        measure("playbin " + std::to_string(hold), [&] {
            // Made ready just before its presses: a pipeline left prerolled
            // on a quiet output for seconds may not sound for seconds.
            std::vector<std::unique_ptr<bench::NaivePlayer>> plain;
            for (int k = 1; k <= 8; ++k)
                plain.push_back(std::make_unique<bench::NaivePlayer>(
                    tone.string(), "rig_out" + std::to_string(k), hold));
            Side side;
            side.transport = cycle(
                presses,
                [&] {
                    for (auto& p : plain)
                        p->play();
                },
                [&] {
                    for (auto& p : plain)
                        p->preroll();
                });
            return side;
        });
    for (int hold : holds)
        measure("gst-play " + std::to_string(hold), [&] {
            std::vector<std::unique_ptr<bench::GstPlay>> players;
            for (int k = 1; k <= 8; ++k)
                players.push_back(std::make_unique<bench::GstPlay>(
                    tone.string(), "rig_out" + std::to_string(k), hold));
            // They start playing on their own; a space pauses each.
            test::processEventsFor(std::chrono::milliseconds(1500));
            auto space = [&] {
                for (auto& p : players)
                    p->space();
            };
            Side side;
            if (volume.ready())
                side.volume = changeVolume(volume, changes);
            space();
            test::processEventsFor(std::chrono::milliseconds(kOffMs));
            side.transport = cycle(presses, space, space);
            return side;
        });
    test::pactl({"set-sink-volume", QStringLiteral("rig_out%1").arg(kVolumeOutput), "100%"});

    std::printf("7. what the user does, heard: eight outputs of a tone, %d GO ! / STOP, %d volume "
                "changes of output %d (ms, on the recorder's clock)\n",
                presses, changes, kVolumeOutput);
    std::printf(
        "   our card's hold (TAMBREL_HOLD_MS): %d ms; the references hold what their names say\n",
        bench::holdMs());
    std::printf("  %-26s", "");
    for (const Column& c : columns)
        std::printf(" %12s", c.name.c_str());
    std::printf("\n");
    auto go = [](const Column& c) { return &c.transport.go; };
    auto stop = [](const Column& c) { return &c.transport.stop; };
    auto vol = [](const Column& c) { return c.hasVolume ? &c.volume : nullptr; };
    printRow("GO ! to sound, median", columns, go, 0.5);
    printRow("GO ! to sound, p95", columns, go, 0.95);
    printRow("STOP to silence, median", columns, stop, 0.5);
    printRow("STOP to silence, p95", columns, stop, 0.95);
    printRow("volume to heard, median", columns, vol, 0.5);
    printRow("volume to heard, p95", columns, vol, 0.95);
    std::printf("  %-26s", "heard: GO / STOP / volume");
    for (const Column& c : columns) {
        char cell[40];
        std::snprintf(cell, sizeof cell, "%zu/%zu/%zu", c.transport.go.size(),
                      c.transport.stop.size(), c.volume.size());
        std::printf(" %12s", cell);
    }
    std::printf("\n");
    std::printf("   (GO !: the first sound on any output; STOP: every output silent, our 5 ms\n"
                "    fade included; volume: 50 %% and back to 100 %% set on the output in the\n"
                "    server, timed from when it was sent, until the level had gone a tenth of\n"
                "    the way; playbins: prerolled, set playing and paused in turn; gst-play-1.0:\n"
                "    its space key, pressed on each in turn. Each column has a recording of its\n"
                "    own; the recorder can place a frame before the moment it was made, so a\n"
                "    figure below 0 is that recording's own error, and a volume change heard\n"
                "    before it was sent shows how large it is)\n");
    return 0;
}
