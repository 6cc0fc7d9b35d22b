#pragma once
// Where the cues of every show controller meet: each reaches the window's
// thread as a queued call, and there the handler presses the button it names.
// A flood cannot pile up presses: beyond a few waiting, cues are dropped and
// counted.

#include "platform/control/Cue.h"

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>

namespace control {

class CueDispatch : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const Cue&)>;
    // Made on the window's thread; `handler` runs there, one cue at a time.
    explicit CueDispatch(Handler handler);
    ~CueDispatch() override;

    // Any thread: queues `cue`. False when too many wait already.
    bool post(const Cue& cue);
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    static constexpr int kMaxWaiting = 64;

private:
    Handler handler_;
    std::atomic<int> waiting_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

} // namespace control
