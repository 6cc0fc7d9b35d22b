/*
 * Relays TCP connections over the loopback, holding each piece back for a set time. One thread
 * accepts, connects on to the target and starts two carriers per connection, one for each
 * direction, each with its own queue. The destructor depends on taking these down in order:
 * acceptor, sockets, carriers, descriptors.
 */
#include "support/DelayLine.h"

#include <arpa/inet.h>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Turns off Nagle's algorithm, which could hold small writes back and add to the set delay.
void noDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

DelayLine::DelayLine(int targetPort, std::chrono::milliseconds delay)
    : targetPort_(targetPort), delay_(delay)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return;
    // Set only once listening has succeeded; after a failure port_ stays 0 and no thread is
    // started.
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept(); });
}

DelayLine::~DelayLine()
{
    // Set before the shutdown that wakes accept4, so a connection accepted at that moment is
    // closed instead of relayed.
    closing_ = true;
    if (listener_ >= 0)
        ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, no more sockets or carriers can be added, so the loops below
    // see them all.
    if (acceptor_.joinable())
        acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (const int fd : sockets_)
            ::shutdown(fd, SHUT_RDWR);
    }
    // The shutdowns end the carriers' reads and sends. Descriptors are closed only after the
    // joins, since a closed number could be reused while a carrier still held it.
    for (std::thread& t : carriers_)
        t.join();
    for (const int fd : sockets_)
        ::close(fd);
    if (listener_ >= 0)
        ::close(listener_);
}

void DelayLine::accept()
{
    for (;;) {
        const int near = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (near < 0 || closing_) {
            if (near >= 0)
                ::close(near);
            return;
        }
        const int far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(targetPort_);
        if (far < 0 || ::connect(far, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(near);
            if (far >= 0)
                ::close(far);
            continue;
        }
        noDelay(near);
        noDelay(far);
        // Both sockets are recorded before their carriers start; they stay open until the
        // destructor, even when the connection has ended.
        std::lock_guard lock(mutex_);
        sockets_.push_back(near);
        sockets_.push_back(far);
        carriers_.emplace_back([this, near, far] { carry(near, far); });
        carriers_.emplace_back([this, near, far] { carry(far, near); });
    }
}

// Reads whatever comes, stamps it, and writes each piece once its time has
// come; a closed end closes the other.
void DelayLine::carry(int from, int to) const
{
    struct Piece {
        Clock::time_point due;
        std::vector<char> bytes;
    };
    std::deque<Piece> pending;
    bool open = true;
    while (open || !pending.empty()) {
        int wait = -1;
        if (!pending.empty()) {
            const auto left = pending.front().due - Clock::now();
            // Rounded up, so 0.4 ms left waits 1 ms rather than spinning on 0. A piece already
            // overdue gives 0, because a negative timeout would make poll wait without limit.
            wait = static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        pollfd p{from, POLLIN, 0};
        // After end of input poll is skipped, as the ended socket would report ready at once; the
        // branch below sleeps until the next piece is due.
        if (open && ::poll(&p, 1, wait) > 0) {
            char buffer[16384];
            const ssize_t n = ::read(from, buffer, sizeof buffer);
            if (n <= 0)
                open = false;
            else
                pending.push_back({Clock::now() + delay_, std::vector<char>(buffer, buffer + n)});
        } else if (!open && wait > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
        // Every piece gets the same delay, so the queue is in due order and checking the front is
        // enough.
        while (!pending.empty() && pending.front().due <= Clock::now()) {
            const std::vector<char>& b = pending.front().bytes;
            for (std::size_t done = 0; done < b.size();) {
                // send may take only part of a piece, hence the loop; MSG_NOSIGNAL turns a broken
                // connection into an error return instead of SIGPIPE.
                const ssize_t n = ::send(to, b.data() + done, b.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                done += static_cast<std::size_t>(n);
            }
            pending.pop_front();
        }
    }
    ::shutdown(to, SHUT_WR);
}

} // namespace test
