#pragma once
// OSC over UDP: a socket on a thread of its own reads each datagram, the
// pure parser reads it, and the cues go to the dispatch. The window's thread
// never reads a datagram, so a flood of them cannot hold it.

#include <QHostAddress>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>

class QThread;

namespace control {

class CueDispatch;

class OscListener {
public:
    explicit OscListener(CueDispatch& dispatch);
    ~OscListener(); // stops the thread and says what was dropped
    OscListener(const OscListener&) = delete;
    OscListener& operator=(const OscListener&) = delete;

    // Window's thread: listens on address:port (port 0: any free one).
    // False, with the reason in `error`, when it cannot; waits at most 2 s.
    bool start(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const { return port_; }

    struct Counts {
        std::uint64_t datagrams = 0, cues = 0, notOsc = 0, tooLong = 0, tooDeep = 0;
        std::uint64_t dropped() const { return notOsc + tooLong + tooDeep; }
    };
    // Any thread: what has come in so far.
    Counts counts() const;

private:
    class Thread;
    CueDispatch& dispatch_;
    std::unique_ptr<Thread> thread_;
    quint16 port_ = 0;
};

} // namespace control
