#include "platform/control/CueDispatch.h"

#include "platform/control/ControlLog.h"

#include <utility>

namespace control {

CueDispatch::CueDispatch(Handler handler) : handler_(std::move(handler)) {}

CueDispatch::~CueDispatch()
{
    if (const auto n = dropped())
        qCInfo(lcControl) << n << "cues were dropped: more than" << kMaxWaiting
                          << "were waiting for the window";
}

bool CueDispatch::post(const Cue& cue)
{
    if (waiting_.fetch_add(1, std::memory_order_acq_rel) >= kMaxWaiting) {
        waiting_.fetch_sub(1, std::memory_order_acq_rel);
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Runs on the window's thread. A handler that raises goes to the error
    // box through the application, as a click's does.
    QMetaObject::invokeMethod(
        this,
        [this, cue] {
            waiting_.fetch_sub(1, std::memory_order_acq_rel);
            handler_(cue);
        },
        Qt::QueuedConnection);
    return true;
}

} // namespace control
