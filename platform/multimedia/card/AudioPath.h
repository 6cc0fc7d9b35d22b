#pragma once
// The part of a card's audio thread that makes samples for the server: it
// takes no lock another thread may hold, never waits for another thread,
// allocates nothing and makes no system call. Marked while it runs, so a
// test build can check that contract (a counting allocator, a counting
// lock) around it and nowhere else.

namespace mm {

// Whether the calling thread is inside the audio path now.
bool inAudioPath();

class AudioPathScope {
public:
    AudioPathScope();
    ~AudioPathScope();
    AudioPathScope(const AudioPathScope&) = delete;
    AudioPathScope& operator=(const AudioPathScope&) = delete;
};

} // namespace mm
