#pragma once
// gst-play-1.0 on one rig output, the way a hand-made script would play a
// file, holding what it is told in the server. It runs on a terminal of its
// own, so its keyboard works: a space pauses it and plays it again.

#include "BenchSupport.h"

#include <pty.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

class GstPlay {
public:
    GstPlay(const std::string& file, const std::string& sink, int holdMs)
    {
        const std::string audiosink =
            "--audiosink=pulsesink device=" + sink + heldSinkProperties(holdMs).toStdString();
        std::vector<std::string> args{"gst-play-1.0", "-q", audiosink, file};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (pid_ < 0) {
            std::printf("   (gst-play-1.0 did not start: the reference plays nothing)\n");
            return;
        }
        // What it prints is read and dropped, so it never waits on its terminal.
        drain_ = std::thread([fd = master_] {
            char buf[512];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    ~GstPlay()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // With the player gone, its terminal reads as ended.
        if (drain_.joinable())
            drain_.join();
        if (master_ >= 0)
            ::close(master_);
    }
    GstPlay(const GstPlay&) = delete;
    GstPlay& operator=(const GstPlay&) = delete;

    // Its own key for pause and play.
    void space() const
    {
        if (pid_ > 0)
            (void)!::write(master_, " ", 1);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::thread drain_;
};

} // namespace bench
