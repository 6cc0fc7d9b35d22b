#pragma once
// What the multimedia face needs from a media engine. The real one runs on
// GStreamer; a fake one lets the deck be tested without sound.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mm {

struct OutputDevice {
    std::string name; // what the user sees
    std::string id;   // the sound server's stable name for it
};

enum class PlayState { Stopped, Playing, Paused };

// Why the engine could not do what it was asked; the face says it in its
// own codes and words.
enum class Failure {
    None,
    NotFound,
    AccessDenied,
    NotAFile,
    MissingDecoder, // the detail names it
    NoOutput,
    TimedOut,
    Hardware,
    InvalidFile,
    ReadError,
    RateTooLow, // the detail is the file's rate, in Hz
};

// One open multimedia device: a file, ready to play on one output.
class MediaSession {
public:
    virtual ~MediaSession() = default;

    virtual PlayState state() const = 0;
    virtual std::int64_t positionMs() const = 0;
    virtual std::int64_t lengthMs() const = 0;
    virtual bool atEnd() const = 0;

    // Starts from the current position and returns at once.
    virtual void play() = 0;
    // Both return at once: the track fades out as soon as its card can
    // take it out, and the position stays where it was heard to stop.
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual Failure seekToStart() = 0;
    virtual Failure seekToEnd() = 0;
    // nullptr routes to the sound server's default output.
    virtual Failure setOutput(const OutputDevice* device) = 0;

    // Set by the face, which finds the device by the id it captures; called
    // on the UI thread when the stream reaches its end (true) or fails while
    // playing (false). The real engine calls it from the event loop.
    std::function<void(bool ended)> onFinished;
};

struct OpenResult {
    std::unique_ptr<MediaSession> session;
    Failure failure = Failure::None; // not None when there is no session
    std::string detail;              // e.g. the name of a missing decoder
};

class MediaEngine {
public:
    virtual ~MediaEngine() = default;
    virtual std::vector<OutputDevice> outputDevices() = 0;
    // Waits, within a bound, until the file is ready to play.
    virtual OpenResult open(const std::string& path) = 0;
};

// The engine the face uses, chosen by the application at start-up (tests
// put their own in place). Installing one also forgets the device
// catalogue and closes every open device.
void installEngine(std::unique_ptr<MediaEngine> engine);
bool hasEngine();
MediaEngine& engine();

// How many commands open devices were sent since the start, through the
// command face or a player's own handle: the benchmarks print it per GO !.
std::uint64_t deviceCommands();

} // namespace mm
