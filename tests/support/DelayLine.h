#pragma once
// A stretch of slow network for the tests: a TCP relay on the loopback
// that hands every byte on, both ways, a fixed time after it came. A sound
// server reached through it is as far away as a machine across a site.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace test {

class DelayLine {
public:
    // Relays to 127.0.0.1:`targetPort`, each way `delay` late.
    DelayLine(int targetPort, std::chrono::milliseconds delay);
    ~DelayLine();
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;

    int port() const { return port_; } // where to connect; 0: not listening

private:
    void accept();                      // listening thread
    void carry(int from, int to) const; // one thread for each way of each connection

    int targetPort_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> closing_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> carriers_;
    std::vector<int> sockets_;
};

} // namespace test
