#pragma once
// One stream per sound card, into which every track on that card is mixed,
// as the window's thread sees it. The stream never stops while a track is
// loaded, so a start is a matter of which sample a track's first sample is
// added to: tracks started together share that sample, and a track that
// stops and starts again goes on from the very sample after its last one.
//
// Threads:
// - The window's thread opens the card and goes on: until the card's stream
//   is ready its commands wait here, and the starts asked of it hold their
//   gate, so that tracks started together still start together once it is
//   there (or are told it failed, after a bound). Only a Load waits for
//   the open, within that bound.
// - The window's thread attaches, starts, stops, resets and detaches
//   tracks: each is a command queued for the card's audio thread (see
//   CardEngine), which the stream is woken to apply; nothing here waits
//   for it. The stops asked for before the event loop next runs (those of
//   one STOP) are sent together, and so are applied on one sample. What
//   the audio thread did is read from the view it publishes, a few times
//   a second from a timer: a track's end heard, the stream broken.
// - The feeder's thread copies each track's decoded samples into its ring
//   (TrackFeed).
// - The card's audio thread renders (CardStream).
// - The reaper's thread shuts the stream down and frees the mixer, so a
//   stalled server holds neither the window nor the exit.

#include "platform/multimedia/card/CardStream.h"
#include "platform/multimedia/card/StartGate.h"
#include "platform/multimedia/card/TrackFeed.h"
#include "platform/multimedia/gst/OutputLayout.h"

#include <gst/app/gstappsink.h>

#include <QTimer>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mm {

class CardMixer : public std::enable_shared_from_this<CardMixer> {
public:
    // Starts opening the card's stream and returns at once. Nothing, with
    // the reason in `error`, when it cannot even begin. Window's thread, as
    // is everything below.
    static std::shared_ptr<CardMixer> open(const OutputLayout& layout, const std::string& client,
                                           std::string* error);
    // For a Load: waits, within the open's bound, until the stream runs;
    // false, with the reason in `error`, when it failed or the bound passed.
    bool waitOpen(std::string* error);
    // The stream ran (it may have broken since).
    bool opened() const { return opened_; }
    ~CardMixer();
    CardMixer(const CardMixer&) = delete;
    CardMixer& operator=(const CardMixer&) = delete;

    // The stream broke, or did not open.
    bool failed() const;
    // What the server said when the stream broke or failed to open.
    std::string failure() const;

    // What a track hears of its card, from the event loop.
    struct TrackEvents {
        std::function<void()> failed;  // the stream broke
        std::function<void()> drained; // its source ran out and all of it was heard
        std::function<void()> starved; // playing, it has had nothing to play for a while
    };
    // A track's samples come from `sink`, already in the layout's feed
    // format. 0 when the card carries as many tracks as it can.
    // `awaitFirst`: wait, within a bound, for the decoder's first block.
    int attach(GstAppSink* sink, const OutputLayout& route, TrackEvents events,
               bool awaitFirst = true);
    void detach(int track);

    // Starts the track with the others that join `gate`: those on this
    // card on one sample. A card still opening holds the gate until it is
    // ready; should it fail, the track's `failed` is called as the gate
    // opens, with the other failures of its group.
    void start(int track, const std::shared_ptr<StartGate>& gate);
    // Takes the track out of the mix (fading it) as soon as the card can.
    void halt(int track);
    // Takes the track out together with every track whose stop is asked for
    // before the event loop next runs (the stops of one STOP): all of them
    // on one sample of this card.
    void stopWithGroup(int track);
    // Runs `reseat` (a seek of the track's decoder) and has the track go
    // on from what the decoder makes next; the track waits, stopped.
    void reset(int track, const std::function<void()>& reseat);
    // The track's output changed its volume or mute; it glides there.
    void setGain(int track, double gain);
    // The output the track was split from its card for is gone: the track
    // stops at once and hears `failed`, as when the card's stream breaks.
    void lose(int track);
    // Its stream broke, or the track's own output went: it plays here no more.
    bool lost(int track) const;

    // Frames of the track's source heard since its last reset.
    std::int64_t heardFrames(int track) const;
    // The source ran out, and all of it has been heard.
    bool finished(int track) const;

private:
    explicit CardMixer(std::unique_ptr<CardStream> stream, const OutputLayout& layout);
    static void retire(CardMixer* m);
    static void keepCardsInStep();
    // The instant the stops of one STOP aim at, on every card that goes by
    // an instant rather than by a frame of its own (ns).
    static std::uint64_t stopInstant();
    static std::uint64_t slowestReach(std::uint64_t now);
    // The view the audio thread published; an empty one until it runs.
    const CardEngine::View& view() const;
    const CardEngine::View& settled(std::uint64_t seq) const;
    void join(int track, const std::shared_ptr<StartGate>& gate, std::uint64_t turn);
    void becameReady();
    void openFailed(const std::string& why);
    void tellWaitingFailed();
    void send(CardCommand c, bool gather = false);
    void flush();
    void poll();
    std::int64_t playedNow(const CardEngine::View& v) const;
    // When the first frame a start sent at `now` can reach is heard (ns),
    // with time for the start to get there.
    std::uint64_t firstHeardAt(std::uint64_t now) const;
    static std::uint64_t cyclesAfter(const CardEngine::View& v, std::uint64_t cycle,
                                     std::uint64_t now);
    // The frame the card hears at instant `at` (ns), as its view says.
    std::int64_t frameHeardAt(std::uint64_t at) const;
    // `frame`, or the first after it where the card can stop a track.
    std::int64_t alignToChunk(std::int64_t frame) const;
    // The first frame the card can reach now, as far as its view says.
    std::int64_t reachable() const;
    // The frame a command sent now aims at.
    std::int64_t aimed() const;
    void callBack(int track, std::function<void()> TrackEvents::*which);

    struct Track {
        int slot = 0;
        std::shared_ptr<TrackFeed> feed;
        TrackEvents events;
        std::uint64_t lastSeq = 0;  // the last command sent for it
        std::uint64_t countSeq = 0; // the last of those that moves its count
        // What the track's count will be once its last command is applied.
        std::optional<std::int64_t> expected;
        bool endSaid = false;
        bool lost = false; // its output went
        bool starvedSaid = false;
        // Counts starts, halts and resets: a start waiting behind its gate
        // goes out only if nothing came after it, so a stop asked for
        // before the gate opens is not undone by it.
        std::uint64_t turn = 0;
    };
    // A start asked while the stream opens; it holds its gate.
    struct Waiting {
        int track;
        std::shared_ptr<StartGate> gate;
        std::uint64_t turn;
    };
    std::int64_t stopsAt(const Track& t, std::int64_t at) const;
    struct Leaving {
        int slot;
        std::uint64_t seq; // its slot is free once this is applied
        std::shared_ptr<TrackFeed> feed;
    };

    std::unique_ptr<CardStream> stream_;
    OutputLayout layout_;
    int fadeFrames_;
    std::map<int, Track> tracks_;
    std::vector<Leaving> leaving_;
    std::array<bool, kCardSlots> slotUsed_{};
    std::deque<CardCommand> backlog_;      // not taken by a full queue yet
    std::vector<std::uint64_t> unstamped_; // a STOP's stops here, waiting for its instant
    std::uint64_t lastSeq_ = 0;
    int nextId_ = 1;
    bool flushQueued_ = false;
    std::int64_t batchFrame_ = 0; // the frame of the batch gathering
    bool failureSaid_ = false;
    bool opened_ = false;
    std::string openFailure_; // why the open was given up on
    std::chrono::steady_clock::time_point openBy_;
    std::vector<Waiting> waiting_;
    std::unique_ptr<QTimer> poll_;
};

} // namespace mm
