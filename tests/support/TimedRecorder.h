#pragma once
// Records a rig card's monitor on any server and tells when each recorded
// frame was rendered, on the steady clock. Two of them, one per server, put
// both servers' recordings on one clock: both servers' cards run on it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace test {

class TimedRecorder {
public:
    using Clock = std::chrono::steady_clock;

    explicit TimedRecorder(std::string server);
    ~TimedRecorder();
    TimedRecorder(const TimedRecorder&) = delete;
    TimedRecorder& operator=(const TimedRecorder&) = delete;

    // Starts the recorder and waits until the card renders in small blocks.
    bool start();
    // Stops and gives the interleaved samples (kRigChannels each frame).
    std::vector<std::int16_t> stop();
    // When frame `frame` of the recording was rendered, in ms of the steady
    // clock: from the earliest any read could have had it, so the lateness
    // of a single wake-up does not count.
    double renderedAtMs(std::int64_t frame) const;

private:
    void read(int fd); // reader thread

    std::string server_;
    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::int16_t> samples_;
    double firstFrameMs_ = 1e300; // lower envelope of read time − frames read
};

} // namespace test
