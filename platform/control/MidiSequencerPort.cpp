/*
 * Opens an ALSA sequencer port and runs a thread that turns its events into MIDI bytes for the
 * input boundary. Opening gathers its resources in a local holder and hands them to the object
 * only when everything has succeeded, just before the thread starts. From then on the thread
 * sleeps in poll until events arrive or the destructor signals the eventfd.
 */
#include "platform/control/MidiSequencerPort.h"

#include "platform/control/ControlLog.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace control {

namespace {

// ALSA's own complaints (an open that fails prints one) go to our log
// instead of straight to standard error, beside what we say of them.
void alsaMessage(const char* file, int line, const char* function, int err, const char* fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    qCDebug(lcControl).noquote() << "ALSA:" << file << line << function << text
                                 << (err ? snd_strerror(err) : "");
}

} // namespace

// Owns what the thread uses. Each member starts at a value meaning "not open", so a holder
// abandoned halfway through opening releases just what it acquired.
struct MidiSequencerPort::Handles {
    snd_seq_t* seq = nullptr;
    snd_midi_event_t* decoder = nullptr;
    int wake = -1; // an eventfd that ends the thread

    ~Handles()
    {
        if (decoder)
            snd_midi_event_free(decoder);
        if (seq)
            snd_seq_close(seq);
        if (wake >= 0)
            ::close(wake);
    }
};

MidiSequencerPort::MidiSequencerPort(CueDispatch& dispatch) : input_(dispatch) {}

MidiSequencerPort::~MidiSequencerPort()
{
    // The thread reads the handles, so it must be joined before they are destroyed; the write
    // makes its poll return. If the port never opened there is no thread, and wake is not touched.
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(handles_->wake, &one, sizeof one);
        thread_.join();
    }
}

bool MidiSequencerPort::open(QString* error)
{
    // A static initialiser runs once per process, so the handler, which is global to ALSA, is set
    // by the first open alone.
    static const bool quiet = [] {
        snd_lib_error_set_handler(alsaMessage);
        return true;
    }();
    (void)quiet;
    auto h = std::make_unique<Handles>();
    // Returning through this leaves handles_, client_ and port_ as they were; the local holder
    // frees the rest.
    auto refuse = [&](const char* what, int err) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QString::fromLatin1(what),
                                                  QString::fromLocal8Bit(snd_strerror(err)));
        return false;
    };
    // Non-blocking mode lets the reading loop in run() end when the queue is empty, instead of
    // waiting there where the eventfd could not wake it.
    if (const int err = snd_seq_open(&h->seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK);
        err < 0) {
        h->seq = nullptr;
        return refuse("the ALSA sequencer cannot be opened", err);
    }
    snd_seq_set_client_name(h->seq, "Tambrel");
    const int port = snd_seq_create_simple_port(
        h->seq, "Tambrel", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0)
        return refuse("the sequencer port cannot be made", port);
    if (const int err = snd_midi_event_new(512, &h->decoder); err < 0) {
        h->decoder = nullptr;
        return refuse("no MIDI decoder", err);
    }
    snd_midi_event_no_status(h->decoder, 1); // every message with its status
    h->wake = ::eventfd(0, EFD_CLOEXEC);
    if (h->wake < 0)
        return refuse("no eventfd", -errno);
    client_ = snd_seq_client_id(h->seq);
    port_ = port;
    // The handles must be in place before the thread starts, because run() uses them at once.
    handles_ = std::move(h);
    thread_ = std::thread([this] { run(); });
    return true;
}

void MidiSequencerPort::run()
{
    pthread_setname_np(pthread_self(), "tambrel-midi");
    snd_seq_t* seq = handles_->seq;
    const int count = snd_seq_poll_descriptors_count(seq, POLLIN);
    // Slot 0 is the eventfd, and the sequencer's descriptors follow from slot 1.
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
    fds[0] = {handles_->wake, POLLIN, 0};
    snd_seq_poll_descriptors(seq, fds.data() + 1, static_cast<unsigned>(count), POLLIN);
    std::uint8_t bytes[512];
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        // Looked at before the sequencer, so a stop request wins over events still queued.
        if (fds[0].revents)
            return;
        snd_seq_event_t* ev = nullptr;
        int left = 0;
        // Drains the queue before polling again; an empty queue gives a negative result other than
        // -ENOSPC and ends the loop.
        while ((left = snd_seq_event_input(seq, &ev)) >= 0 || left == -ENOSPC) {
            if (left == -ENOSPC || !ev)
                continue; // the queue overran: what was lost is lost
            // Events from different senders share this decoder, so no state may carry over from
            // one to the next.
            snd_midi_event_reset_decode(handles_->decoder);
            const long n = snd_midi_event_decode(handles_->decoder, bytes, sizeof bytes, ev);
            // Events without a MIDI form, or too long for the buffer, give no positive count and
            // are skipped. Client 20, port 1 becomes source 20 * 256 + 1 = 5121.
            if (n > 0)
                input_.receive(ev->source.client << 8 | ev->source.port, bytes,
                               static_cast<std::size_t>(n));
        }
    }
}

} // namespace control
