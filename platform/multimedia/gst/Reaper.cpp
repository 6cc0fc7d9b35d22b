#include "platform/multimedia/gst/Reaper.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace mm {
namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<std::function<void()>> jobs; // guarded by mutex
    int waiting = 0;                        // guarded by mutex: threads with nothing to do
    int busy = 0;                           // guarded by mutex
    int threads = 0;                        // guarded by mutex

    // A reaper's thread: it may be stuck in a teardown forever, so it is
    // never joined; the process ending ends it.
    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            ++waiting;
            wake.wait(lock, [&] { return !jobs.empty(); });
            --waiting;
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            ++busy;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            --busy;
            if (jobs.empty() && busy == 0)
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
    std::unique_lock lock(q.mutex);
    q.jobs.push_back(std::move(teardown));
    if (q.waiting < static_cast<int>(q.jobs.size())) {
        try {
            std::thread([&q] { q.run(); }).detach();
            ++q.threads;
        } catch (const std::system_error&) {
            // No thread to be had: the job waits for one of those there are,
            // or, with none at all, runs here.
            if (q.threads == 0) {
                std::function<void()> job = std::move(q.jobs.back());
                q.jobs.pop_back();
                lock.unlock();
                job();
                return;
            }
        }
    }
    q.wake.notify_one();
}

bool Reaper::drain(std::chrono::milliseconds bound)
{
    Queue& q = queue();
    std::unique_lock lock(q.mutex);
    return q.idle.wait_for(lock, bound, [&] { return q.jobs.empty() && q.busy == 0; });
}

} // namespace mm
