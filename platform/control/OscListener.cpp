/*
 * Runs a UDP socket on a thread of its own and turns datagrams into posted cues. start() launches
 * the thread and blocks on a promise until run() reports the bound port or why it failed. From
 * then on readyRead leads to readAll(), which hands each datagram to take(), where it is parsed,
 * matched to cues and posted to the dispatch. The counters are atomic because the listening thread
 * adds to them while counts() may read them from another.
 */
#include "platform/control/OscListener.h"

#include "platform/control/ControlLog.h"
#include "platform/control/CueDispatch.h"
#include "platform/control/OscCues.h"
#include "platform/control/OscPacket.h"

#include <QThread>
#include <QUdpSocket>

#include <array>
#include <future>

namespace control {

class OscListener::Thread : public QThread {
public:
    Thread(CueDispatch& dispatch, QHostAddress address, quint16 port)
        : dispatch_(dispatch), address_(std::move(address)), port_(port)
    {
        setObjectName(QStringLiteral("tambrel-osc"));
    }

    // Set once on either path through run(); start() waits on its future. A port of 0 means the
    // bind failed, and the string says why.
    std::promise<std::pair<quint16, QString>> bound;
    std::atomic<std::uint64_t> datagrams{0}, cues{0}, notOsc{0}, tooLong{0}, tooDeep{0};

protected:
    // The OSC thread: binds, then reads datagrams until quit() is called.
    void run() override
    {
        // Made here and not in the constructor, so that the socket belongs to this thread and its
        // signals are served by exec() below.
        QUdpSocket socket;
        if (!socket.bind(address_, port_)) {
            bound.set_value({0, socket.errorString()});
            return;
        }
        bound.set_value({socket.localPort(), QString()});
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [&] { readAll(socket); });
        exec();
    }

private:
    void readAll(QUdpSocket& socket)
    {
        while (socket.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 fromPort = 0;
            // One byte more than is taken tells a datagram too long.
            const qint64 n =
                socket.readDatagram(reinterpret_cast<char*>(buffer_.data()),
                                    static_cast<qint64>(buffer_.size()), &from, &fromPort);
            if (n < 0)
                break;
            ++datagrams;
            take(buffer_.data(), static_cast<std::size_t>(n), from, fromPort);
        }
    }

    void take(const std::uint8_t* data, std::size_t size, const QHostAddress& from,
              quint16 fromPort)
    {
        const osc::Packet packet = osc::parse(data, size);
        const QString sender = from.toString() + QLatin1Char(':') + QString::number(fromPort);
        if (packet.fault != osc::Fault::None) {
            auto& count = packet.fault == osc::Fault::TooLong   ? tooLong
                          : packet.fault == osc::Fault::TooDeep ? tooDeep
                                                                : notOsc;
            ++count;
            qCDebug(lcControl).noquote().nospace()
                << "Dropped a datagram from " << sender << " (" << packet.why.c_str() << "); "
                << notOsc + tooLong + tooDeep << " dropped so far";
            return;
        }
        for (const osc::Message& m : packet.messages) {
            const OscReading r = readOscMessage(m);
            if (r.meaning == OscMeaning::Unknown) {
                qCDebug(lcControl).noquote()
                    << "OSC from" << sender << "to" << m.address.c_str() << "is not ours; ignored";
                continue;
            }
            if (r.meaning == OscMeaning::Release) {
                qCDebug(lcControl).noquote()
                    << "OSC from" << sender << m.address.c_str() << "let go; nothing to do";
                continue;
            }
            // Counted before the post, so cues the dispatch turns away are in the total too.
            ++cues;
            qCDebug(lcControl).noquote()
                << "OSC from" << sender << m.address.c_str() << "->" << describe(r.cue).c_str();
            if (!dispatch_.post(r.cue))
                qCDebug(lcControl) << "Dropped: too many cues wait for the window";
        }
    }

    CueDispatch& dispatch_;
    QHostAddress address_;
    quint16 port_;
    // 4097 bytes: a longer datagram is cut to that size, still over the 4096 the parser takes, so
    // it is refused as too long and not read as a shorter valid one.
    std::array<std::uint8_t, osc::kMaxDatagram + 1> buffer_{};
};

OscListener::OscListener(CueDispatch& dispatch) : dispatch_(dispatch) {}

OscListener::~OscListener()
{
    if (!thread_)
        return;
    thread_->quit();
    // The final counts are read, and the thread object freed, only after run() has returned;
    // destroying a QThread that still runs ends the program.
    thread_->wait();
    const Counts c = counts();
    if (c.dropped() > 0)
        qCInfo(lcControl).nospace()
            << "OSC: " << c.dropped() << " of " << c.datagrams << " datagrams were dropped ("
            << c.notOsc << " not OSC, " << c.tooLong << " too long, " << c.tooDeep
            << " nested too deep)";
}

bool OscListener::start(const QHostAddress& address, quint16 port, QString* error)
{
    auto thread = std::make_unique<Thread>(dispatch_, address, port);
    auto bound = thread->bound.get_future();
    thread->start();
    if (bound.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        // Never seen; the thread is left to bind and is stopped at exit.
        thread_ = std::move(thread);
        if (error)
            *error = QStringLiteral("the socket was not opened within 2 s");
        return false;
    }
    const auto [localPort, why] = bound.get();
    if (localPort == 0) {
        // run() returns right after it reports a failure; the wait lets it finish before the local
        // pointer destroys the thread.
        thread->wait();
        if (error)
            *error = why;
        return false;
    }
    // The port really bound, which differs from the one asked for when that was 0.
    port_ = localPort;
    thread_ = std::move(thread);
    return true;
}

// Each counter is read on its own, so totals taken while datagrams arrive may be a step apart.
// Without a thread they are zero.
OscListener::Counts OscListener::counts() const
{
    Counts c;
    if (!thread_)
        return c;
    c.datagrams = thread_->datagrams;
    c.cues = thread_->cues;
    c.notOsc = thread_->notOsc;
    c.tooLong = thread_->tooLong;
    c.tooDeep = thread_->tooDeep;
    return c;
}

} // namespace control
