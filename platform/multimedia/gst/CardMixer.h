#pragma once
// One running stream per sound card, into which every track on that card is
// mixed. The stream never stops while a track is loaded, so a start is a
// matter of which sample a track's first sample is added to: tracks started
// together share that sample, and a track that stops and starts again goes on
// from the very sample after its last one.
//
// Threads:
// - The UI thread opens the mixer, attaches, starts, stops and detaches
//   tracks, reads their counts, and hears the bus (BusWatch). Failure
//   callbacks and the closing of a stop group run there, from the event loop.
// - The stream's own thread (appsrc's need-data) mixes the next 2.5 ms chunk,
//   at a raised priority where the system grants one:
//   it takes the lock, may wait for a gathering stop group (at most 7.5 ms),
//   keeps the card in step with the system clock (DriftTracker), tells
//   when the chunk will be heard (HeardClock), mixes
//   into a chunk from the mixer's pool (nothing is allocated once the
//   pool is warm), hands it over and never calls back out: a track whose
//   end was heard is told by a message on the mixer's own bus, stamped with
//   the track's id, so a track detached meanwhile is passed over. The pad
//   probe that counts what reached the sink runs on the sink's thread.
// - The reaper's thread sets the stream to NULL and frees the mixer, so a
//   stalled server holds neither the window nor the exit.
// - mutex_ guards the mix (core_), the tracks' callbacks, the counts of what
//   was rendered, the failure, and the stop group; nothing blocking is done
//   under it except the bounded wait for a gathering group.

#include "platform/multimedia/gst/DriftTracker.h"
#include "platform/multimedia/gst/GstHandles.h"
#include "platform/multimedia/gst/HeardClock.h"
#include "platform/multimedia/gst/MixCore.h"
#include "platform/multimedia/gst/OutputLayout.h"
#include "platform/multimedia/gst/StartGate.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mm {

class BusWatch;

// The clock that start gates are timed on.
GstClock* systemClock();

// Caps for interleaved 16-bit samples in `layout`.
GstCaps* rawCaps(int rate, const ChannelLayout& layout);

class CardMixer : public std::enable_shared_from_this<CardMixer> {
public:
    // Opens the card's stream and waits, within a bound, until it runs.
    // Nothing, with the reason in `error`, when it cannot. UI thread only.
    static std::shared_ptr<CardMixer> open(const OutputLayout& layout, const std::string& client,
                                           std::string* error);
    ~CardMixer();
    CardMixer(const CardMixer&) = delete;
    CardMixer& operator=(const CardMixer&) = delete;

    bool failed() const;
    // What the server said when the stream broke.
    std::string failure() const;

    // What a track hears of its card, on the UI thread from the event loop.
    struct TrackEvents {
        std::function<void()> failed;  // the stream broke
        std::function<void()> drained; // its source ran out and all of it was heard
    };
    // A track's samples come from `sink`, already in the layout's feed
    // format.
    int attach(GstAppSink* sink, const OutputLayout& route, TrackEvents events);
    void detach(int track);

    // Starts the track with the first sample made once `gate` opens, as all
    // tracks given the same gate do.
    void start(int track, std::shared_ptr<StartGate> gate);
    // Takes the track out of the mix; what is already queued is still heard.
    // Waits, within a bound, until it has been.
    void halt(int track);
    // Takes the track out of the mix together with every track whose stop
    // is asked for before the event loop next runs (the stops of one STOP):
    // all of them at one sample of this card. Returns at once; the card is
    // waited for once, when the group is whole.
    void stopWithGroup(int track);
    // Forgets what the track's source had handed over (after a seek).
    void reset(int track);
    // The track's output changed its volume or mute; it glides there.
    void setGain(int track, double gain);

    // Frames of the track's source mixed since the last reset, and of them
    // how many have been heard.
    std::int64_t mixedFrames(int track) const;
    std::int64_t heardFrames(int track) const;
    // The source ran out, and all of it has been heard.
    bool finished(int track) const;

private:
    explicit CardMixer(const OutputLayout& layout);
    static void retire(CardMixer* m);
    void shutDown();
    static void onNeedData(GstAppSrc* src, guint length, gpointer self);
    static GstPadProbeReturn countRendered(GstPad*, GstPadProbeInfo* info, gpointer self);
    void produce(GstAppSrc* src);
    void readServerDelay();
    // Frames heard; `taken`: frames the sink has handed to the server.
    std::int64_t played(std::int64_t* taken = nullptr) const;
    void drainBus();
    void sayHeardEnds(std::int64_t heard);
    void callBack(int track, std::function<void()> TrackEvents::*which);
    void cutGathered();
    void closeStops();
    void waitHeard(std::int64_t until);

    OutputLayout layout_;
    GstRef<GstElement> pipeline_;
    GstRef<GstElement> sink_;
    GstRef<GstBus> bus_;
    GstRef<GstBufferPool> pool_;         // the chunks handed to the stream
    std::atomic<std::uint64_t> lead_{0}; // ns from a sample made to it heard, as last seen
    std::atomic<bool> raised_{false};    // the stream's thread has asked for its priority
    DriftTracker drift_;                 // stream thread only
    HeardClock heardClock_;              // stream thread only
    std::int64_t slips_ = 0;             // stream thread only; read once it has stopped
    PadProbe counting_;                  // on the sink's pad; removed once the stream has stopped
    std::unique_ptr<BusWatch> busWatch_; // UI thread

    mutable std::mutex mutex_;
    MixCore core_;                      // guarded by mutex_
    std::map<int, TrackEvents> events_; // guarded by mutex_
    std::int64_t rendered_ = 0;         // guarded by mutex_
    std::int64_t inRender_ = 0;         // guarded by mutex_
    std::int64_t held_ = 0;             // frames the server holds; guarded by mutex_
    bool failed_ = false;               // guarded by mutex_
    std::string failure_;               // guarded by mutex_
    std::int64_t stalledAt_ = -1;       // where a halt last gave up waiting; UI thread
    // The stops of one STOP, gathering until the event loop next runs.
    bool gathering_ = false;                            // guarded by mutex_
    std::chrono::steady_clock::time_point gatherUntil_; // guarded by mutex_
    std::condition_variable gathered_;
    std::int64_t stopUntil_ = -1; // guarded by mutex_: the group's last queued frame
};

// The mixers in use, one per card; a broken one is replaced at the next ask.
class MixerRegistry {
public:
    std::shared_ptr<CardMixer> mixerFor(const OutputLayout& layout, const std::string& client,
                                        std::string* error);

private:
    std::map<std::string, std::weak_ptr<CardMixer>> mixers_;
};

} // namespace mm
