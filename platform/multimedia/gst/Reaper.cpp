#include "platform/multimedia/gst/Reaper.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace mm {
namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<std::function<void()>> jobs; // guarded by mutex
    bool busy = false;                      // guarded by mutex
    bool started = false;                   // guarded by mutex

    // The reaper's thread: it may be stuck in a teardown forever, so it is
    // never joined; the process ending ends it.
    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !jobs.empty(); });
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            busy = true;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            busy = false;
            if (jobs.empty())
                idle.notify_all();
        }
    }
};

// Kept for the life of the process, so that a thread stuck in it at exit
// never touches freed memory.
Queue& queue()
{
    static Queue* q = new Queue;
    return *q;
}

} // namespace

void Reaper::retire(std::function<void()> teardown)
{
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    if (!q.started) {
        std::thread([&q] { q.run(); }).detach();
        q.started = true;
    }
    q.jobs.push_back(std::move(teardown));
    q.wake.notify_one();
}

bool Reaper::drain(std::chrono::milliseconds bound)
{
    Queue& q = queue();
    std::unique_lock lock(q.mutex);
    return q.idle.wait_for(lock, bound, [&] { return q.jobs.empty() && !q.busy; });
}

} // namespace mm
