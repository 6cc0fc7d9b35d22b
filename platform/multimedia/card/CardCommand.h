#pragma once
// What the window's thread asks of a card, as it travels to the card's
// audio thread: plain values only, so a command costs nothing to queue and
// nothing to apply.

#include "platform/multimedia/card/MixCore.h"

#include <cstdint>

namespace mm {

struct CardCommand {
    enum class Kind : std::uint8_t {
        None,
        Attach,
        Detach,
        Start,
        Halt,
        Reset,
        Gain
    } kind = Kind::None;
    int slot = 0;
    std::uint64_t seq = 0; // stamped by the queue's producer, one up each time
    // Start: heard at this instant (ns), 0: at once. Halt of a STOP: the
    // instant all its cards aim at, for those that go by one.
    std::uint64_t at = 0;
    // The frame the command takes effect on, where the card can still reach
    // it and has written it (beyond, at the end of what is written); 0: the
    // first it can. Commands applied together share the latest.
    std::int64_t frame = 0;
    std::int64_t from = 0; // Attach, Reset: the ring frame the source begins at
    double gain = 1.0;     // Attach, Gain
    TrackSetup setup{};    // Attach
};

} // namespace mm
