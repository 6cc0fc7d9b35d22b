#pragma once
// The volume and mute of the outputs whose tracks we mix into their card,
// followed live: the server's change events are heard on a thread of our
// own, and each output's new gain reaches its tracks on the UI thread as a
// queued call; an output the server no longer lists stops its tracks.

#include <functional>
#include <string>

namespace mm {

namespace VolumeWatch {

// UI thread. `gain` is told `output`'s gain, on the UI thread, each time
// it changes, until the same owner and track unfollow it; the watch starts
// with the first one.
// `gone` is told, once, when the server no longer lists `output`.
void follow(const std::string& output, const void* owner, int track,
            std::function<void(double)> gain, std::function<void()> gone);
void unfollow(const void* owner, int track);
// UI thread, at the end: nothing is posted any more, and the thread is
// waited for within a bound (then left to end by itself).
void shutDown();

} // namespace VolumeWatch

} // namespace mm
