#pragma once
// The volume and mute of the outputs whose tracks we mix into their card,
// followed live: the server's change events are heard on a thread of our
// own, and each output's new gain reaches its tracks on the UI thread as a
// queued call; an output the server no longer lists stops its tracks.

#include <memory>
#include <string>

namespace mm {

class CardMixer;

namespace VolumeWatch {

// UI thread. The track's gain follows `output` from now on; the watch
// starts with the first one.
void follow(const std::string& output, std::weak_ptr<CardMixer> mixer, int track);
void unfollow(const CardMixer* mixer, int track);
// UI thread, at the end: nothing is posted any more, and the thread is
// waited for within a bound (then left to end by itself).
void shutDown();

} // namespace VolumeWatch

} // namespace mm
