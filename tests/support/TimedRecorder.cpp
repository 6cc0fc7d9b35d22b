/*
 * Runs parec as a child process and collects its raw output through a pipe on a reader thread.
 * That thread appends samples and refines the estimate of when frame 0 was rendered, both under
 * one mutex. Stopping ends the child first, which closes the pipe and lets the thread finish.
 */
#include "support/TimedRecorder.h"

#include "support/Rig.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

TimedRecorder::TimedRecorder(std::string server) : server_(std::move(server)) {}

TimedRecorder::~TimedRecorder()
{
    stop();
}

bool TimedRecorder::start()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const std::string serverArg = "--server=" + server_;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execlp("parec", "parec", serverArg.c_str(), "--device=rig_card.monitor", "--channels=8",
                 "--channel-map=aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7", "--format=s16le",
                 "--rate=48000", "--latency-msec=5", "--raw", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // A failed fork has no child and no reader thread, so the read end is closed here.
    if (pid_ < 0) {
        ::close(fds[0]);
        return false;
    }
    reader_ = std::thread([this, fd = fds[0]] { read(fd); });
    // Until a recorder has run a while the card renders in 2 s blocks.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::lock_guard lock(mutex_);
    // If parec could not be run, the pipe ends at once and nothing has arrived, which makes this
    // false.
    return !samples_.empty();
}

// Reader thread: each read is stamped as it returns. The frames it ends
// with were rendered no later than that, so the earliest "read time less
// the frames before it" is the nearest bound on when frame 0 was rendered.
void TimedRecorder::read(int fd)
{
    std::vector<char> chunk(4096);
    std::vector<char> carry;
    std::int64_t bytes = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        const auto at = Clock::now();
        if (n <= 0)
            break;
        bytes += n;
        carry.insert(carry.end(), chunk.data(), chunk.data() + n);
        // Whole frames only: with 8 channels a frame is 16 bytes, so 4100 bytes count as 256.
        // Rounding down can only make the estimate later, never too early.
        const double frames = static_cast<double>(bytes / (2 * kRigChannels));
        const double ms = std::chrono::duration<double, std::milli>(at.time_since_epoch()).count() -
                          frames * 1000.0 / kRigRate;
        std::lock_guard lock(mutex_);
        firstFrameMs_ = std::min(firstFrameMs_, ms);
        // A read may end in the middle of a sample; the odd byte waits in carry for its other
        // half.
        const std::size_t whole = carry.size() - carry.size() % 2;
        for (std::size_t i = 0; i < whole; i += 2)
            samples_.push_back(
                static_cast<std::int16_t>(static_cast<unsigned char>(carry[i]) |
                                          (static_cast<unsigned char>(carry[i + 1]) << 8)));
        carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole));
    }
    ::close(fd);
}

std::vector<std::int16_t> TimedRecorder::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Joined before the lock is taken, because the reader needs the same mutex to store its last
    // chunk.
    if (reader_.joinable())
        reader_.join();
    std::lock_guard lock(mutex_);
    std::vector<std::int16_t> samples = samples_;
    samples.resize(samples.size() - samples.size() % kRigChannels);
    return samples;
}

double TimedRecorder::renderedAtMs(std::int64_t frame) const
{
    std::lock_guard lock(mutex_);
    // The estimate can still move earlier while recording runs, so it is final only after stop.
    return firstFrameMs_ + static_cast<double>(frame) * 1000.0 / kRigRate;
}

} // namespace test
