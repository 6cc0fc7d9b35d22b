/*
 * Plays no sound: opening looks a path up in tables the test fills, and time moves only when the
 * test moves it. A session enters itself in the engine's list when built and leaves it when
 * destroyed, so the engine must outlive its sessions. Both write to the engine's one log, which
 * keeps the order of calls across sessions.
 */
#include "support/FakeEngine.h"

#include <algorithm>

namespace mm {

FakeSession::FakeSession(FakeEngine& engine, std::string path, std::int64_t lengthMs)
    : engine_(engine), path_(std::move(path)), length_(lengthMs)
{
    engine_.sessions.push_back(this);
}

FakeSession::~FakeSession()
{
    engine_.log.push_back("close " + path_);
    std::erase(engine_.sessions, this);
}

void FakeSession::play()
{
    engine_.log.push_back("play " + path_);
    state_ = PlayState::Playing;
}

void FakeSession::pause()
{
    engine_.log.push_back("pause " + path_);
    // Pausing a stopped session is logged but leaves it stopped.
    if (state_ == PlayState::Playing)
        state_ = PlayState::Paused;
}

void FakeSession::stop()
{
    engine_.log.push_back("stop " + path_);
    state_ = PlayState::Stopped;
}

Failure FakeSession::seekToStart()
{
    engine_.log.push_back("rewind " + path_);
    state_ = PlayState::Stopped;
    position_ = 0;
    atEnd_ = false;
    return Failure::None;
}

Failure FakeSession::seekToEnd()
{
    // position_ keeps its value here; positionMs() gives the length for as long as atEnd_ is set,
    // until seekToStart() clears it.
    state_ = PlayState::Stopped;
    atEnd_ = true;
    return Failure::None;
}

Failure FakeSession::setOutput(const OutputDevice* device)
{
    output_ = device ? device->id : "default";
    engine_.log.push_back("route " + path_ + " " + output_);
    return Failure::None;
}

void FakeSession::advance(std::int64_t ms)
{
    // With a length of 1000 and position 900, advance(200) gives 1000; the state stays Playing
    // until finish().
    if (state_ == PlayState::Playing)
        position_ = std::min(length_, position_ + ms);
}

void FakeSession::finish()
{
    state_ = PlayState::Stopped;
    atEnd_ = true;
    if (onFinished) {
        // The copy keeps the callable alive if the callback replaces onFinished.
        auto callback = onFinished;
        callback(true);
    }
}

std::vector<OutputDevice> FakeEngine::outputDevices()
{
    ++outputQueries;
    return devices;
}

OpenResult FakeEngine::open(const std::string& path)
{
    log.push_back("open " + path);
    OpenResult r;
    auto it = files.find(path);
    if (it == files.end()) {
        auto f = failures.find(path);
        r.failure = f == failures.end() ? Failure::NotFound : f->second;
        if (auto d = failureDetails.find(path); d != failureDetails.end())
            r.detail = d->second;
        return r;
    }
    r.session = std::make_unique<FakeSession>(*this, path, it->second);
    return r;
}

FakeSession* FakeEngine::session(const std::string& path) const
{
    // Searched from the newest, so of two sessions on one path the later is found.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
        if ((*it)->path() == path)
            return *it;
    return nullptr;
}

} // namespace mm
