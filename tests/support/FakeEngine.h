#pragma once
// A media engine without sound, for tests of everything above the engine.

#include "platform/multimedia/MediaEngine.h"

#include <map>
#include <string>
#include <vector>

namespace mm {

class FakeEngine;

class FakeSession : public MediaSession {
public:
    FakeSession(FakeEngine& engine, std::string path, std::int64_t lengthMs);
    ~FakeSession() override;

    PlayState state() const override { return state_; }
    std::int64_t positionMs() const override { return atEnd_ ? length_ : position_; }
    std::int64_t lengthMs() const override { return length_; }
    bool atEnd() const override { return atEnd_; }
    void play() override;
    void pause() override;
    void stop() override;
    Failure seekToStart() override;
    Failure seekToEnd() override;
    Failure setOutput(const OutputDevice* device) override;

    // Test controls: time passes while playing; the end is reached.
    void advance(std::int64_t ms);
    void finish();

    const std::string& path() const { return path_; }
    // The output's id, or "default".
    const std::string& output() const { return output_; }

private:
    FakeEngine& engine_;
    std::string path_;
    std::int64_t length_;
    std::int64_t position_ = 0;
    PlayState state_ = PlayState::Stopped;
    bool atEnd_ = false;
    std::string output_ = "default";
};

class FakeEngine : public MediaEngine {
public:
    std::vector<OutputDevice> devices;
    // Files that open, with their length; any other path fails to open with
    // `failures[path]`, or as not found.
    std::map<std::string, std::int64_t> files;
    std::map<std::string, Failure> failures;
    std::map<std::string, std::string> failureDetails; // what the failure adds, by path
    // What was done, in order: "open <path>", "play <path>", "stop <path>" ...
    std::vector<std::string> log;
    int outputQueries = 0;

    std::vector<OutputDevice> outputDevices() override;
    OpenResult open(const std::string& path) override;

    // The open sessions, oldest first.
    std::vector<FakeSession*> sessions;
    FakeSession* session(const std::string& path) const;
};

} // namespace mm
