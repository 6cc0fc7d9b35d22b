/*
 * Forks a child that runs a callable and reports through a pipe; the parent keeps the read end and
 * the process id. ready() blocks on the pipe and wait() reaps the child. A pid_ above zero means a
 * child still to be reaped, which the destructor relies on.
 */
#include "support/ProgramChild.h"

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test {

ProgramChild::ProgramChild(const std::function<int(const Ready& ready)>& child)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(pipeFds[0]);
        const int out = pipeFds[1];
        // _exit skips the exit handlers and buffered output that the fork copied from the parent.
        _exit(child([out](char byte) { [[maybe_unused]] auto n = ::write(out, &byte, 1); }));
    }
    ::close(pipeFds[1]);
    if (pid_ < 0)
        ::close(pipeFds[0]);
    else
        fd_ = pipeFds[0];
}

ProgramChild::~ProgramChild()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<char> ProgramChild::ready()
{
    char byte = 0;
    // The parent closed its own write end, so a child that ends silently makes read return 0 here.
    if (fd_ < 0 || ::read(fd_, &byte, 1) != 1)
        return std::nullopt;
    return byte;
}

std::optional<int> ProgramChild::wait(std::optional<std::chrono::milliseconds> bound)
{
    if (pid_ <= 0)
        return std::nullopt;
    int status = 0;
    if (!bound) {
        if (::waitpid(pid_, &status, 0) != pid_)
            return std::nullopt;
        // Once reaped, the id may belong to another process, which the destructor must not kill.
        pid_ = -1;
        return status;
    }
    const auto give = std::chrono::steady_clock::now() + *bound;
    pid_t ended = 0;
    // The child is asked before the clock, so a bound of 0 still notices one that has ended.
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < give)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ended != pid_)
        return std::nullopt; // the destructor kills it
    pid_ = -1;
    return status;
}

} // namespace test
