/*
 * Runs private sound servers through scripts, records what their outputs play and measures the
 * recording. Recorder takes its samples from a parec process or, where TAMBREL_PWRIG is set, from
 * a PwRecorder; either way they come out interleaved, 8 to a frame. stretches() finds roughly
 * where a channel sounds, and rampRun() takes one such stretch and settles its exact edges by
 * comparing samples. analyse() gives onset and frequency for plain tones.
 */
#include "support/Rig.h"

#include "platform/multimedia/card/MixCore.h"
#include "platform/multimedia/mmsystem.h"

#include "support/PwRecorder.h"
#include "support/TestEnv.h"

#include <QThread>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace test {

namespace {

bool rigScript(const char* script, const char* command, const std::filesystem::path& dir)
{
    QProcess p;
    p.start(QStringLiteral(TAMBREL_SOURCE_DIR "/scripts/") + QString::fromLatin1(script),
            {QString::fromLatin1(command), QString::fromStdString(dir.string())});
    // Its own bounds come first (a private PipeWire may take up to 30 s to
    // come up on a loaded machine); what it said goes with a failure.
    const bool ok = p.waitForFinished(60000) && p.exitCode() == 0;
    if (!ok)
        std::fprintf(stderr, "%s %s: %s\n", script, command,
                     p.readAllStandardError().toStdString().c_str());
    return ok;
}

} // namespace

int outputNamed(const char* description)
{
    // The comparison is exact, and the first of several outputs with the same name is taken.
    for (UINT n = 0; n < waveOutGetNumDevs(); ++n) {
        WAVEOUTCAPSA caps{};
        waveOutGetDevCapsA(n, &caps, sizeof caps);
        if (std::strcmp(caps.szPname, description) == 0)
            return static_cast<int>(n);
    }
    return -1;
}

QString pactl(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("pactl"), args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

OwnRig::OwnRig(const std::string& name, Kind kind) : dir_(scratch(name)), kind_(kind)
{
    start();
}

OwnRig::~OwnRig()
{
    resume();
    stop();
}

bool OwnRig::start()
{
    return rigScript(kind_ == Kind::PipeWire ? "pwrig.sh" : "soundrig.sh", "start", dir_);
}

bool OwnRig::stop()
{
    // A process held by SIGSTOP does not act on an ordinary request to end, so it is woken before
    // the script runs.
    resume();
    return rigScript(kind_ == Kind::PipeWire ? "pwrig.sh" : "soundrig.sh", "stop", dir_);
}

// The server's process; on PipeWire, the graph's daemon.
pid_t OwnRig::pid() const
{
    std::ifstream in(dir_ / (kind_ == Kind::PipeWire ? "pipewire.pid" : "pid"));
    // Without a readable file this stays 0, which stall() and resume() must refuse: kill() with 0
    // signals the caller's own process group. The file is read at each call, since a restarted
    // server has a new id.
    pid_t pid = 0;
    in >> pid;
    return pid;
}

void OwnRig::stall()
{
    if (const pid_t p = pid(); p > 0 && ::kill(p, SIGSTOP) == 0)
        stalled_ = true;
}

void OwnRig::resume()
{
    // Does nothing unless stall() succeeded before, so stop() and the destructor can both call it.
    if (const pid_t p = pid(); stalled_ && p > 0)
        ::kill(p, SIGCONT);
    stalled_ = false;
}

std::string OwnRig::server() const
{
    return "unix:" + (dir_ / (kind_ == Kind::PipeWire ? "pulse/native" : "native")).string();
}

std::string OwnRig::runtimeDir() const
{
    return (dir_ / "run").string();
}

Recorder::Recorder() = default;

Recorder::~Recorder()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(2000);
    }
}

bool Recorder::start()
{
    file_ = scratch() / "recording.raw";
    std::filesystem::remove(file_);
    process_.setStandardOutputFile(QString::fromStdString(file_.string()));
    if (const char* pw = std::getenv("TAMBREL_PWRIG")) {
        // From here pw_ decides the path: process_ is never started, and stop(), lost() and
        // wokeLateNear() ask pw_ instead.
        pw_ = std::make_unique<PwRecorder>(pw);
        return pw_->start();
    }
    process_.start(QStringLiteral("parec"),
                   {QStringLiteral("--device=rig_card.monitor"), QStringLiteral("--channels=8"),
                    QStringLiteral("--channel-map=aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7"),
                    QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                    QStringLiteral("--latency-msec=5"), QStringLiteral("--raw")});
    if (!process_.waitForStarted(5000))
        return false;
    // Until the recorder has run a while the card renders in 2 s blocks.
    processEventsFor(std::chrono::milliseconds(3000));
    // parec may start well and then end, for instance when it finds no server, so it is asked
    // again after the wait.
    return process_.state() == QProcess::Running;
}

std::vector<std::int16_t> Recorder::stop()
{
    if (pw_)
        return pw_->stop();
    process_.terminate();
    // The file is read only once parec has had time to end and write out the rest.
    process_.waitForFinished(5000);
    std::vector<std::int16_t> samples;
    std::ifstream in(file_, std::ios::binary);
    std::int16_t s;
    // The bytes are taken as they are, which fits s16le on a little-endian machine.
    while (in.read(reinterpret_cast<char*>(&s), 2))
        samples.push_back(s);
    // Drops a last frame that was cut short: 8003 samples become 8000.
    samples.resize(samples.size() - samples.size() % kRigChannels);
    return samples;
}

std::vector<std::pair<std::int64_t, std::int64_t>> Recorder::lost() const
{
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    if (pw_)
        for (const PwRecorder::Miss& m : pw_->misses())
            out.emplace_back(m.frame, m.frames);
    return out;
}

bool Recorder::wokeLateNear(std::int64_t frame) const
{
    return pw_ && pw_->wokeLateNear(frame);
}

// Takes a frame in the middle as anchor, works out from it what the ramp must be at any other
// frame, then tries possible ends and after them possible starts until the samples agree.
RampRun rampRun(const std::vector<std::int16_t>& rec, int channel, const Stretch& stretch,
                int fadeFrames)
{
    RampRun run;
    const auto frames = static_cast<std::int64_t>(rec.size() / kRigChannels);
    // Frames outside the recording count as silence, so the checks may reach 8 frames past either
    // edge.
    auto at = [&](std::int64_t f) {
        return f < 0 || f >= frames
                   ? 0
                   : static_cast<int>(rec[static_cast<std::size_t>(f * kRigChannels + channel)]);
    };
    // Room for both fades and 16 frames between them, so the middle is clear of either fade: 496
    // frames for fades of 240.
    if (stretch.end - stretch.start < 2 * fadeFrames + 16)
        return run;
    // The ramp at full level, from a frame in the middle.
    const std::int64_t a = (stretch.start + stretch.end) / 2;
    // Neighbours must count up by one, with 30000 followed by 1.
    if (at(a + 1) != at(a) % 30000 + 1)
        return run;
    // The second + 30000 is for frames before the anchor, where % gives a negative result. With 5
    // at the anchor, ten frames earlier gives -6, then 29994, and so the value 29995.
    auto ramp = [&](std::int64_t f) {
        return static_cast<int>(((at(a) - 1 + (f - a)) % 30000 + 30000) % 30000 + 1);
    };
    // What the mixer makes of a sample under a fade weight.
    auto faded = [](int v, double w) { return static_cast<int>(static_cast<std::int32_t>(v * w)); };
    auto fits = [&](std::int64_t from, std::int64_t to, auto&& expected) {
        for (std::int64_t f = from; f < to; ++f)
            if (at(f) != expected(f))
                return false;
        return true;
    };
    const int n = fadeFrames;
    // Its end: cut where the recording falls silent, or faded out before.
    for (std::int64_t e = stretch.end; e <= stretch.end + n && !run.found; ++e) {
        // The stretch ends at its last loud frame, and the quiet tail of a fade lies after it, so
        // ends up to n frames later are tried. In the last n frames before e the fade's index
        // falls from n - 1 to 0, and 8 silent frames must follow.
        run.found = fits(a, e + 8, [&](std::int64_t f) {
            if (f >= e)
                return 0;
            if (f < e - n || n == 0)
                return ramp(f);
            return faded(ramp(f), mm::fadeWeight(static_cast<int>(n - 1 - (f - (e - n))), n));
        });
        if (run.found)
            run.end = e;
    }
    // No faded end fitted, so a plain cut right at the stretch's end is tried.
    if (!run.found &&
        fits(a, stretch.end + 8, [&](std::int64_t f) { return f < stretch.end ? ramp(f) : 0; }))
        run.found = true, run.end = stretch.end;
    if (!run.found)
        return run;
    // Its start: at once, or faded in.
    bool started =
        fits(stretch.start - 8, a, [&](std::int64_t f) { return f < stretch.start ? 0 : ramp(f); });
    run.start = stretch.start;
    // The mirror of the search for the end: a fade-in begins too quietly for the stretch to
    // include, so starts up to n frames earlier are tried, with the index rising from 0 to n - 1.
    for (std::int64_t s = stretch.start; !started && n > 0 && s >= stretch.start - n; --s) {
        started = fits(s - 8, a, [&](std::int64_t f) {
            if (f < s)
                return 0;
            if (f >= s + n)
                return ramp(f);
            return faded(ramp(f), mm::fadeWeight(static_cast<int>(f - s), n));
        });
        if (started)
            run.start = s;
    }
    // An end alone is not enough; the start has to fit as well.
    run.found = started;
    // These are the ramp's own values, not the faded ones heard, so they tell the position in the
    // file even where the fade made the sample quiet.
    run.first = ramp(run.start);
    run.last = ramp(run.end - 1);
    return run;
}

ChannelStats analyse(const std::vector<std::int16_t>& rec, int channel, std::int64_t from,
                     std::int64_t to, int threshold)
{
    ChannelStats st;
    const auto frames = static_cast<std::int64_t>(rec.size() / kRigChannels);
    // A negative end, the default, means up to the end of the recording.
    if (to < 0 || to > frames)
        to = frames;
    std::int64_t last = -1, crossings = 0;
    int prevSign = 0;
    for (std::int64_t f = std::max<std::int64_t>(from, 0); f < to; ++f) {
        const int s = rec[static_cast<std::size_t>(f * kRigChannels + channel)];
        if (std::abs(s) > threshold) {
            if (st.onset < 0)
                st.onset = f;
            last = f;
            ++st.active;
        }
        const int sign = s > 0 ? 1 : (s < 0 ? -1 : 0);
        // Zero samples are passed over, so a change from plus through 0 to minus counts as one
        // crossing.
        if (st.onset >= 0 && sign != 0) {
            if (prevSign != 0 && sign != prevSign)
                ++crossings;
            prevSign = sign;
        }
    }
    // A tone crosses zero twice a cycle: 600 crossings in one second are 300 Hz. A single loud
    // frame has no duration to divide by and leaves the frequency at 0.
    if (st.onset >= 0 && last > st.onset)
        st.frequency = crossings / 2.0 / (static_cast<double>(last - st.onset) / kRigRate);
    return st;
}

std::vector<Stretch> stretches(const std::vector<std::int16_t>& rec, int channel,
                               std::int64_t minGap, int threshold)
{
    std::vector<Stretch> out;
    const auto frames = static_cast<std::int64_t>(rec.size() / kRigChannels);
    std::int64_t lastLoud = -1;
    for (std::int64_t f = 0; f < frames; ++f) {
        if (std::abs(rec[static_cast<std::size_t>(f * kRigChannels + channel)]) <= threshold)
            continue;
        // With minGap 2400 and a loud frame at 100, one at 2500 still belongs to the stretch,
        // while one at 2501 has 2400 quiet frames before it and opens a new one.
        if (out.empty() || f - lastLoud > minGap)
            out.push_back({f, f + 1});
        out.back().end = f + 1;
        lastLoud = f;
    }
    return out;
}

} // namespace test
