/*
 * Cuts a byte stream into MIDI messages, passing each to the sink as soon as its last byte
 * arrives. All progress is kept in the members, so a message may be split across calls at any
 * byte. Input that fits nowhere is dropped and counted, and reading goes on.
 */
#include "platform/control/MidiStream.h"

namespace control::midi {

namespace {

// Data bytes that follow a status byte.
int dataBytes(std::uint8_t status)
{
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
        return 1;
    case 0xF0:
        return status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0;
    default:
        return 2;
    }
}

} // namespace

void Stream::endSysEx(bool complete, const Sink& out)
{
    inSysEx_ = false;
    // A message that was cut short or grew too long counts as one drop, whatever its length.
    if (!complete || overlong_) {
        ++dropped_;
        sysex_.clear();
        return;
    }
    Message m;
    m.kind = Kind::SysEx;
    m.status = 0xF0;
    m.sysex.swap(sysex_);
    out(m);
    sysex_.clear();
}

void Stream::feed(const std::uint8_t* bytes, std::size_t size, const Sink& out)
{
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = bytes[i];
        // Tested first because these bytes may arrive in the middle of any message, even a System
        // Exclusive.
        if (b >= 0xF8)
            continue; // real time: clock, start, stop, sensing; changes nothing
        if (inSysEx_) {
            if (b == 0xF7) {
                if (!overlong_)
                    sysex_.push_back(b);
                endSysEx(true, out);
                continue;
            }
            if (b < 0x80) {
                // Stops one byte below the limit to leave room for the closing F7. Once over it,
                // the rest is still consumed up to the end, so it is not mistaken for other
                // messages.
                if (sysex_.size() + 1 < kMaxSysEx)
                    sysex_.push_back(b);
                else
                    overlong_ = true;
                continue;
            }
            endSysEx(false, out); // cut short by another status; that one goes on
        }
        if (b == 0xF0) {
            inSysEx_ = true;
            overlong_ = false;
            sysex_.assign(1, b);
            // Ends running status: data bytes after the System Exclusive need a new status byte.
            status_ = 0;
            have_ = 0;
            continue;
        }
        if (b == 0xF7) {
            ++dropped_; // an end without a beginning
            continue;
        }
        if (b >= 0x80) {
            status_ = b;
            common_ = b >= 0xF0;
            have_ = 0;
            if (dataBytes(b) == 0) {
                Message m;
                m.status = b;
                out(m);
                status_ = 0;
            }
            continue;
        }
        if (status_ == 0) {
            ++dropped_;
            continue;
        }
        data_[have_++] = b;
        if (have_ < dataBytes(status_))
            continue;
        // The status stays for running status: 90 3C 64 3E 64 gives two Note Ons, for notes 60 and
        // 62.
        have_ = 0;
        Message m;
        m.status = status_;
        m.data1 = data_[0];
        m.data2 = dataBytes(status_) > 1 ? data_[1] : 0;
        // Note On with velocity 0 means Note Off, so releasing a key sent that way is not taken
        // for a press.
        if ((status_ & 0xF0) == 0x90)
            m.kind = m.data2 == 0 ? Kind::NoteOff : Kind::NoteOn;
        else if ((status_ & 0xF0) == 0x80)
            m.kind = Kind::NoteOff;
        // System common messages do not set running status, so their status serves once.
        if (common_)
            status_ = 0;
        out(m);
    }
}

} // namespace control::midi
