#pragma once
// A track's way from its decoder to its card: the decoder's samples wait in
// an app sink, and the feeder's thread copies them into the track's ring,
// where the card's audio thread reads them. The audio thread so never
// touches GStreamer's locks, and the decoder may stall for as long as the
// ring holds (seconds) without a sound being lost.
//
// Threads: the window's thread makes, reseats and closes a feed; the
// feeder's thread pumps every open feed when its decoder hands over a block. The
// two share the feed's mutex; the audio thread shares only the ring.

#include "platform/multimedia/card/SampleRing.h"
#include "platform/multimedia/gst/GstHandles.h"

#include <gst/app/gstappsink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace mm {

class TrackFeed {
public:
    // Window's thread. Waits, within a bound, for the decoder's first
    // block (unless `awaitFirst` is false: a start that follows is held
    // by other means), and is then pumped whenever the decoder hands over
    // a block.
    // `low` (the card's wake) is called, on the feeder's thread, when
    // frames come into a ring that held fewer than `lowFrames`: its card
    // may have rendered a gap it can now fill.
    static std::shared_ptr<TrackFeed> make(GstAppSink* sink, int channels,
                                           std::int64_t capacityFrames, std::int64_t lowFrames,
                                           std::function<void()> low, bool awaitFirst = true);
    TrackFeed(GstAppSink* sink, int channels, std::int64_t capacityFrames, std::int64_t lowFrames,
              std::function<void()> low);
    TrackFeed(const TrackFeed&) = delete;
    TrackFeed& operator=(const TrackFeed&) = delete;

    SampleRing& ring() { return ring_; }

    // Window's thread. Runs `reseat` (a flushing seek, or a restart of the
    // decoder) with the feeder kept off this track, and forgets what came
    // before it; the ring frame where what the decoder makes next begins.
    // Waits, within a bound, for the decoder's first block.
    std::int64_t reseat(const std::function<void()>& reseat);
    // Window's thread: nothing more is pumped.
    void close();

    // Feeder's thread: copies what is ready; passes over a feed the window's
    // thread is working on.
    void pump();

private:
    std::mutex mutex_;
    GstRef<GstAppSink> sink_; // guarded by mutex_
    GstSampleRef held_;       // guarded by mutex_: a sample only partly copied yet
    GstMapInfo map_{};        // guarded by mutex_: held_'s, mapped
    std::size_t heldAt_ = 0;  // guarded by mutex_: bytes of it copied
    bool closed_ = false;     // guarded by mutex_
    const std::int64_t lowFrames_;
    const std::function<void()> low_;
    SampleRing ring_;
    void dropHeld(); // mutex_ held
    // mutex_ held; the first pull may wait `firstWait` for a block.
    void pumpHeld(std::unique_lock<std::mutex>&, GstClockTime firstWait);
};

} // namespace mm
