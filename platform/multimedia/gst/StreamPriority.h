#pragma once
// The priority of a card stream's thread: it must run within a few
// milliseconds of being woken, whatever else loads the machine.

namespace mm {

enum class StreamPriority {
    Realtime, // round-robin real-time scheduling
    Raised,   // a higher nice level
    Normal,   // neither was granted: under load the card may run dry
};

// Raises the calling thread as far as the system grants; says once in the
// sound log what it got. Called on a card stream's own thread as it starts,
// before it makes any sound.
StreamPriority raiseStreamThread();

} // namespace mm
