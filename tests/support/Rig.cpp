#include "support/Rig.h"

#include "support/TestEnv.h"

#include <QThread>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace test {

namespace {

bool rigScript(const char* command, const std::filesystem::path& dir)
{
    QProcess p;
    p.start(QStringLiteral(TAMBREL_SOURCE_DIR "/scripts/soundrig.sh"),
            {QString::fromLatin1(command), QString::fromStdString(dir.string())});
    return p.waitForFinished(20000) && p.exitCode() == 0;
}

pid_t rigPid(const std::filesystem::path& dir)
{
    std::ifstream in(dir / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
}

} // namespace

QString pactl(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("pactl"), args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

OwnRig::OwnRig(const std::string& name) : dir_(scratch(name))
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
    return rigScript("start", dir_);
}

bool OwnRig::stop()
{
    resume();
    return rigScript("stop", dir_);
}

void OwnRig::stall()
{
    if (const pid_t pid = rigPid(dir_); pid > 0 && ::kill(pid, SIGSTOP) == 0)
        stalled_ = true;
}

void OwnRig::resume()
{
    if (const pid_t pid = rigPid(dir_); stalled_ && pid > 0)
        ::kill(pid, SIGCONT);
    stalled_ = false;
}

std::string OwnRig::server() const
{
    return "unix:" + (dir_ / "native").string();
}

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
    process_.start(QStringLiteral("parec"),
                   {QStringLiteral("--device=rig_card.monitor"), QStringLiteral("--channels=8"),
                    QStringLiteral("--channel-map=aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7"),
                    QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                    QStringLiteral("--latency-msec=5"), QStringLiteral("--raw")});
    if (!process_.waitForStarted(5000))
        return false;
    // Until the recorder has run a while the card renders in 2 s blocks.
    processEventsFor(std::chrono::milliseconds(3000));
    return process_.state() == QProcess::Running;
}

std::vector<std::int16_t> Recorder::stop()
{
    process_.terminate();
    process_.waitForFinished(5000);
    std::vector<std::int16_t> samples;
    std::ifstream in(file_, std::ios::binary);
    std::int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), 2))
        samples.push_back(s);
    samples.resize(samples.size() - samples.size() % kRigChannels);
    return samples;
}

ChannelStats analyse(const std::vector<std::int16_t>& rec, int channel, std::int64_t from,
                     std::int64_t to, int threshold)
{
    ChannelStats st;
    const auto frames = static_cast<std::int64_t>(rec.size() / kRigChannels);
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
        if (st.onset >= 0 && sign != 0) {
            if (prevSign != 0 && sign != prevSign)
                ++crossings;
            prevSign = sign;
        }
    }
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
        if (out.empty() || f - lastLoud > minGap)
            out.push_back({f, f + 1});
        out.back().end = f + 1;
        lastLoud = f;
    }
    return out;
}

} // namespace test
