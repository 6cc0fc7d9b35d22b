#pragma once
// A card's stream written with libpulse on a thread of its own, holding a
// long buffer in the server (kHoldMs, or TAMBREL_HOLD_MS) against stalls of
// this process, and rendering the queued part again whenever the user acts,
// so that what was asked is heard a few milliseconds later. A server that
// does not honour writes over what it holds (pipewire-pulse) gets a short
// hold instead, said once in the sound log.
//
// Threads: the window's thread starts the stream's open and goes on (a
// Load waits for it, within a bound), queues commands on its engine once
// it is ready and wakes it; the stream's own thread opens it and runs its
// main loop, which is the only place libpulse is called; the reaper's
// thread shuts it down.

#include "platform/multimedia/card/CardStream.h"
#include "platform/multimedia/gst/OutputLayout.h"

#include <memory>
#include <string>

namespace mm {

// What a card's stream holds in the server, by default.
constexpr int kHoldMs = 200;
// What it holds where the server does not take writes over its queue.
constexpr int kShortHoldMs = 15;
// The hold asked for: TAMBREL_HOLD_MS where it is set (for the benchmarks).
int holdMs();

// Starts opening the card's stream and returns at once: it is ready once
// the server lets it run. Nothing, with the reason in `error`, when it
// cannot even begin. Window's thread.
std::unique_ptr<CardStream> openPulseCardStream(const OutputLayout& layout,
                                                const std::string& client, int fadeFrames,
                                                std::string* error);

} // namespace mm
