#include "platform/multimedia/gst/GstEngine.h"

#include "platform/Exceptions.h"

#include "platform/multimedia/card/CardRegistry.h"
#include "platform/multimedia/gst/DeviceSinks.h"
#include "platform/multimedia/gst/FileOpen.h"
#include "platform/multimedia/gst/GstHandles.h"
#include "platform/multimedia/gst/GstSession.h"
#include "platform/multimedia/gst/Reaper.h"
#include "platform/multimedia/gst/ServerQuery.h"
#include "platform/multimedia/gst/SoundLog.h"
#include "platform/multimedia/gst/VolumeWatch.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace mm {
namespace {

std::atomic<std::int64_t> g_openTimeoutMs{10000};

// How long the end of the program waits for card streams to close.
constexpr auto kExitBound = std::chrono::seconds(3);

OpenResult failure(Failure why)
{
    OpenResult r;
    r.failure = why;
    return r;
}

} // namespace

// One open on its worker thread.
struct OpenJob {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;  // the result is there
    bool abandoned = false; // nobody waits for it any more
    bool exited = false;    // the thread has nothing left to do: it can be joined
    OpenResult result;
};

GstEngine::GstEngine() : mixers_(std::make_shared<MixerRegistry>())
{
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
        GErrorRef e(raw);
        qCCritical(lcSound).noquote() << "GStreamer could not start:" << (e ? e->message : "");
    }
}

void GstEngine::setOpenTimeout(std::chrono::milliseconds timeout)
{
    g_openTimeoutMs = timeout.count();
}

std::chrono::milliseconds GstEngine::openTimeout()
{
    return std::chrono::milliseconds(g_openTimeoutMs.load());
}

// UI thread: the workers that are done are joined.
void GstEngine::joinExited()
{
    for (auto it = workers_.begin(); it != workers_.end();) {
        bool exited = false;
        {
            std::lock_guard lock(it->job->mutex);
            exited = it->job->exited;
        }
        if (exited) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

GstEngine::~GstEngine()
{
    // Every open has its own bound, so the workers end soon; one caught in
    // a file system call that never returns is left to end with the process.
    const auto until = std::chrono::steady_clock::now() + kExitBound;
    for (Worker& w : workers_) {
        std::unique_lock lock(w.job->mutex);
        w.job->abandoned = true;
        if (w.job->done.wait_until(lock, until, [&] { return w.job->exited; })) {
            lock.unlock();
            w.thread.join();
        } else {
            w.thread.detach();
        }
    }
    VolumeWatch::shutDown();
    if (!Reaper::drain(kExitBound))
        qCWarning(lcSound) << "The sound server did not let go of an output in time; leaving it";
}

std::vector<OutputDevice> GstEngine::outputDevices()
{
    // The sound server is asked with a bound of our own: the device
    // monitor's pulse provider would wait for a stalled server forever.
    DeviceSinks::clear();
    std::vector<ServerOutput> listed;
    std::string why;
    switch (listOutputs(listed, &why)) {
    case ServerAnswer::Answered: {
        std::vector<OutputDevice> out;
        for (ServerOutput& o : listed)
            out.push_back({std::move(o.description), std::move(o.name)});
        return out;
    }
    case ServerAnswer::Silent:
        qCWarning(lcSound) << "The sound server does not answer; no outputs are listed";
        return {};
    case ServerAnswer::Absent:
        break;
    }
    std::vector<OutputDevice> pulse, others;
    GstRef<GstDeviceMonitor> monitor(gst_device_monitor_new());
    // We choose among providers ourselves: the pulse one, where a server
    // answers, can move a playing stream to another output at once.
    g_object_set(monitor.get(), "show-all", TRUE, nullptr);
    gst_device_monitor_add_filter(monitor.get(), "Audio/Sink", nullptr);
    if (!gst_device_monitor_start(monitor.get()))
        return {};
    GstObjectList devices(gst_device_monitor_get_devices(monitor.get()));
    gst_device_monitor_stop(monitor.get());

    for (GList* l = devices.get(); l; l = l->next) {
        GstDevice* device = GST_DEVICE(l->data);
        GCharRef name(gst_device_get_display_name(device));
        OutputDevice out;
        out.name = name ? name.get() : "";
        const bool isPulse = std::strcmp(G_OBJECT_TYPE_NAME(device), "GstPulseDevice") == 0;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
            gchar* id = nullptr;
            g_object_get(device, "internal-name", &id, nullptr);
            GCharRef owned(id);
            out.id = id ? id : "";
        }
        if (out.id.empty())
            out.id = out.name;
        if (!isPulse)
            DeviceSinks::add(out.id, device);
        auto& list = isPulse ? pulse : others;
        const bool seen = std::any_of(list.begin(), list.end(), [&](const OutputDevice& d) {
            return d.id == out.id; // an id, or the name where the device has none
        });
        if (!seen)
            list.push_back(std::move(out));
    }
    return pulse.empty() ? others : pulse;
}

OpenResult GstEngine::open(const std::string& path)
{
    const auto timeout = openTimeout();
    joinExited();
    auto job = std::make_shared<OpenJob>();
    std::thread worker;
    try {
        worker = std::thread([job, path, timeout, mixers = mixers_, others = DeviceSinks::any()] {
            OpenResult r = openFile(path, static_cast<GstClockTime>(timeout.count()) * GST_MSECOND,
                                    mixers, others);
            std::unique_lock lock(job->mutex);
            if (!job->abandoned) {
                job->result = std::move(r);
                job->finished = true;
            }
            lock.unlock();
            r = {}; // an abandoned result's pipeline is torn down here, on this thread
            lock.lock();
            job->exited = true;
            job->done.notify_all();
        });
    } catch (const std::system_error& e) {
        // Memory or threads are used up (a low `ulimit -v`): said in words.
        throw EMCIDeviceError(
            QCoreApplication::translate("TMediaPlayer",
                                        "The file cannot be opened: no thread can be started (%1). "
                                        "Memory or threads are used up, or a limit (ulimit -v, "
                                        "ulimit -u) is too low")
                .arg(QString::fromLocal8Bit(e.what()))
                .toStdString());
    }
    workers_.push_back({job, std::move(worker)});

    std::unique_lock lock(job->mutex);
    // The worker has its own bound; ours adds a margin for its teardown and
    // covers a file system call that never returns.
    if (!job->done.wait_for(lock, timeout + std::chrono::seconds(2),
                            [&] { return job->finished; })) {
        job->abandoned = true;
        return failure(Failure::TimedOut);
    }
    OpenResult r = std::move(job->result);
    if (r.session)
        watchBus(*r.session);
    return r;
}

} // namespace mm
