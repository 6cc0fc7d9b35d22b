#pragma once
// One open device: a decoding pipeline whose samples wait in an app sink
// until the feeder moves them into the track's ring on its card.

#include "platform/multimedia/MediaEngine.h"
#include "platform/multimedia/gst/GstHandles.h"
#include "platform/multimedia/gst/OutputLayout.h"
#include "platform/multimedia/gst/ServerFacts.h"

#include <chrono>
#include <optional>

#include <memory>
#include <string>

namespace mm {

class MixerRegistry;

// What an open hands over once the file has prerolled.
struct SessionParts {
    GstRef<GstElement> pipeline;
    GstRef<GstElement> appSink; // the holding queue
    GstRef<GstElement> format;  // the caps filter before it
    PadProbe formatCheck;       // on the way into the holding sink
    SignalConnection synthGain; // on the pipeline
    OutputLayout layout;        // where it is meant to play until routed
    std::shared_ptr<MixerRegistry> mixers;
    std::string path;
    // What the server said at the open, for the route that follows it.
    std::optional<ServerFacts> facts;
    std::chrono::steady_clock::time_point factsAt;
};

// Any thread: nothing here waits or touches the UI.
std::unique_ptr<MediaSession> makeSession(SessionParts parts);
// UI thread, once the open has finished: the session starts hearing its
// pipeline's bus.
void watchBus(MediaSession& session);

} // namespace mm
