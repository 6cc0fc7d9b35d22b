/*
 * Raises the calling thread's scheduling as far as the system allows, trying real-time first, then
 * a better nice value, then leaving it as it is. The level reached is returned on each call but
 * logged only for the first.
 */
#include "platform/multimedia/gst/StreamPriority.h"

#include "platform/multimedia/gst/SoundLog.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

namespace mm {
namespace {

// Below the sound server's own (PulseAudio and PipeWire ask for 5 and up to
// 20): it must run before our stream can be taken.
constexpr int kRealtimePriority = 4;
constexpr int kRaisedNice = -11;

StreamPriority raiseThread(pid_t thread)
{
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    // With RESET_ON_FORK, threads or processes started from this one do not inherit its real-time
    // priority.
    if (sched_setscheduler(thread, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0)
        return StreamPriority::Realtime;
    // Linux applies a nice value per thread, so given a thread id this leaves the rest of the
    // process alone.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), kRaisedNice) == 0)
        return StreamPriority::Raised;
    return StreamPriority::Normal;
}

} // namespace

StreamPriority raiseStreamThread()
{
    const StreamPriority got = raiseThread(gettid());

    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        switch (got) {
        case StreamPriority::Realtime:
            qCDebug(lcSound) << "Card streams run with real-time priority";
            break;
        case StreamPriority::Raised:
            qCDebug(lcSound) << "Card streams run at a raised priority (no real-time granted)";
            break;
        case StreamPriority::Normal:
            qCWarning(lcSound) << "Card streams run at normal priority: the system grants no "
                                  "other; under heavy load a card may run dry";
            break;
        }
    }
    return got;
}

} // namespace mm
