// The player's whole process stopped (SIGSTOP) for a while and continued,
// as a machine under load may stop it: is a hole heard, and how long is the
// longest stop that leaves none? Eight tracks play a ramp, so every sample
// says where in the file it is. Ours (this very process, stopped by a child
// of its own) beside eight gst-play-1.0 holding a short and a long buffer,
// each stopped the same way, in the same run.
//   bench_stall [REPEATS (3)]

#include "BenchSupport.h"
#include "GstPlay.h"
#include "deck/Unit1.h"
#include "platform/widgets/Application.h"
#include "support/Rig.h"
#include "support/TestEnv.h"
#include "support/TimedRecorder.h"
#include "support/Wav.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Plays a ramp on eight outputs, freezes the playing process for set lengths while recording, and
// works out from the sample values what each stop did to the sound. One driver function serves
// every player through callbacks that start, stop and finish it, then passes the recording and the
// stop times to the analysis, which returns one finding per stop in the same order. The results
// are kept until all players have run, then printed as a table with the longest harmless stop for
// each.
constexpr int kStopsMs[] = {20, 40, 60, 80, 100, 150, 200, 300};
constexpr int kBetweenMs = 700; // playing on between stops, so every hold fills again
// Each stop's stretch of the recording opens this long before the stop and closes this long before
// the next, which leaves room for small errors in matching times to frames.
constexpr double kMarginMs = 50;

// These times are matched with the recorder's own, so both must be on the same clock.
double nowMs()
{
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// Called in the forked child, where clock_gettime is among the calls allowed.
double monotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Stops this process for `ms` and continues it: a child does both, once the
// kernel says every thread of ours has stopped. Returns how long we stood.
double stopSelfFor(int ms)
{
    // The child measures the stop and sends the result back through this pipe.
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    const pid_t self = getpid();
    char statPath[64];
    // The path is made before the fork, because snprintf is not among the calls allowed in the
    // child.
    std::snprintf(statPath, sizeof statPath, "/proc/%d/stat", static_cast<int>(self));
    const pid_t child = fork();
    if (child == 0) {
        // Only what may be called after a fork of a threaded process.
        kill(self, SIGSTOP);
        // The tries are bounded: if the stopped state is never seen, the child still goes on to
        // the wait and the SIGCONT, so this process is not left standing.
        for (int i = 0; i < 10000; ++i) {
            char buf[512];
            const int fd = open(statPath, O_RDONLY);
            const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
            if (fd >= 0)
                close(fd);
            // In "123 (a b) T" the last ')' is at 8 and the state at 10. A failed read gives n =
            // -1, which skips the search and fails the test below, so the file is simply tried
            // again.
            ssize_t paren = n - 1;
            while (paren > 0 && buf[paren] != ')')
                --paren;
            if (n > 0 && paren + 2 < n && buf[paren + 2] == 'T')
                break;
        }
        // The clock starts after the check above, so the time spent waiting for the threads to
        // stop is not part of the result.
        const double from = monotonicMs();
        // The nanoseconds must stay below one second, hence the split: 300 ms becomes 0 s and
        // 300,000,000 ns.
        const timespec wait{ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&wait, nullptr);
        const double stood = monotonicMs() - from;
        kill(self, SIGCONT);
        (void)!write(fds[1], &stood, sizeof stood);
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise run or be written a second time.
        _exit(0);
    }
    // With our write end closed, a child that ended without writing gives end of file below
    // instead of a read that waits forever.
    close(fds[1]);
    double stood = 0;
    if (child > 0) {
        // Waiting before reading cannot lock up, since one double fits in the pipe without a
        // reader. A failed fork or a short read gives 0.
        waitpid(child, nullptr, 0);
        if (read(fds[0], &stood, sizeof stood) != sizeof stood)
            stood = 0;
    }
    close(fds[0]);
    return stood;
}

struct Stop {
    int askedMs;
    double atMs; // on the steady clock
    double stoodMs;
};

// What each stop left on the recording: its longest silence inside the
// ramp on any output, and the most samples of the ramp skipped or repeated
// where it went on (none skipped after a hole: it went on late).
struct Heard {
    double holeMs = 0;
    int skipped = 0, repeated = 0;
    bool clean() const { return holeMs == 0 && skipped == 0 && repeated == 0; }
};

int next(int v)
{
    // 29999 goes to 30000 and 30000 back to 1. As 0 is not a value of the ramp, a zero in the
    // recording can be taken as silence.
    return v % 30000 + 1; // the ramp's values run 1..30000
}

std::vector<Heard> listen(const std::vector<std::int16_t>& rec, const test::TimedRecorder& timing,
                          const std::vector<Stop>& stops, double endMs)
{
    std::vector<Heard> out(stops.size());
    const auto frames = static_cast<std::int64_t>(rec.size() / test::kRigChannels);
    const double frame0 = timing.renderedAtMs(0);
    auto frameAt = [&](double ms) {
        // At 48 frames a millisecond, 100 ms after the first frame is frame 4800. The clamp keeps
        // times outside the recording from indexing past its ends.
        return std::clamp<std::int64_t>(static_cast<std::int64_t>((ms - frame0) * 48), 0, frames);
    };
    auto at = [&](std::int64_t f, int ch) {
        return static_cast<int>(rec[static_cast<std::size_t>(f * test::kRigChannels + ch)]);
    };
    for (std::size_t i = 0; i < stops.size(); ++i) {
        const std::int64_t from = frameAt(stops[i].atMs - kMarginMs);
        // With stops at 1500 and 2220 ms, the first stretch runs from 1450 to 2170. The last one
        // ends before the players are told to finish, so their closing silence is not taken for a
        // hole.
        const std::int64_t to =
            frameAt(i + 1 < stops.size() ? stops[i + 1].atMs - kMarginMs : endMs - kMarginMs);
        for (int ch = 0; ch < test::kRigChannels; ++ch) {
            std::int64_t silent = 0;
            int last = 0; // the last sample of the ramp heard
            for (std::int64_t f = from; f < to; ++f) {
                const int v = at(f, ch);
                if (v == 0) {
                    ++silent;
                    continue;
                }
                // Silence counts only when the ramp was heard before it and goes on after it
                // within this stretch; 960 silent frames make 20 ms. Zeros before the first sound
                // are passed over.
                if (last != 0 && silent > 0)
                    out[i].holeMs = std::max(out[i].holeMs, static_cast<double>(silent) / 48.0);
                // The comparison is with the last sample before any silence, so a hole after which
                // the ramp simply goes on late has no skipped or repeated samples.
                if (last != 0 && v != next(last)) {
                    // The ramp wraps every 30000 samples: a jump is read as
                    // the shorter way round.
                    const int ahead = ((v - next(last)) % 30000 + 30000) % 30000;
                    // After 100, a 581 is 480 ahead of the expected 101, so 480 were skipped. A 51
                    // is 50 behind, which comes out as 29950 and is read as 50 repeated. Across
                    // the wrap, 29990 then 5 gives 14 skipped.
                    if (ahead < 15000)
                        out[i].skipped = std::max(out[i].skipped, ahead);
                    else
                        out[i].repeated = std::max(out[i].repeated, 30000 - ahead);
                    if (std::getenv("BENCH_VERBOSE"))
                        std::printf("   stop %zu (%d ms), output %d: %d then %d after %lld "
                                    "silent frames\n",
                                    i + 1, stops[i].askedMs, ch + 1, last, v,
                                    static_cast<long long>(silent));
                }
                silent = 0;
                last = v;
            }
        }
    }
    return out;
}

// heard[i] belongs to stops[i]. Both stay empty when the recorder did not start, and the table
// then shows "-".
struct Result {
    std::string name;
    std::vector<Stop> stops;
    std::vector<Heard> heard;
};

// Plays, stops `stopFor` each length `repeats` times, and listens.
Result run(const std::string& name, int repeats, const std::function<void()>& start,
           const std::function<double(int)>& stopFor, const std::function<void()>& finish)
{
    Result r{name, {}, {}};
    test::TimedRecorder recorder(std::getenv("PULSE_SERVER"));
    if (!recorder.start()) {
        std::printf("   (the rig's recorder did not start: %s is not measured)\n", name.c_str());
        return r;
    }
    start();
    test::processEventsFor(std::chrono::milliseconds(1500));
    for (int rep = 0; rep < repeats; ++rep)
        for (int ms : kStopsMs) {
            // Taken before the stop is asked for, so the whole stop lies after it.
            const double at = nowMs();
            const double stood = stopFor(ms);
            r.stops.push_back({ms, at, stood});
            test::processEventsFor(std::chrono::milliseconds(kBetweenMs));
        }
    // This must come before finish(), because it bounds the last stretch that is listened to.
    const double endMs = nowMs();
    finish();
    test::processEventsFor(std::chrono::milliseconds(300));
    const auto rec = recorder.stop();
    r.heard = listen(rec, recorder, r.stops, endMs);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    const int repeats = std::max(1, argc > 1 ? std::atoi(argv[1]) : 3);
    test::freshSettings();
    test::installRealEngine();

    int perRoundMs = 0;
    for (int ms : kStopsMs)
        perRoundMs += ms + kBetweenMs;
    // The lengths add up to 950 ms and the eight pauses to 5600, so a round is 6550 ms. Three
    // rounds give 19 s after the division, and 15 s more cover start-up and delays, so that the
    // ramp outlasts the stops.
    const int seconds = repeats * perRoundMs / 1000 + 15;
    const fs::path ramp = test::scratch("bench") / "ramp.wav";
    test::writeWav16(ramp, 48000, 1, test::ramp16(static_cast<std::size_t>(seconds) * 48000));

    std::vector<Result> results;
    {
        // The form lives only in this block, so it is gone before the reference players start.
        TForm1 form;
        test::Dialogs dialogs;
        for (int k = 1; k <= 8; ++k) {
            (*DeviceBoxList)[k - 1]->setItemIndex(k);
            dialogs.files.push_back(QString::fromStdString(ramp.string()));
            form.btLoad1Click(form.findChild<TButton*>(QStringLiteral("btLoad%1").arg(k)));
        }
        results.push_back(run(
            "ours", repeats, [&] { form.btGoClick(form.btGo); }, stopSelfFor,
            [&] { form.btStopClick(form.btStop); }));
    }
    for (int hold : bench::referenceHolds()) {
        // Declared outside the callbacks because start fills it, the stop signals its processes
        // and finish empties it.
        std::vector<std::unique_ptr<bench::GstPlay>> players;
        results.push_back(run(
            "gst-play " + std::to_string(hold), repeats,
            [&] {
                for (int k = 1; k <= 8; ++k)
                    players.push_back(std::make_unique<bench::GstPlay>(
                        ramp.string(), "rig_out" + std::to_string(k), hold));
            },
            [&](int ms) {
                // Timed from before the first SIGSTOP to after the last SIGCONT, so signalling all
                // eight is included. This process keeps running meanwhile, unlike in stopSelfFor.
                const double from = nowMs();
                for (auto& p : players)
                    kill(p->pid(), SIGSTOP);
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                for (auto& p : players)
                    kill(p->pid(), SIGCONT);
                return nowMs() - from;
            },
            [&] { players.clear(); }));
    }

    std::printf("8. stalls: eight tracks of a ramp; the player's process stopped (SIGSTOP) for d "
                "ms and continued, %d times each\n",
                repeats);
    std::printf(
        "   our card's hold (TAMBREL_HOLD_MS): %d ms; the references hold what their names say\n",
        bench::holdMs());
    std::printf("  %-8s", "d (ms)");
    for (const Result& r : results)
        std::printf(" %-30s", r.name.c_str());
    std::printf("\n");
    // True only if this length was tried at least once and every repeat of it left the ramp whole;
    // without the first condition a player that was not measured would pass.
    auto clean = [](const Result& r, int ms) {
        bool any = false;
        for (std::size_t i = 0; i < r.heard.size(); ++i)
            if (r.stops[i].askedMs == ms)
                any = true;
        for (std::size_t i = 0; i < r.heard.size(); ++i)
            if (r.stops[i].askedMs == ms && !r.heard[i].clean())
                return false;
        return any;
    };
    for (int ms : kStopsMs) {
        std::printf("  %-8d", ms);
        for (const Result& r : results) {
            int holes = 0, n = 0, skipped = 0, repeated = 0;
            double longest = 0;
            for (std::size_t i = 0; i < r.heard.size(); ++i) {
                if (r.stops[i].askedMs != ms)
                    continue;
                ++n;
                holes += r.heard[i].holeMs > 0;
                // The table shows the worst case over the repeats: the longest hole, the most
                // skipped and the most repeated may come from different stops.
                longest = std::max(longest, r.heard[i].holeMs);
                skipped = std::max(skipped, r.heard[i].skipped);
                repeated = std::max(repeated, r.heard[i].repeated);
            }
            std::string cell;
            char piece[64];
            if (n == 0)
                cell = "-";
            else if (holes == 0)
                cell = "no hole";
            else {
                std::snprintf(piece, sizeof piece, "%d of %d, %.1f ms", holes, n, longest);
                cell = piece;
            }
            if (skipped > 0) {
                std::snprintf(piece, sizeof piece, ", %d skipped", skipped);
                cell += piece;
            }
            if (repeated > 0) {
                std::snprintf(piece, sizeof piece, ", %d repeated", repeated);
                cell += piece;
            }
            std::printf(" %-30s", cell.c_str());
        }
        std::printf("\n");
    }
    std::printf("  %-8s", "longest");
    for (const Result& r : results) {
        int longest = -1;
        // The search ends at the first length that did harm, so kStopsMs must stay in rising
        // order. If 20, 40 and 80 are whole but 60 is not, the answer is 40.
        for (int ms : kStopsMs) {
            if (!clean(r, ms))
                break;
            longest = ms;
        }
        char cell[64];
        if (longest < 0)
            std::snprintf(cell, sizeof cell, "under %d ms", kStopsMs[0]);
        else
            std::snprintf(cell, sizeof cell, "%d ms%s", longest,
                          longest == kStopsMs[std::size(kStopsMs) - 1] ? " or more" : "");
        std::printf(" %-30s", cell);
    }
    std::printf("\n");
    // Starting from 0 means that stops shorter than asked do not show as a negative excess.
    double over = 0;
    for (const Result& r : results)
        for (const Stop& s : r.stops)
            over = std::max(over, s.stoodMs - s.askedMs);
    std::printf(
        "   (\"k of n, L ms\": a hole, silence inside the ramp on an output, after k of the\n"
        "    n stops, the longest L; \"S skipped\": at most S samples of the ramp missing\n"
        "    where it went on (a hole without them went on late); \"longest\": the\n"
        "    longest stop that, with every shorter one, left the ramp whole. Each stop\n"
        "    lasted at most %.1f ms longer than asked)\n",
        over);
    return 0;
}
