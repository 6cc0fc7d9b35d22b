#pragma once
// A card's stream to its server, carrying what its engine renders, on an
// audio thread of its own. It opens while the window's thread goes on;
// once it is ready the window's thread queues commands on the engine and
// wakes the stream; the reaper's thread shuts it down.

#include "platform/multimedia/card/CardEngine.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace mm {

class CardStream {
public:
    virtual ~CardStream() = default;

    // Window's thread: the stream runs, and its engine may be used.
    bool ready() const { return ready_.load(std::memory_order_acquire); }
    // Window's thread, for a Load only: waits, within `bound`, until the
    // stream is ready or has failed; whether it is ready.
    virtual bool waitReady(std::chrono::milliseconds bound) = 0;
    // Window's thread, once ready.
    CardEngine& engine() { return *engine_; }
    // Window's thread, after publishing commands: the audio thread runs soon.
    virtual void wake() = 0;
    // Whether wake() has the audio thread take the commands within a
    // fraction of a millisecond (not at a time of the server's own).
    virtual bool wakesAtOnce() const { return true; }
    // Window's thread, now and then: a stream that hears its server there
    // looks (and one that opens there sees whether it is ready).
    virtual void poll() {}
    // Any thread. The stream broke; why, as the server said.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    std::string failure() const { return failed() ? std::string(failure_.data()) : std::string(); }
    // The reaper's thread: ends the audio thread, waiting as long as the
    // server does.
    virtual void shutDown() = 0;

protected:
    // Audio thread: says once why the stream broke; later reasons are kept
    // out. The text is copied into room made beforehand.
    void fail(const char* why)
    {
        if (failed())
            return;
        std::strncpy(failure_.data(), why ? why : "unknown error", failure_.size() - 1);
        failed_.store(true, std::memory_order_release);
    }
    // Whichever thread opens it, once engine_ is made and the stream runs.
    void becomeReady() { ready_.store(true, std::memory_order_release); }
    std::unique_ptr<CardEngine> engine_;

private:
    std::atomic<bool> ready_{false};
    std::array<char, 256> failure_{};
    std::atomic<bool> failed_{false};
};

} // namespace mm
