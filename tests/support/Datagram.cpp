/*
 * Sends raw or OSC-encoded datagrams over loopback UDP, and finds a port number for tests to use.
 * A sender holds one socket from constructor to destructor, and sendOsc only encodes before
 * handing on to send.
 */
#include "support/Datagram.h"

#include "platform/control/OscPacket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

namespace {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

DatagramSender::DatagramSender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

DatagramSender::~DatagramSender()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool DatagramSender::send(std::uint16_t port, const std::vector<std::uint8_t>& bytes)
{
    const sockaddr_in to = loopback(port);
    // True means the system took the whole datagram, not that anyone received it. If the
    // constructor got no socket, fd_ is -1 and this returns false.
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
}

bool DatagramSender::sendOsc(std::uint16_t port, const std::string& address)
{
    return send(port, control::osc::encode(control::osc::Message{address, {}}));
}

// Binding to port 0 makes the system pick a port, which getsockname reads back. The socket is
// closed again so that the caller can bind the number; 0 means failure.
std::uint16_t freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

} // namespace test
