#pragma once
// Real UDP datagrams to the program, as a show controller sends them: from
// a socket of their own, on any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace test {

class DatagramSender {
public:
    DatagramSender();
    ~DatagramSender();
    DatagramSender(const DatagramSender&) = delete;
    DatagramSender& operator=(const DatagramSender&) = delete;
    // To 127.0.0.1:port; false when the system refused it.
    bool send(std::uint16_t port, const std::vector<std::uint8_t>& bytes);
    // An OSC message without arguments.
    bool sendOsc(std::uint16_t port, const std::string& address);

private:
    int fd_ = -1;
};

// A UDP port on the loopback that nothing listens on now.
std::uint16_t freeUdpPort();

} // namespace test
