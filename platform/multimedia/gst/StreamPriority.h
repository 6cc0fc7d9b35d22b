#pragma once
// The priority of a card stream's thread: it must run within a few
// milliseconds of being woken, whatever else loads the machine.

namespace mm {

enum class StreamPriority {
    Realtime, // round-robin real-time scheduling
    Raised,   // a higher nice level
    Normal,   // neither was granted: under load the card may run dry
};

// Raises the calling thread as far as the system grants, and says once in
// the sound log what it got. Any thread; called on the stream's own.
StreamPriority raiseStreamThread();

} // namespace mm
