#pragma once
// Tears sound-output pipelines down off the UI thread. Setting one to NULL
// waits for its sound server, and a server that has stalled never answers:
// the window must not wait with it, and the program must still end.

#include <chrono>
#include <functional>

namespace mm {

class Reaper {
public:
    // Runs `teardown` on the reaper's own thread, after those before it.
    // UI thread.
    static void retire(std::function<void()> teardown);
    // Waits, within `bound`, until everything retired is torn down. False
    // when the bound was hit: a server holds a teardown, which is then left
    // to end with the process.
    static bool drain(std::chrono::milliseconds bound);
};

} // namespace mm
