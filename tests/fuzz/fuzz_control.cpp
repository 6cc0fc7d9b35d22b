// libFuzzer target for the show controllers' parsers: any bytes, as an OSC
// datagram or as a MIDI stream fed in pieces, are read without a crash, and
// what the OSC parser takes it takes whole.
#include "platform/control/MidiCues.h"
#include "platform/control/OscCues.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const control::osc::Packet packet = control::osc::parse(data, size);
    if (packet.fault != control::osc::Fault::None && !packet.messages.empty())
        std::abort();
    for (const auto& m : packet.messages)
        (void)control::readOscMessage(m);

    control::midi::Stream stream;
    const std::size_t half = size / 2;
    auto sink = [](const control::midi::Message& m) {
        if (m.kind == control::midi::Kind::SysEx &&
            (m.sysex.size() > control::midi::kMaxSysEx || m.sysex.front() != 0xF0 ||
             m.sysex.back() != 0xF7))
            std::abort();
        (void)control::readMidiMessage(m);
    };
    stream.feed(data, half, sink);
    stream.feed(data + half, size - half, sink);
    return 0;
}
