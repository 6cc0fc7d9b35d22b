#pragma once
// Tells when a processor of the machine stood still: on each one a thread
// at real-time priority (where granted) sleeps 1 ms at a time and notes
// every wake-up that came much later. A virtual machine's host can stop one
// of its processors for a while, and every thread on it with it, the sound
// server's too, whatever their priority.

#include <atomic>
#include <chrono>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

class StallWatch {
public:
    using Clock = std::chrono::steady_clock;
    struct Stall {
        double fromMs, toMs; // on the steady clock
    };

    explicit StallWatch(double minMs = 10) : minMs_(minMs)
    {
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        for (long cpu = 0; cpu < cpus; ++cpu)
            threads_.emplace_back([this, cpu] { watch(static_cast<int>(cpu)); });
    }
    ~StallWatch()
    {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    std::vector<Stall> stalls() const
    {
        std::lock_guard lock(mutex_);
        return stalls_;
    }
    bool realTime() const { return realTime_; }

    static double ms(Clock::time_point t)
    {
        return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
    }

private:
    // Its own thread, on `cpu`, the whole run.
    void watch(int cpu)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        // The lowest real-time priority: above the busy processes, below
        // the sound server's and the card's, which it must not delay.
        sched_param p{};
        p.sched_priority = 1;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0)
            realTime_ = false;
        double last = ms(Clock::now());
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const double now = ms(Clock::now());
            if (now - last - 1 >= minMs_) {
                std::lock_guard lock(mutex_);
                stalls_.push_back({last, now});
            }
            last = now;
        }
    }

    double minMs_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> realTime_{true};
    mutable std::mutex mutex_;
    std::vector<Stall> stalls_;
    std::vector<std::thread> threads_;
};

} // namespace bench
