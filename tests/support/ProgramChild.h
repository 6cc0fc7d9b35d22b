#pragma once
// The whole program run in a child process, for tests that act on it from
// outside: a signal, a server stalled under it. The child runs a body of
// the test's own (the program, usually), which tells the parent when to
// act by sending one byte.

#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace test {

class ProgramChild {
public:
    using Ready = std::function<void(char)>;
    // Forks. The child runs `child` and ends with _exit of what it returns;
    // `child` calls `ready` once, when the parent may act.
    explicit ProgramChild(const std::function<int(const Ready& ready)>& child);
    // A child not waited for yet is killed and reaped.
    ~ProgramChild();
    ProgramChild(const ProgramChild&) = delete;
    ProgramChild& operator=(const ProgramChild&) = delete;

    // False when the fork failed.
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The byte the child sent when it was ready; nothing if it ended first.
    std::optional<char> ready();
    // Its status from waitpid once it ended; nothing when `bound` passed
    // first, and the child is then killed.
    std::optional<int> wait(std::optional<std::chrono::milliseconds> bound = {});

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

} // namespace test
