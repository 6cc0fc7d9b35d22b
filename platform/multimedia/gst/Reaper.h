#pragma once
// Tears pipelines and card streams down off the UI thread. Setting one to
// NULL waits for whatever holds its streaming thread: a sound server that
// has stalled, or a read from a mount that never answers. The window must
// not wait with it, nor one teardown for another, and the program must
// still end.

#include <chrono>
#include <functional>

namespace mm {

class Reaper {
public:
    // Runs `teardown` on a thread of the reaper's own: one that is idle, or
    // a new one, so a teardown that never ends holds no other. UI thread.
    static void retire(std::function<void()> teardown);
    // Waits, within `bound`, until everything retired is torn down. False
    // when the bound was hit: a server or a mount holds a teardown, which
    // is then left to end with the process.
    static bool drain(std::chrono::milliseconds bound);
};

} // namespace mm
