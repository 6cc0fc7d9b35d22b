#include "platform/multimedia/gst/VolumeWatch.h"

#include "platform/multimedia/gst/LayoutMath.h"
#include "platform/multimedia/gst/ServerQuery.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace mm {
namespace {

using Clock = std::chrono::steady_clock;
// How long the thread sleeps at most, so that it sees the end in time.
constexpr int kPollUs = 50'000;
// Changes come in bursts (a slider dragged): they are read together.
constexpr auto kSettle = std::chrono::milliseconds(5);
constexpr auto kRetry = std::chrono::seconds(1);
constexpr auto kJoinBound = std::chrono::seconds(3);

struct Follower {
    std::string output;
    const void* owner = nullptr;
    int track = 0;
    std::function<void(double)> gain;
    std::function<void()> gone;
};

// What the thread shares with the UI thread.
struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    bool quit = false;           // guarded by mutex: post nothing more
    bool exited = false;         // guarded by mutex
    pa_mainloop* loop = nullptr; // guarded by mutex, to wake it
};

// Kept for the process's life: the engine that shuts the watch down may
// itself go only as the process ends.
std::vector<Follower>& followers() // UI thread only
{
    static auto* f = new std::vector<Follower>;
    return *f;
}

std::shared_ptr<Shared>& shared() // UI thread only
{
    static auto* s = new std::shared_ptr<Shared>;
    return *s;
}

// UI thread: each followed track takes its output's gain; one whose output
// the server no longer lists stops there (our stream goes to the card, which
// is still there, so nothing else would stop it).
void apply(const std::map<std::string, double>& gains, const std::set<std::string>& listed)
{
    std::vector<std::function<void()>> gone;
    for (const Follower& f : followers()) {
        if (!listed.count(f.output)) {
            if (f.gone)
                gone.push_back(f.gone);
        } else if (const auto g = gains.find(f.output); g != gains.end()) {
            f.gain(g->second);
        }
    }
    // Each loss is told to its track, which may close tracks and so change
    // the followers.
    for (const auto& tell : gone)
        tell();
}

// Watch thread: the gain each split output asks of the tracks we mix for it.
void readGains(const std::shared_ptr<Shared>& s)
{
    ServerFacts facts;
    if (askServer(facts, nullptr) != ServerAnswer::Answered)
        return;
    std::map<std::string, double> gains;
    std::set<std::string> listed;
    for (const ServerSink& sink : facts.sinks) {
        listed.insert(sink.name);
        if (const auto layout = layoutOf(facts, sink.name, nullptr);
            layout && !layout->output.empty())
            gains[sink.name] = layout->gain;
    }
    std::lock_guard lock(s->mutex);
    if (s->quit || !QCoreApplication::instance())
        return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [gains, listed] { apply(gains, listed); },
        Qt::QueuedConnection);
}

struct Connection {
    pa_context* context = nullptr;
    bool changed = false;
    Clock::time_point changedAt;
};

void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self)
{
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK)
        return;
    auto* c = static_cast<Connection*>(self);
    if (!c->changed)
        c->changedAt = Clock::now();
    c->changed = true;
}

void onState(pa_context* context, void* self)
{
    if (pa_context_get_state(context) == PA_CONTEXT_READY) {
        pa_context_set_subscribe_callback(context, onEvent, self);
        if (pa_operation* op =
                pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr))
            pa_operation_unref(op);
        // What changed while we were not listening.
        auto* c = static_cast<Connection*>(self);
        c->changed = true;
        c->changedAt = Clock::now() - kSettle;
    }
}

// The watch thread: one connection, made again whenever the server goes.
void watch(std::shared_ptr<Shared> s)
{
    pa_mainloop* loop = pa_mainloop_new();
    {
        std::lock_guard lock(s->mutex);
        s->loop = loop;
    }
    Connection c;
    Clock::time_point retryAt{};
    for (;;) {
        {
            std::lock_guard lock(s->mutex);
            if (s->quit)
                break;
        }
        if (!c.context && Clock::now() >= retryAt) {
            c.context = pa_context_new(pa_mainloop_get_api(loop), "Tambrel volume");
            pa_context_set_state_callback(c.context, onState, &c);
            if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                pa_context_unref(c.context);
                c.context = nullptr;
                retryAt = Clock::now() + kRetry;
            }
        }
        if (c.context && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context))) {
            pa_context_disconnect(c.context);
            pa_context_unref(c.context);
            c.context = nullptr;
            retryAt = Clock::now() + kRetry;
        }
        // After a change, wake when it has settled, not a whole poll later.
        int timeoutUs = kPollUs;
        if (c.changed) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                c.changedAt + kSettle - Clock::now());
            timeoutUs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPollUs));
        }
        if (pa_mainloop_prepare(loop, timeoutUs) < 0 || pa_mainloop_poll(loop) < 0 ||
            pa_mainloop_dispatch(loop) < 0)
            break;
        if (c.changed && Clock::now() - c.changedAt >= kSettle) {
            c.changed = false;
            readGains(s);
        }
    }
    if (c.context) {
        pa_context_disconnect(c.context);
        pa_context_unref(c.context);
    }
    std::lock_guard lock(s->mutex);
    s->loop = nullptr;
    pa_mainloop_free(loop);
    s->exited = true;
    s->ended.notify_all();
}

} // namespace

void VolumeWatch::follow(const std::string& output, const void* owner, int track,
                         std::function<void(double)> gain, std::function<void()> gone)
{
    followers().push_back({output, owner, track, std::move(gain), std::move(gone)});
    if (!shared()) {
        shared() = std::make_shared<Shared>();
        std::thread(watch, shared()).detach(); // waited for by its own flag
        // Nothing may be posted once the application has begun to go.
        if (auto* app = QCoreApplication::instance()) {
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { shutDown(); });
            QObject::connect(app, &QObject::destroyed, [s = shared()] {
                std::lock_guard lock(s->mutex);
                s->quit = true;
            });
        }
    }
}

void VolumeWatch::unfollow(const void* owner, int track)
{
    std::erase_if(followers(),
                  [&](const Follower& f) { return f.owner == owner && f.track == track; });
}

void VolumeWatch::shutDown()
{
    followers().clear();
    const std::shared_ptr<Shared> s = std::exchange(shared(), nullptr);
    if (!s)
        return;
    std::unique_lock lock(s->mutex);
    s->quit = true;
    if (s->loop)
        pa_mainloop_wakeup(s->loop);
    // The thread may be inside a bounded ask of a stalled server; past the
    // bound it ends by itself, posting nothing.
    s->ended.wait_for(lock, kJoinBound, [&] { return s->exited; });
}

} // namespace mm
